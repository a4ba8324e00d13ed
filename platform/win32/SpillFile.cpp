#include "platform/SpillFile.h"

#include <charconv>
#include <limits>
#include <random>
#include <string_view>
#include <utility>

#include <windows.h>

#include "platform/win32/UniqueHandle.h"
#include "platform/win32/WindowsError.h"

namespace keldora {
namespace {

HANDLE handleOf(NativeHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::wstring inFolder(const std::string& folder, const std::wstring& name) {
    std::wstring path = win32::wideFromLocal8Bit(folder);
    if (path.empty() || (path.back() != L'\\' && path.back() != L'/'))
        path += L'\\';
    return path + name;
}

// The process id in "<prefix><pid>-<random>", or nothing when the name is not one of ours.
std::optional<DWORD> ownerOf(std::wstring_view name) {
    const std::string_view prefix(SpillFile::kPrefix);
    if (name.size() <= prefix.size())
        return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (name[i] != static_cast<wchar_t>(prefix[i]))
            return std::nullopt;
    }
    name.remove_prefix(prefix.size());
    std::string digits;
    for (const wchar_t c : name) {
        if (c < L'0' || c > L'9')
            break;
        digits += static_cast<char>(c);
    }
    DWORD pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || pid == 0 || digits.size() >= name.size() ||
        name[digits.size()] != L'-')
        return std::nullopt;
    return pid;
}

bool processHasEnded(DWORD pid) {
    const win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return ::GetLastError() == ERROR_INVALID_PARAMETER; // no such process
    DWORD code = 0;
    return ::GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE;
}

// One positional transfer of at most a DWORD's worth, as ReadFile and WriteFile take.
OVERLAPPED at(std::int64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return position;
}

constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

} // namespace

void SpillFile::close() {
    if (handle_ != kInvalidNativeHandle)
        ::CloseHandle(handleOf(std::exchange(handle_, kInvalidNativeHandle)));
}

SpillFile SpillFile::create(const std::string& folder) {
    SpillFile file;
    std::random_device random;
    DWORD error = ERROR_FILE_EXISTS;
    // CREATE_NEW never opens someone else's file; no sharing keeps every other opener out,
    // and the system deletes the file when its last handle closes, also when the process dies.
    for (int attempt = 0; attempt < 16 && error == ERROR_FILE_EXISTS; ++attempt) {
        const std::wstring name =
            std::wstring(SpillFile::kPrefix, SpillFile::kPrefix + sizeof(SpillFile::kPrefix) - 1) +
            std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(random());
        const HANDLE handle = ::CreateFileW(
            inFolder(folder, name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file.handle_ = reinterpret_cast<NativeHandle>(handle);
            file.folder_ = folder;
            return file;
        }
        error = ::GetLastError();
    }
    file.error_ = folder + ": " + win32::errorText(error);
    return file;
}

void SpillFile::removeLeftovers(const std::string& folder) {
    const std::wstring pattern =
        inFolder(folder, std::wstring(SpillFile::kPrefix,
                                      SpillFile::kPrefix + sizeof(SpillFile::kPrefix) - 1) +
                             L"*");
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::optional<DWORD> owner = ownerOf(entry.cFileName);
        if (!owner || *owner == ::GetCurrentProcessId() ||
            (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            continue;
        if (processHasEnded(*owner))
            ::DeleteFileW(inFolder(folder, entry.cFileName).c_str());
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
}

bool SpillFile::writeAt(std::int64_t offset, std::span<const std::uint8_t> bytes,
                        std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - written, kMaxTransfer));
        OVERLAPPED position = at(offset + static_cast<std::int64_t>(written));
        DWORD done = 0;
        if (!::WriteFile(handleOf(handle_), bytes.data() + written, chunk, &done, &position) ||
            done == 0) {
            error_ = win32::errorText(done == 0 ? ERROR_DISK_FULL : ::GetLastError());
            return false;
        }
        written += done;
    }
    return true;
}

bool SpillFile::readAt(std::int64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min(out.size() - done, kMaxTransfer));
        OVERLAPPED position = at(offset + static_cast<std::int64_t>(done));
        DWORD got = 0;
        if (!::ReadFile(handleOf(handle_), out.data() + done, chunk, &got, &position) || got == 0)
            return false;
        done += got;
    }
    return true;
}

std::optional<std::uint64_t> SpillFile::freeBytes() const {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(inFolder(folder_, L"").c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return available.QuadPart;
}

std::optional<std::uint64_t> SpillFile::fileSystemBytes() const {
    ULARGE_INTEGER total{};
    if (!::GetDiskFreeSpaceExW(inFolder(folder_, L"").c_str(), nullptr, &total, nullptr))
        return std::nullopt;
    return total.QuadPart;
}

} // namespace keldora
