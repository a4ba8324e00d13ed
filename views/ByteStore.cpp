#include "views/ByteStore.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include <QDir>
#include <QFile>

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

ByteStore::ByteStore(Options options)
    : folder_(QFile::encodeName(options.folder.isEmpty() ? QDir::tempPath() : options.folder)
                  .toStdString()),
      maxBlocks_(
          static_cast<std::size_t>(std::max<std::int64_t>(1, options.memoryBudget / kBlockBytes))) {
    removeLeftoversOnce(folder_);
}

ByteStore::~ByteStore() = default;

void ByteStore::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::int64_t inBlock = end_ % kBlockBytes;
        if (inBlock == 0) {
            if (blocks_.size() >= maxBlocks_)
                spillOldestBlock();
            blocks_.push_back(spare_ ? std::move(spare_) : Block(new std::uint8_t[kBlockBytes]));
        }
        const auto take = std::min<std::size_t>(bytes.size(), kBlockBytes - inBlock);
        std::memcpy(blocks_.back().get() + inBlock, bytes.data(), take);
        end_ += static_cast<std::int64_t>(take);
        bytes = bytes.subspan(take);
    }
}

void ByteStore::clear() {
    std::deque<Block>().swap(blocks_);
    spare_.reset();
    file_.close();
    begin_ = end_ = memoryStart_ = 0;
    fileOrigin_ = fileCapacity_ = 0;
    fileError_.clear();
}

void ByteStore::spillOldestBlock() {
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    const std::int64_t offset = memoryStart_;
    memoryStart_ += kBlockBytes;
    // Bytes the file cannot keep are dropped, with every older one, so that what is kept
    // always runs without a gap up to the newest byte.
    if (!writeToFile(offset, std::span(block.get(), kBlockBytes)))
        begin_ = memoryStart_;
    spare_ = std::move(block);
}

bool ByteStore::writeToFile(std::int64_t offset, std::span<const std::uint8_t> block) {
    if (!file_.isOpen()) {
        file_ = SpillFile::create(folder_);
        if (!file_.isOpen()) {
            fileError_ = QString::fromStdString(file_.errorString());
            return false;
        }
        fileOrigin_ = offset;
        fileCapacity_ = 0;
    }
    std::size_t written = 0;
    if (fileCapacity_ == 0) {
        if (!fileSystemNearlyFull()) {
            if (file_.writeAt(offset - fileOrigin_, block, written)) {
                fileError_.clear();
                return true;
            }
            fileError_ = QString::fromStdString(file_.errorString());
        } else {
            fileError_ = QStringLiteral("the file system is nearly full");
        }
        // From now on the file keeps the newest of the bytes it can hold.
        fileCapacity_ = offset - fileOrigin_;
    }
    if (fileCapacity_ == 0 || !file_.writeAt(filePosition(offset), block, written)) {
        if (fileCapacity_ != 0)
            fileError_ = QString::fromStdString(file_.errorString());
        file_.close();
        fileCapacity_ = 0;
        return false;
    }
    begin_ = std::max(begin_, offset + kBlockBytes - fileCapacity_);
    return true;
}

bool ByteStore::fileSystemNearlyFull() const {
    const std::optional<std::uint64_t> free = file_.freeBytes();
    const std::optional<std::uint64_t> total = file_.fileSystemBytes();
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
    const auto size = static_cast<std::int64_t>(out.size());
    if (from < begin_ || size > end_ - from)
        return false;
    std::size_t done = 0;
    while (done < out.size() && from < memoryStart_) {
        std::int64_t take = std::min(size - static_cast<std::int64_t>(done), memoryStart_ - from);
        const std::int64_t position = filePosition(from);
        if (fileCapacity_ != 0)
            take = std::min(take, fileCapacity_ - position);
        if (!file_.readAt(position, out.subspan(done, static_cast<std::size_t>(take))))
            return false;
        done += static_cast<std::size_t>(take);
        from += take;
    }
    while (done < out.size()) {
        const std::int64_t inBlock = from % kBlockBytes;
        const auto take = std::min<std::size_t>(out.size() - done,
                                                static_cast<std::size_t>(kBlockBytes - inBlock));
        const Block& block = blocks_[static_cast<std::size_t>((from - memoryStart_) / kBlockBytes)];
        std::memcpy(out.data() + done, block.get() + inBlock, take);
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
