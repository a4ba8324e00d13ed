#pragma once

// For platform/ only: the system calls under SpillFile, one implementation per system
// (SpillFileNative.cpp, win32/SpillFileNative.cpp). SpillFile.cpp holds what does not depend on
// the system: the file's state, its errors and the loops over partial transfers.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/NativeHandle.h"
#include "platform/SpillFile.h"

namespace keldora::native {

// The process id in a name "<SpillFile::kPrefix><pid>-...", or none when the name is not one of
// ours or its number is not a process id of type Pid.
template <typename Pid> std::optional<Pid> spillFileOwner(std::string_view name) {
    const std::string_view prefix(SpillFile::kPrefix);
    if (!name.starts_with(prefix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    Pid pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || pid < 1 || end == name.data() + name.size() || *end != '-')
        return std::nullopt;
    return pid;
}

// A new file in `folder`, as SpillFile describes it; kInvalidNativeHandle, with the system's
// message in `error`, when the system refuses.
NativeHandle createSpillFile(const std::string& folder, std::string& error);
void closeFile(NativeHandle file);

// One positional write of at most bytes.size(): the count written, or 0 with the system's
// message in `error`.
std::size_t writeSomeAt(NativeHandle file, std::int64_t offset, std::span<const std::uint8_t> bytes,
                        std::string& error);
// One positional read of at most out.size(): the count read, 0 at the end or on failure.
std::size_t readSomeAt(NativeHandle file, std::int64_t offset, std::span<std::uint8_t> out);

struct DiskSpace {
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};
// Of the file system that holds `file`, in `folder`.
std::optional<DiskSpace> diskSpace(NativeHandle file, const std::string& folder);

} // namespace keldora::native
