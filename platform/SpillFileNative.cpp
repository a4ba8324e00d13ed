#include "platform/SpillFileNative.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/SystemError.h"

namespace keldora {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool processHasEnded(pid_t pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// How far a file of this process may grow: writing past it would raise SIGXFSZ, which ends
// the process unless it is ignored.
std::optional<std::int64_t> fileSizeLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::int64_t>(limit.rlim_cur);
}

int fdOf(NativeHandle handle) {
    return static_cast<int>(handle);
}

} // namespace

namespace native {

NativeHandle createSpillFile(const std::string& folder, std::string& error) {
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += SpillFile::kPrefix + std::to_string(::getpid()) + "-XXXXXX";
    // mkostemp creates the file with mode 0600 and O_EXCL, so it is never someone else's.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        error = systemErrorText(errno);
        return kInvalidNativeHandle;
    }
    ::unlink(path.c_str());
    return fd;
}

void closeFile(NativeHandle file) {
    ::close(fdOf(file));
}

std::size_t writeSomeAt(NativeHandle file, std::int64_t offset, std::span<const std::uint8_t> bytes,
                        std::string& error) {
    // Up to the limit and no further; then the write fails as too large.
    const std::optional<std::int64_t> limit = fileSizeLimit();
    const bool pastLimit = limit && offset + static_cast<std::int64_t>(bytes.size()) > *limit;
    if (pastLimit) {
        if (*limit <= offset) {
            error = systemErrorText(EFBIG);
            return 0;
        }
        bytes = bytes.first(static_cast<std::size_t>(*limit - offset));
    }
    const ssize_t result = retryOnEintr([&] {
        return ::pwrite(fdOf(file), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    });
    if (result <= 0) {
        error = systemErrorText(pastLimit ? EFBIG : result == 0 ? ENOSPC : errno);
        return 0;
    }
    return static_cast<std::size_t>(result);
}

std::size_t readSomeAt(NativeHandle file, std::int64_t offset, std::span<std::uint8_t> out) {
    const ssize_t result = retryOnEintr(
        [&] { return ::pread(fdOf(file), out.data(), out.size(), static_cast<off_t>(offset)); });
    return result > 0 ? static_cast<std::size_t>(result) : 0;
}

std::optional<DiskSpace> diskSpace(NativeHandle file, const std::string& /*folder*/) {
    struct statvfs status {};
    if (::fstatvfs(fdOf(file), &status) != 0)
        return std::nullopt;
    return DiskSpace{static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize,
                     static_cast<std::uint64_t>(status.f_blocks) * status.f_frsize};
}

} // namespace native

void SpillFile::removeLeftovers(const std::string& folder) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir.get());
    // This DIR is this call's own, so readdir() shares nothing with other threads.
    while (const dirent* entry = ::readdir(dir.get())) { // NOLINT(concurrency-mt-unsafe)
        const std::optional<pid_t> owner = native::spillFileOwner<pid_t>(entry->d_name);
        if (!owner || *owner == ::getpid())
            continue;
        struct stat status {};
        if (::fstatat(dirFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
            continue;
        if (processHasEnded(*owner))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
}

} // namespace keldora
