#include "platform/SpillFile.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/Socket.h"

namespace keldora {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The process id in "<prefix><pid>-XXXXXX", or nothing when the name is not one of ours.
std::optional<pid_t> ownerOf(std::string_view name) {
    const std::string_view prefix(SpillFile::kPrefix);
    if (!name.starts_with(prefix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-')
        return std::nullopt;
    return pid;
}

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

void SpillFile::close() {
    if (handle_ != kInvalidNativeHandle)
        ::close(fdOf(std::exchange(handle_, kInvalidNativeHandle)));
}

SpillFile SpillFile::create(const std::string& folder) {
    SpillFile file;
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += kPrefix + std::to_string(::getpid()) + "-XXXXXX";
    // mkostemp creates the file with mode 0600 and O_EXCL, so it is never someone else's.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        file.error_ = folder + ": " + systemErrorText(errno);
        return file;
    }
    file.handle_ = fd;
    file.folder_ = folder;
    ::unlink(path.c_str());
    return file;
}

void SpillFile::removeLeftovers(const std::string& folder) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::optional<pid_t> owner = ownerOf(entry->d_name);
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

bool SpillFile::writeAt(std::int64_t offset, std::span<const std::uint8_t> bytes,
                        std::size_t& written) {
    written = 0;
    if (const auto limit = fileSizeLimit();
        limit && offset + static_cast<std::int64_t>(bytes.size()) > *limit) {
        if (*limit > offset)
            writeAt(offset, bytes.first(static_cast<std::size_t>(*limit - offset)), written);
        error_ = systemErrorText(EFBIG);
        return false;
    }
    while (written < bytes.size()) {
        const ssize_t result = retryOnEintr([&] {
            return ::pwrite(fdOf(handle_), bytes.data() + written, bytes.size() - written,
                            static_cast<off_t>(offset + static_cast<std::int64_t>(written)));
        });
        if (result <= 0) {
            error_ = systemErrorText(result == 0 ? ENOSPC : errno);
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

bool SpillFile::readAt(std::int64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t result = retryOnEintr([&] {
            return ::pread(fdOf(handle_), out.data() + done, out.size() - done,
                           static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        });
        if (result <= 0)
            return false;
        done += static_cast<std::size_t>(result);
    }
    return true;
}

std::optional<std::uint64_t> SpillFile::freeBytes() const {
    struct statvfs status {};
    if (::fstatvfs(fdOf(handle_), &status) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::optional<std::uint64_t> SpillFile::fileSystemBytes() const {
    struct statvfs status {};
    if (::fstatvfs(fdOf(handle_), &status) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(status.f_blocks) * status.f_frsize;
}

} // namespace keldora
