#include "platform/PlainFile.h"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include "platform/win32/UniqueHandle.h"
#include "platform/win32/WindowsError.h"

namespace keldora {

namespace {

using win32::UniqueHandle;

// The Windows error as the nearest errno value, for callers that report errno.
void setErrno(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        errno = EACCES;
        break;
    default:
        errno = EIO;
        break;
    }
}

bool isMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// What is at `path`, without following a link: only a plain file counts as regular. Windows
// has few links, and a settings file is never one that Keldora wrote.
PlainFileState stateOf(const std::wstring& path, ULONGLONG* size = nullptr) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = ::GetLastError();
        if (isMissing(error))
            return PlainFileState::Missing;
        setErrno(error);
        return PlainFileState::Failed;
    }
    if ((data.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return PlainFileState::Refused;
    if (size)
        *size = (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return PlainFileState::Regular;
}

} // namespace

PlainFileContents readPlainFile(const std::string& path, std::size_t maxBytes) {
    PlainFileContents contents;
    const std::wstring wide = win32::wideFromLocal8Bit(path);
    contents.state = stateOf(wide);
    if (contents.state != PlainFileState::Regular)
        return contents;
    const UniqueHandle file(::CreateFileW(
        wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        contents.state = isMissing(error) ? PlainFileState::Missing : PlainFileState::Failed;
        setErrno(error);
        return contents;
    }
    LARGE_INTEGER size{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileSizeEx(file.get(), &size) ||
        static_cast<ULONGLONG>(size.QuadPart) > maxBytes) {
        contents.state = PlainFileState::Refused;
        return contents;
    }
    contents.bytes.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    if (!contents.bytes.empty() &&
        (!::ReadFile(file.get(), contents.bytes.data(), static_cast<DWORD>(contents.bytes.size()),
                     &got, nullptr) ||
         got != contents.bytes.size())) {
        setErrno(::GetLastError());
        contents.state = PlainFileState::Failed;
        contents.bytes.clear();
    }
    return contents;
}

ReplaceTarget replaceTarget(const std::string& path) {
    ReplaceTarget target;
    target.state = stateOf(win32::wideFromLocal8Bit(path));
    if (target.state == PlainFileState::Regular || target.state == PlainFileState::Missing)
        target.path = path;
    return target;
}

bool replacePlainFile(const std::string& target, std::string_view bytes) {
    const std::wstring wide = win32::wideFromLocal8Bit(target);
    std::random_device random;
    const std::wstring temporary = wide + L"." + std::to_wstring(random()) + L".tmp";
    {
        const UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            setErrno(::GetLastError());
            return false;
        }
        DWORD written = 0;
        if ((!bytes.empty() && (!::WriteFile(file.get(), bytes.data(),
                                             static_cast<DWORD>(bytes.size()), &written, nullptr) ||
                                written != bytes.size())) ||
            !::FlushFileBuffers(file.get())) {
            setErrno(::GetLastError());
            ::DeleteFileW(temporary.c_str());
            return false;
        }
    }
    if (!::MoveFileExW(temporary.c_str(), wide.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        setErrno(::GetLastError());
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

std::string refusalReason(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(win32::wideFromLocal8Bit(path).c_str(), GetFileExInfoStandard,
                                &data))
        return "it cannot be looked at";
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return "a link, which is not followed";
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return "a folder, not a regular file";
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return "a device, not a regular file";
    return "not a regular file";
}

int openForAppending(const std::string& target) {
    UniqueHandle file(::CreateFileW(win32::wideFromLocal8Bit(target).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        setErrno(::GetLastError());
        return -1;
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        errno = EEXIST;
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_APPEND | _O_BINARY);
    if (fd < 0)
        return -1;
    file.release(); // the descriptor owns it now
    return fd;
}

bool renameReplacing(const std::string& from, const std::string& to) {
    if (::MoveFileExW(win32::wideFromLocal8Bit(from).c_str(), win32::wideFromLocal8Bit(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING))
        return true;
    setErrno(::GetLastError());
    return false;
}

bool isMissingOrSmallRegular(const std::string& path, std::size_t maxBytes) {
    ULONGLONG size = 0;
    const PlainFileState state = stateOf(win32::wideFromLocal8Bit(path), &size);
    return state == PlainFileState::Missing ||
           (state == PlainFileState::Regular && size <= maxBytes);
}

} // namespace keldora
