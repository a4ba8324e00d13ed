#include "views/ByteStore.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <QDir>
#include <QFile>
#include <QtGlobal>

#include "views/ScratchFolder.h"

namespace keldora {
namespace {

// The scratch file stops growing while its file system has less than this free, so that the
// traffic never fills a disk that other programs need.
constexpr std::uint64_t kMaxFreeReserve = std::uint64_t{1} << 30;
constexpr std::uint64_t kFreeReserveShare = 20; // 5 % of a smaller file system
void removeLeftoversOnce(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::lock_guard lock(mutex);
    if (swept.insert(folder).second)
        SpillFile::removeLeftovers(folder);
}

} // namespace

ByteStore::ByteStore() : ByteStore(Options{}) {}

ByteStore::ByteStore(const Options& options)
    : folder_(QFile::encodeName(options.folder.isEmpty() ? scratchFolder() : options.folder)
                  .toStdString()),
      maxBlocks_(
          static_cast<std::size_t>(std::max<std::int64_t>(1, options.memoryBudget / kBlockBytes))) {
    removeLeftoversOnce(folder_);
}

ByteStore::~ByteStore() = default;

ByteStore::Block ByteStore::newBlock() {
    if (spare_)
        return std::move(spare_);
    return Block(new std::uint8_t[kBlockBytes]);
}

bool ByteStore::append(std::span<const std::uint8_t> bytes) {
    Q_ASSERT(std::this_thread::get_id() == viewsThread_);
    const std::lock_guard lock(mutex_);
    const bool allShown = shown_ >= end_;
    appendLocked(bytes);
    if (allShown)
        shown_ = end_;
    return allShown;
}

void ByteStore::appendUnshown(std::span<const std::uint8_t> bytes) {
    const std::lock_guard lock(mutex_);
    appendLocked(bytes);
}

void ByteStore::appendLocked(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::int64_t inBlock = end_ % kBlockBytes;
        if (inBlock == 0) {
            if (blocks_.size() >= maxBlocks_)
                spillOldestBlock();
            blocks_.push_back(newBlock());
        }
        const auto take = std::min<std::size_t>(bytes.size(), kBlockBytes - inBlock);
        std::memcpy(blocks_.back().get() + inBlock, bytes.data(), take);
        end_ += static_cast<std::int64_t>(take);
        bytes = bytes.subspan(take);
    }
}

ByteStore::Unshown ByteStore::takeUnshown(std::size_t max) {
    Q_ASSERT(std::this_thread::get_id() == viewsThread_);
    const std::lock_guard lock(mutex_);
    Unshown unshown;
    // Bytes dropped before the views saw them are not shown at all.
    shown_ = std::max(shown_, begin_);
    unshown.from = shown_;
    const std::int64_t count = std::min(end_ - shown_, static_cast<std::int64_t>(max));
    unshown.bytes.resize(static_cast<std::size_t>(count));
    if (!readLocked(shown_, unshown.bytes)) {
        // The scratch file failed to give them back: they count as dropped.
        shown_ = begin_ = std::max(begin_, shown_ + count);
        unshown.from = shown_;
        unshown.bytes.clear();
        return unshown;
    }
    shown_ += count;
    return unshown;
}

bool ByteStore::hasUnshown() const {
    const std::lock_guard lock(mutex_);
    return end_ > shown_;
}

std::int64_t ByteStore::begin() const {
    const std::lock_guard lock(mutex_);
    return begin_;
}

std::int64_t ByteStore::end() const {
    const std::lock_guard lock(mutex_);
    return std::max(shown_, begin_);
}

bool ByteStore::empty() const {
    const std::lock_guard lock(mutex_);
    return begin_ >= shown_;
}

std::int64_t ByteStore::memoryBytes() const {
    const std::lock_guard lock(mutex_);
    return end_ - std::max(begin_, fileEnd_);
}

std::int64_t ByteStore::fileBytes() const {
    const std::lock_guard lock(mutex_);
    return std::max<std::int64_t>(0, fileEnd_ - begin_);
}

QString ByteStore::fileError() const {
    const std::lock_guard lock(mutex_);
    return fileError_;
}

void ByteStore::clear() {
    Q_ASSERT(std::this_thread::get_id() == viewsThread_);
    const std::lock_guard lock(mutex_);
    std::deque<Block>().swap(blocks_);
    spare_.reset();
    file_.reset();
    begin_ = end_ = shown_ = fileEnd_ = 0;
    fileOrigin_ = fileCapacity_ = 0;
    fileError_.clear();
}

void ByteStore::spillOldestBlock() {
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    const std::int64_t offset = fileEnd_;
    if (!writeToFile(block, offset)) {
        // Not kept, and neither is anything older: what is kept has no gap.
        dropFile();
        begin_ = fileEnd_ = std::max(begin_, offset + kBlockBytes);
    }
    spare_ = std::move(block);
}

bool ByteStore::writeToFile(const Block& block, std::int64_t offset) {
    if (!file_) {
        auto file = std::make_unique<SpillFile>(SpillFile::create(folder_));
        if (!file->isOpen()) {
            fileError_ = QString::fromStdString(file->errorString());
            return false;
        }
        file_ = std::move(file);
        fileOrigin_ = offset;
        fileCapacity_ = 0;
    }
    if (fileCapacity_ == 0 && fileSystemNearlyFull()) {
        fileError_ = QStringLiteral("the file system is nearly full");
        // From now on the file keeps the newest of the bytes it can hold.
        fileCapacity_ = offset - fileOrigin_;
        if (fileCapacity_ == 0)
            return false;
    }
    const std::span<const std::uint8_t> bytes(block.get(), kBlockBytes);
    for (bool retried = false;; retried = true) {
        // A ring overwrites its oldest bytes: they are gone from now on.
        if (fileCapacity_ != 0)
            begin_ = std::max(begin_, offset + kBlockBytes - fileCapacity_);
        std::size_t written = 0;
        if (file_->writeAt(filePosition(offset), bytes, written)) {
            fileEnd_ = offset + kBlockBytes;
            return true;
        }
        fileError_ = QString::fromStdString(file_->errorString());
        const std::int64_t held = offset - fileOrigin_;
        if (retried || fileCapacity_ != 0 || held == 0)
            return false;
        // The file cannot grow: it becomes a ring of what it holds.
        fileCapacity_ = held;
    }
}

void ByteStore::dropFile() {
    file_.reset();
    fileCapacity_ = 0;
}

bool ByteStore::fileSystemNearlyFull() const {
    const std::optional<std::uint64_t> free = file_->freeBytes();
    const std::optional<std::uint64_t> total = file_->fileSystemBytes();
    if (!free || !total)
        return false;
    const std::uint64_t reserve = std::min(kMaxFreeReserve, *total / kFreeReserveShare);
    return *free < reserve + kBlockBytes;
}

std::int64_t ByteStore::filePosition(std::int64_t offset) const {
    const std::int64_t position = offset - fileOrigin_;
    return fileCapacity_ == 0 ? position : position % fileCapacity_;
}

bool ByteStore::read(std::int64_t from, std::span<std::uint8_t> out) const {
    const std::lock_guard lock(mutex_);
    // The views read only what they were shown.
    if (static_cast<std::int64_t>(out.size()) > std::max(shown_, begin_) - from)
        return false;
    return readLocked(from, out);
}

bool ByteStore::readLocked(std::int64_t from, std::span<std::uint8_t> out) const {
    const auto size = static_cast<std::int64_t>(out.size());
    if (from < begin_ || size > end_ - from)
        return false;
    std::size_t done = 0;
    while (done < out.size() && from < fileEnd_) {
        std::int64_t take = std::min(size - static_cast<std::int64_t>(done), fileEnd_ - from);
        const std::int64_t position = filePosition(from);
        if (fileCapacity_ != 0)
            take = std::min(take, fileCapacity_ - position);
        if (!file_ || !file_->readAt(position, out.subspan(done, static_cast<std::size_t>(take))))
            return false;
        done += static_cast<std::size_t>(take);
        from += take;
    }
    while (done < out.size()) {
        const std::int64_t inBlock = from % kBlockBytes;
        const auto take = std::min<std::size_t>(out.size() - done,
                                                static_cast<std::size_t>(kBlockBytes - inBlock));
        const std::int64_t blockStart = from - inBlock;
        const std::uint8_t* block =
            blocks_[static_cast<std::size_t>((blockStart - fileEnd_) / kBlockBytes)].get();
        std::memcpy(out.data() + done, block + inBlock, take);
        done += take;
        from += static_cast<std::int64_t>(take);
    }
    return true;
}

std::optional<std::uint8_t> ByteStore::at(std::int64_t offset) const {
    std::uint8_t byte = 0;
    if (!read(offset, std::span(&byte, 1)))
        return std::nullopt;
    return byte;
}

} // namespace keldora
