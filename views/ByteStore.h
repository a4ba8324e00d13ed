#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QString>

#include "platform/SpillFile.h"

namespace keldora {

// Every byte of one direction of traffic since the last clear, each kept once. The newest
// bytes stay in memory up to a budget; older ones go to a private scratch file (see SpillFile),
// written on a thread of the store's own so that the appending thread does not wait for the
// disk. When the file cannot take them (it cannot be created or written, or its file system is
// nearly full) the oldest bytes are dropped instead: an append never fails. It waits only when
// the disk falls kMaxBlocksInFlight blocks behind, and for two seconds at most before it gives
// up on the file. Offsets count from the last clear and do not change when the oldest bytes are
// dropped: begin() is how many were.
//
// The views' thread appends bytes that it shows at once. Any other thread may append too (calls
// take turns), so that a return worker keeps its bytes without waiting for the views' thread:
// those wait, unshown, until takeUnshown() hands them to the views' thread, which lays them
// out. The views see the bytes up to end(). Everything but appendUnshown() is called on the
// views' thread. The writer thread only writes blocks that the store hands it.
class ByteStore {
public:
    static constexpr std::int64_t kBlockBytes = 256 * 1024;
    static constexpr std::int64_t kDefaultMemoryBudget = 8 * 1024 * 1024;
    // Blocks handed to the file and not yet written, at most.
    static constexpr std::size_t kMaxBlocksInFlight = 32;

    struct Options {
        // Rounded down to whole blocks, at least one.
        std::int64_t memoryBudget = kDefaultMemoryBudget;
        // Where the scratch file goes; empty: scratchFolder().
        QString folder;
    };

    // Files that ended processes left in the folder are removed, once per folder and process.
    ByteStore();
    explicit ByteStore(Options options);
    // Waits for a file write in progress, if any.
    ~ByteStore();
    ByteStore(const ByteStore&) = delete;
    ByteStore& operator=(const ByteStore&) = delete;

    // Appends bytes that count as shown at once: true. While bytes from another thread still
    // wait to be shown, these wait behind them: false.
    bool append(std::span<const std::uint8_t> bytes);
    // Any thread: appends bytes for takeUnshown().
    void appendUnshown(std::span<const std::uint8_t> bytes);

    // Bytes appended and not shown yet, from the first one still kept, at most `max` of them;
    // from the return on they count as shown. `from` is their offset: end() as it was, unless the
    // store has since dropped bytes that were never shown.
    struct Unshown {
        std::int64_t from = 0;
        std::vector<std::uint8_t> bytes;
    };
    Unshown takeUnshown(std::size_t max);
    bool hasUnshown() const;

    // Forgets every byte and gives their memory and file space back.
    void clear();
    // Waits until every block handed to the file is written, or has failed, and takes the
    // outcome: for tests and measurements.
    void flush();

    // The oldest byte still kept, and the end of the bytes shown.
    std::int64_t begin() const;
    std::int64_t end() const;
    bool empty() const;
    // Copies the bytes from `from` on into `out`; false when some of them are not kept or the
    // file cannot be read.
    bool read(std::int64_t from, std::span<std::uint8_t> out) const;
    std::optional<std::uint8_t> at(std::int64_t offset) const;

    // Bytes held in memory, blocks waiting for the file included, and in the file.
    std::int64_t memoryBytes() const;
    std::int64_t fileBytes() const;
    // Why the scratch file took no more bytes, or stopped growing; empty while it does.
    QString fileError() const;

private:
    using Block = std::shared_ptr<std::uint8_t[]>;
    class Writer;
    struct InFlight {
        Block block;
        std::int64_t offset = 0;
        std::uint64_t job = 0;
    };

    void appendLocked(std::span<const std::uint8_t> bytes);
    bool readLocked(std::int64_t from, std::span<std::uint8_t> out) const;
    void spillOldestBlock();
    // Waits until the writer has fewer than kMaxBlocksInFlight blocks, or gives up on the file.
    void makeRoomInFlight();
    void post(InFlight& entry);
    void collect();
    // Drops the file's bytes and the blocks on their way to it; the bytes from `keptFrom` on
    // stay.
    void dropFile(std::int64_t keptFrom);
    bool fileSystemNearlyFull() const;
    std::int64_t filePosition(std::int64_t offset) const;
    Block newBlock();
    void recycle(Block block);

    std::string folder_;
    std::size_t maxBlocks_ = 1;
    // Guards everything below but the writer, which has a lock of its own.
    mutable std::mutex mutex_;
    std::int64_t begin_ = 0;
    std::int64_t end_ = 0;   // of the bytes appended
    std::int64_t shown_ = 0; // of the bytes handed to the views
    // The file holds the bytes from begin_ to fileEnd_; the writer has the blocks from fileEnd_
    // to memoryStart_ (a multiple of kBlockBytes); blocks_ holds the rest.
    std::int64_t fileEnd_ = 0;
    std::int64_t memoryStart_ = 0;
    std::deque<InFlight> inFlight_;
    std::deque<Block> blocks_;
    Block spare_;
    std::shared_ptr<SpillFile> file_;
    std::int64_t fileOrigin_ = 0;   // the offset of the byte at the file's start
    std::int64_t fileCapacity_ = 0; // 0 while it grows; once it cannot, a ring of this size
    QString fileError_;
    // Made at the first spill; last, so that its thread ends before what it uses goes.
    std::unique_ptr<Writer> writer_;
};

} // namespace keldora
