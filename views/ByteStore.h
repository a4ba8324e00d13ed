#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <QString>

#include "platform/SpillFile.h"

namespace keldora {

// Every byte of one direction of traffic since the last clear, each kept once. The newest
// bytes stay in memory up to a budget; older ones go to a private scratch file (see SpillFile).
// When the file cannot take them (it cannot be created or written, or its file system is
// nearly full) the oldest bytes are dropped instead, so an append never fails and waits on
// nothing but a file write. Offsets count from the last clear and do not change when the
// oldest bytes are dropped: begin() is how many were.
class ByteStore {
public:
    static constexpr std::int64_t kBlockBytes = 256 * 1024;
    static constexpr std::int64_t kDefaultMemoryBudget = 8 * 1024 * 1024;

    struct Options {
        // Rounded down to whole blocks, at least one.
        std::int64_t memoryBudget = kDefaultMemoryBudget;
        // Where the scratch file goes; empty: the system's temporary folder.
        QString folder;
    };

    // Files that ended processes left in the folder are removed, once per folder and process.
    ByteStore();
    explicit ByteStore(Options options);
    ~ByteStore();
    ByteStore(const ByteStore&) = delete;
    ByteStore& operator=(const ByteStore&) = delete;

    void append(std::span<const std::uint8_t> bytes);
    // Forgets every byte and gives their memory and file space back.
    void clear();

    // The oldest byte still kept.
    std::int64_t begin() const { return begin_; }
    std::int64_t end() const { return end_; }
    bool empty() const { return begin_ == end_; }
    // Copies the bytes from `from` on into `out`; false when some of them are not kept or the
    // file cannot be read.
    bool read(std::int64_t from, std::span<std::uint8_t> out) const;
    std::optional<std::uint8_t> at(std::int64_t offset) const;

    std::int64_t memoryBytes() const { return end_ - memoryStart_; }
    std::int64_t fileBytes() const { return memoryStart_ - begin_; }
    // Why the scratch file took no more bytes, or stopped growing; empty while it does.
    const QString& fileError() const { return fileError_; }

private:
    using Block = std::unique_ptr<std::uint8_t[]>;

    void spillOldestBlock();
    bool writeToFile(std::int64_t offset, std::span<const std::uint8_t> block);
    bool fileSystemNearlyFull() const;
    std::int64_t filePosition(std::int64_t offset) const;

    std::string folder_;
    std::size_t maxBlocks_ = 1;
    // The bytes from memoryStart_ (a multiple of kBlockBytes) to end_, in blocks.
    std::deque<Block> blocks_;
    Block spare_;
    std::int64_t begin_ = 0;
    std::int64_t end_ = 0;
    std::int64_t memoryStart_ = 0;
    // The file holds the bytes from begin_ to memoryStart_.
    SpillFile file_;
    std::int64_t fileOrigin_ = 0;   // the offset of the byte written first to the file
    std::int64_t fileCapacity_ = 0; // 0 while it grows; once it cannot, a ring of this size
    QString fileError_;
};

} // namespace keldora
