#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include "platform/SpillFile.h"

namespace keldora {

// Every byte of one direction of traffic since the last clear, each kept once. The newest
// bytes stay in memory up to a budget; older ones go, a block at a time, to a private scratch
// file (see SpillFile), written by the thread that appends them. When the file cannot take them
// (it cannot be created or written, or its file system is nearly full) the oldest bytes are
// dropped instead: an append never fails. Offsets count from the last clear and do not change
// when the oldest bytes are dropped: begin() is how many were.
//
// The views' thread appends bytes that it shows at once. Any other thread may append too (calls
// take turns), so that a return worker keeps its bytes without waiting for the views' thread:
// those wait, unshown, until takeUnshown() hands them to the views' thread, which lays them
// out. The views see the bytes up to end(). Everything but appendUnshown() is called on the
// views' thread.
class ByteStore {
public:
    static constexpr std::int64_t kBlockBytes = std::int64_t{256} * 1024;
    static constexpr std::int64_t kDefaultMemoryBudget = std::int64_t{8} * 1024 * 1024;

    struct Options {
        // Rounded down to whole blocks, at least one.
        std::int64_t memoryBudget = kDefaultMemoryBudget;
        // Where the scratch file goes; empty: scratchFolder().
        QString folder;
    };

    // Files that ended processes left in the folder are removed, once per folder and process.
    ByteStore();
    explicit ByteStore(const Options& options);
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

    // The oldest byte still kept, and the end of the bytes shown.
    std::int64_t begin() const;
    std::int64_t end() const;
    bool empty() const;
    // Copies the bytes from `from` on into `out`; false when some of them are not kept or the
    // file cannot be read.
    bool read(std::int64_t from, std::span<std::uint8_t> out) const;
    std::optional<std::uint8_t> at(std::int64_t offset) const;

    // Bytes held in memory, and in the file.
    std::int64_t memoryBytes() const;
    std::int64_t fileBytes() const;
    // Why the scratch file took no more bytes, or stopped growing; empty while it does.
    QString fileError() const;

private:
    using Block = std::unique_ptr<std::uint8_t[]>;

    void appendLocked(std::span<const std::uint8_t> bytes);
    bool readLocked(std::int64_t from, std::span<std::uint8_t> out) const;
    // Moves the oldest block of memory to the file, or drops it with everything older.
    void spillOldestBlock();
    bool writeToFile(const Block& block, std::int64_t offset);
    // Drops the file and the bytes it held.
    void dropFile();
    bool fileSystemNearlyFull() const;
    std::int64_t filePosition(std::int64_t offset) const;
    Block newBlock();

    std::string folder_;
    std::size_t maxBlocks_ = 1;
    const std::thread::id viewsThread_ = std::this_thread::get_id(); // the thread that made it
    mutable std::mutex mutex_;                                       // guards everything below
    std::int64_t begin_ = 0;
    std::int64_t end_ = 0;   // of the bytes appended
    std::int64_t shown_ = 0; // of the bytes handed to the views
    // The file holds the bytes from begin_ to fileEnd_, memory (blocks_) those from fileEnd_ on;
    // fileEnd_ is a multiple of kBlockBytes.
    std::int64_t fileEnd_ = 0;
    std::deque<Block> blocks_;
    Block spare_;
    std::unique_ptr<SpillFile> file_;
    std::int64_t fileOrigin_ = 0;   // the offset of the byte at the file's start
    std::int64_t fileCapacity_ = 0; // 0 while it grows; once it cannot, a ring of this size
    QString fileError_;
};

} // namespace keldora
