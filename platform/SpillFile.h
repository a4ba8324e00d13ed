#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/NativeHandle.h"

namespace keldora {

// A private scratch file for bytes that do not fit in memory. It is created with mode 0600 in
// a folder and unlinked at once (on Windows: opened unshared and deleted on close), so that the
// system frees it when it is closed or the process ends, however it ends. Its short-lived name
// starts with kPrefix and the creator's process id, so that the rare file left by a process that
// died before the unlink can be told apart and removed.
class SpillFile {
public:
    static constexpr char kPrefix[] = "keldora-traffic-";

    SpillFile() = default;
    ~SpillFile() { close(); }
    SpillFile(SpillFile&& other) noexcept
        : handle_(std::exchange(other.handle_, kInvalidNativeHandle)),
          folder_(std::move(other.folder_)), error_(std::move(other.error_)) {}
    SpillFile& operator=(SpillFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, kInvalidNativeHandle);
            folder_ = std::move(other.folder_);
            error_ = std::move(other.error_);
        }
        return *this;
    }
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    // An open file in `folder`, or a closed one with errorString() set.
    static SpillFile create(const std::string& folder);

    // Removes the files with our prefix in `folder` that belong to this user and whose process
    // has ended; a file of a process that still runs is never touched.
    static void removeLeftovers(const std::string& folder);

    bool isOpen() const { return handle_ != kInvalidNativeHandle; }
    void close();
    const std::string& errorString() const { return error_; }

    // Writes all of `bytes` at `offset`; `written` tells how many went out, also on failure.
    bool writeAt(std::int64_t offset, std::span<const std::uint8_t> bytes, std::size_t& written);
    bool readAt(std::int64_t offset, std::span<std::uint8_t> out) const;
    // Free and total bytes of the file's file system, when the system tells.
    std::optional<std::uint64_t> freeBytes() const;
    std::optional<std::uint64_t> fileSystemBytes() const;

private:
    NativeHandle handle_ = kInvalidNativeHandle;
    std::string folder_; // where the system is asked for free space
    std::string error_;
};

} // namespace keldora
