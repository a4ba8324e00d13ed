#include "platform/SpillFileNative.h"

#include <algorithm>
#include <random>

#include <windows.h>

#include "platform/win32/UniqueHandle.h"
#include "platform/win32/WindowsError.h"

namespace keldora {

namespace {

constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

HANDLE handleOf(NativeHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::wstring inFolder(const std::string& folder, const std::wstring& name) {
    std::wstring path = win32::wideFromLocal8Bit(folder);
    if (path.empty() || (path.back() != L'\\' && path.back() != L'/'))
        path += L'\\';
    return path + name;
}

std::wstring widePrefix() {
    const std::string_view prefix(SpillFile::kPrefix);
    return std::wstring(prefix.begin(), prefix.end());
}

// A found name as the narrow text that our names are made of; no other character passes.
std::string asciiName(std::wstring_view name) {
    std::string text;
    for (const wchar_t c : name)
        text += c > 0 && c < 0x80 ? static_cast<char>(c) : '?';
    return text;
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

} // namespace

namespace native {

NativeHandle createSpillFile(const std::string& folder, std::string& error) {
    std::random_device random;
    DWORD failure = ERROR_FILE_EXISTS;
    // CREATE_NEW never opens someone else's file; no sharing keeps every other opener out,
    // and the system deletes the file when its last handle closes, also when the process dies.
    for (int attempt = 0; attempt < 16 && failure == ERROR_FILE_EXISTS; ++attempt) {
        const std::wstring name = widePrefix() + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(random());
        const HANDLE handle = ::CreateFileW(
            inFolder(folder, name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            return reinterpret_cast<NativeHandle>(handle);
        failure = ::GetLastError();
    }
    error = win32::errorText(failure);
    return kInvalidNativeHandle;
}

void closeFile(NativeHandle file) {
    ::CloseHandle(handleOf(file));
}

std::size_t writeSomeAt(NativeHandle file, std::int64_t offset, std::span<const std::uint8_t> bytes,
                        std::string& error) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
    OVERLAPPED position = at(offset);
    DWORD done = 0;
    if (!::WriteFile(handleOf(file), bytes.data(), chunk, &done, &position) || done == 0) {
        error = win32::errorText(done == 0 ? ERROR_DISK_FULL : ::GetLastError());
        return 0;
    }
    return done;
}

std::size_t readSomeAt(NativeHandle file, std::int64_t offset, std::span<std::uint8_t> out) {
    const DWORD chunk = static_cast<DWORD>(std::min(out.size(), kMaxTransfer));
    OVERLAPPED position = at(offset);
    DWORD got = 0;
    if (!::ReadFile(handleOf(file), out.data(), chunk, &got, &position))
        return 0;
    return got;
}

std::optional<DiskSpace> diskSpace(NativeHandle, const std::string& folder) {
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    if (!::GetDiskFreeSpaceExW(inFolder(folder, L"").c_str(), &available, &total, nullptr))
        return std::nullopt;
    return DiskSpace{available.QuadPart, total.QuadPart};
}

} // namespace native

void SpillFile::removeLeftovers(const std::string& folder) {
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileW(inFolder(folder, widePrefix() + L"*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::optional<DWORD> owner =
            native::spillFileOwner<DWORD>(asciiName(entry.cFileName));
        if (!owner || *owner == ::GetCurrentProcessId() ||
            (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            continue;
        if (processHasEnded(*owner))
            ::DeleteFileW(inFolder(folder, entry.cFileName).c_str());
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
}

} // namespace keldora
