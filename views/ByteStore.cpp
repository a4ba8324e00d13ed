#include "views/ByteStore.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>

#include "platform/TcpSocket.h" // nameThisThread
#include "views/ScratchFolder.h"

namespace keldora {
namespace {

// The scratch file stops growing while its file system has less than this free, so that the
// traffic never fills a disk that other programs need.
constexpr std::uint64_t kMaxFreeReserve = std::uint64_t{1} << 30;
constexpr std::uint64_t kFreeReserveShare = 20; // 5 % of a smaller file system
// How long appending waits for a disk that has fallen behind before it gives up on the file.
constexpr std::chrono::seconds kDiskPatience{2};

void removeLeftoversOnce(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::lock_guard lock(mutex);
    if (swept.insert(folder).second)
        SpillFile::removeLeftovers(folder);
}

} // namespace

// Writes blocks to scratch files, in the order posted, on a thread of its own.
class ByteStore::Writer {
public:
    struct Outcome {
        std::uint64_t job = 0;
        bool written = false;
        std::string error;
    };

    Writer() : thread_([this] { run(); }) {}
    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        wake_.notify_all();
        thread_.join();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The file and the block stay alive until the write has ended.
    std::uint64_t post(std::shared_ptr<SpillFile> file, std::int64_t position, Block block) {
        std::lock_guard lock(mutex_);
        jobs_.push_back({++lastJob_, std::move(file), position, std::move(block)});
        wake_.notify_all();
        return lastJob_;
    }
    // Jobs not started yet are dropped without an outcome; the one being written goes on.
    void cancelAll() {
        std::lock_guard lock(mutex_);
        jobs_.clear();
    }
    std::vector<Outcome> takeOutcomes() {
        std::lock_guard lock(mutex_);
        return std::exchange(outcomes_, {});
    }
    // False when no outcome came before the deadline.
    bool waitForOutcome(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return written_.wait_until(lock, deadline, [this] { return !outcomes_.empty(); });
    }
    bool hasOutcomes() {
        std::lock_guard lock(mutex_);
        return !outcomes_.empty();
    }
    // Nothing to write and nothing being written.
    bool idle() {
        std::lock_guard lock(mutex_);
        return jobs_.empty() && !busy_;
    }
    void waitUntilIdle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
    }

private:
    struct Job {
        std::uint64_t id = 0;
        std::shared_ptr<SpillFile> file;
        std::int64_t position = 0;
        Block block;
    };

    void run() {
        nameThisThread("traffic-writer");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            std::size_t written = 0;
            Outcome outcome{job.id, false, {}};
            outcome.written =
                job.file->writeAt(job.position, std::span(job.block.get(), kBlockBytes), written);
            if (!outcome.written)
                outcome.error = job.file->errorString();
            job = Job{};
            lock.lock();
            busy_ = false;
            outcomes_.push_back(std::move(outcome));
            written_.notify_all();
            if (jobs_.empty())
                idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::condition_variable written_;
    std::deque<Job> jobs_;
    std::vector<Outcome> outcomes_;
    std::uint64_t lastJob_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_; // last, so that it starts once everything it uses exists
};

ByteStore::ByteStore() : ByteStore(Options{}) {}

ByteStore::ByteStore(Options options)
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

void ByteStore::recycle(Block block) {
    // A block that the writer still holds is left to it.
    if (block.use_count() == 1)
        spare_ = std::move(block);
}

bool ByteStore::append(std::span<const std::uint8_t> bytes) {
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
    if (writer_)
        collect();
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
    const std::lock_guard lock(mutex_);
    if (writer_)
        writer_->cancelAll();
    inFlight_.clear();
    std::deque<Block>().swap(blocks_);
    spare_.reset();
    file_.reset();
    begin_ = end_ = shown_ = fileEnd_ = memoryStart_ = 0;
    fileOrigin_ = fileCapacity_ = 0;
    fileError_.clear();
}

void ByteStore::flush() {
    const std::lock_guard lock(mutex_);
    // A failed write may post the blocks behind it again (the file becoming a ring of what it
    // holds): those are waited for as well.
    while (writer_ && !inFlight_.empty()) {
        writer_->waitUntilIdle();
        if (!writer_->hasOutcomes())
            break;
        collect();
    }
}

void ByteStore::makeRoomInFlight() {
    const auto deadline = std::chrono::steady_clock::now() + kDiskPatience;
    while (inFlight_.size() >= kMaxBlocksInFlight) {
        if (!writer_->waitForOutcome(deadline)) {
            fileError_ = QStringLiteral("the disk does not keep up");
            dropFile(memoryStart_);
            return;
        }
        collect();
    }
}

void ByteStore::spillOldestBlock() {
    if (inFlight_.size() >= kMaxBlocksInFlight)
        makeRoomInFlight();
    InFlight entry{std::move(blocks_.front()), memoryStart_, 0};
    blocks_.pop_front();
    memoryStart_ += kBlockBytes;
    // A disk still busy with a write given up on takes nothing new until it is done.
    if (!file_ && writer_ && !writer_->idle()) {
        begin_ = fileEnd_ = memoryStart_;
        recycle(std::move(entry.block));
        return;
    }
    if (!file_) {
        auto file = std::make_shared<SpillFile>(SpillFile::create(folder_));
        if (!file->isOpen()) {
            fileError_ = QString::fromStdString(file->errorString());
            // Not kept, and neither is anything older: what is kept has no gap.
            begin_ = fileEnd_ = memoryStart_;
            recycle(std::move(entry.block));
            return;
        }
        file_ = std::move(file);
        fileOrigin_ = fileEnd_ = entry.offset;
        fileCapacity_ = 0;
    }
    if (fileCapacity_ == 0 && fileSystemNearlyFull()) {
        fileError_ = QStringLiteral("the file system is nearly full");
        // From now on the file keeps the newest of the bytes it can hold.
        fileCapacity_ = entry.offset - fileOrigin_;
        if (fileCapacity_ == 0) {
            dropFile(memoryStart_);
            recycle(std::move(entry.block));
            return;
        }
    }
    inFlight_.push_back(std::move(entry));
    post(inFlight_.back());
}

void ByteStore::post(InFlight& entry) {
    if (!writer_)
        writer_ = std::make_unique<Writer>();
    // A ring overwrites its oldest bytes: they are gone from now on.
    if (fileCapacity_ != 0)
        begin_ = std::max(begin_, entry.offset + kBlockBytes - fileCapacity_);
    entry.job = writer_->post(file_, filePosition(entry.offset), entry.block);
}

void ByteStore::collect() {
    for (const Writer::Outcome& outcome : writer_->takeOutcomes()) {
        // Outcomes of cancelled jobs no longer match a block.
        if (inFlight_.empty() || outcome.job != inFlight_.front().job)
            continue;
        if (outcome.written) {
            fileEnd_ = inFlight_.front().offset + kBlockBytes;
            recycle(std::move(inFlight_.front().block));
            inFlight_.pop_front();
            continue;
        }
        fileError_ = QString::fromStdString(outcome.error);
        const std::int64_t written = inFlight_.front().offset - fileOrigin_;
        if (fileCapacity_ != 0 || written == 0) {
            dropFile(memoryStart_);
            continue;
        }
        // The file cannot grow: it becomes a ring of what it holds, and the blocks that
        // were on their way are written into it again.
        fileCapacity_ = written;
        writer_->cancelAll();
        for (InFlight& entry : inFlight_)
            post(entry);
    }
}

void ByteStore::dropFile(std::int64_t keptFrom) {
    if (writer_)
        writer_->cancelAll();
    for (InFlight& entry : inFlight_)
        recycle(std::move(entry.block));
    inFlight_.clear();
    file_.reset();
    fileCapacity_ = 0;
    begin_ = fileEnd_ = std::max(begin_, keptFrom);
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
        const std::uint8_t* block = nullptr;
        if (blockStart >= memoryStart_) {
            block =
                blocks_[static_cast<std::size_t>((blockStart - memoryStart_) / kBlockBytes)].get();
        } else {
            const std::int64_t first = inFlight_.front().offset;
            block =
                inFlight_[static_cast<std::size_t>((blockStart - first) / kBlockBytes)].block.get();
        }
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
