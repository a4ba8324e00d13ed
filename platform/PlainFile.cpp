#include "platform/PlainFile.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileKind.h"
#include "platform/UniqueFd.h"

namespace keldora {

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr int kTemporaryNameAttempts = 100;
constexpr mode_t kPermissionBits = 0777;

PlainFileContents refused() {
    return {PlainFileState::Refused, {}};
}

PlainFileContents failedOrMissing() {
    return {errno == ENOENT ? PlainFileState::Missing : PlainFileState::Failed, {}};
}

std::string systemText(int error) {
    std::array<char, 256> buffer{};
    // GNU strerror_r may return a static string instead of filling the buffer.
    return ::strerror_r(error, buffer.data(), buffer.size());
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new, empty file beside `target` that no one else has opened; `name` receives its path.
UniqueFd createTemporaryBeside(const std::string& target, std::string& name) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        std::string suffix(8, ' ');
        for (char& letter : suffix)
            letter = kLetters[pick(generator)];
        name = folderOf(target) + '.' + nameOf(target) + '.' + suffix;
        // 0666 lets the umask decide a new file's permissions, as for any file the user creates.
        UniqueFd fd(
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd || errno != EEXIST)
            return fd;
    }
    return {};
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// A file that the rename would replace even where its permissions forbid writing: a file
// made read-only on purpose is left as it is.
ReplaceTarget writable(const std::string& path) {
    if (::access(path.c_str(), W_OK) != 0)
        return {PlainFileState::Failed, {}};
    return {PlainFileState::Regular, path};
}

// Whether `path` is still what replacePlainFile() may put a file in place of.
bool isRegularOrMissing(const std::string& path, struct stat& found, bool& exists) {
    exists = ::lstat(path.c_str(), &found) == 0;
    if (!exists)
        return errno == ENOENT;
    if (S_ISREG(found.st_mode))
        return true;
    errno = S_ISDIR(found.st_mode) ? EISDIR : EEXIST;
    return false;
}

} // namespace

PlainFileContents readPlainFile(const std::string& path, std::size_t maxBytes) {
    struct stat found {};
    if (::stat(path.c_str(), &found) != 0)
        return failedOrMissing();
    if (!S_ISREG(found.st_mode) || static_cast<std::size_t>(found.st_size) > maxBytes)
        return refused();
    // Without blocking: should a FIFO take the file's place after the check, the open must
    // still return, and the check of what was opened below turns it away.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return failedOrMissing();
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return {PlainFileState::Failed, {}};
    if (!S_ISREG(opened.st_mode) || !sameFile(found, opened))
        return refused();

    PlainFileContents contents{PlainFileState::Regular, {}};
    std::array<char, kReadChunk> buffer{};
    // One byte beyond the limit tells a file that has grown since the check.
    while (contents.bytes.size() <= maxBytes) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {PlainFileState::Failed, {}};
        if (got == 0)
            return contents;
        contents.bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return refused();
}

ReplaceTarget replaceTarget(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
        if (errno == ENOENT)
            return {PlainFileState::Missing, path};
        return {PlainFileState::Failed, {}};
    }
    if (S_ISREG(link.st_mode))
        return writable(path);
    if (!S_ISLNK(link.st_mode))
        return {PlainFileState::Refused, {}};
    // A link planted by someone else, or one into someone else's file, is not followed: run
    // with more rights than its author, a save would otherwise overwrite whatever it names.
    const uid_t user = ::geteuid();
    struct stat end {};
    if (link.st_uid != user || ::stat(path.c_str(), &end) != 0 || !S_ISREG(end.st_mode) ||
        end.st_uid != user)
        return {PlainFileState::Refused, {}};
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return {PlainFileState::Failed, {}};
    const std::string target(resolved);
    std::free(resolved);
    return writable(target);
}

bool replacePlainFile(const std::string& target, std::string_view bytes) {
    struct stat old {};
    bool exists = false;
    if (!isRegularOrMissing(target, old, exists))
        return false;
    std::string temporary;
    UniqueFd fd = createTemporaryBeside(target, temporary);
    if (!fd)
        return false;
    const auto discard = [&] {
        const int error = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    };
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
        return discard();
    if (exists && ::fchmod(fd.get(), old.st_mode & kPermissionBits) != 0)
        return discard();
    if (fd.reset() != 0)
        return discard();
    // Checked again just before the rename, which would put the file in place of anything.
    struct stat now {};
    bool stillExists = false;
    if (!isRegularOrMissing(target, now, stillExists))
        return discard();
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return discard();
    return true;
}

std::string refusalReason(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0)
        return systemText(errno);
    if (!S_ISLNK(link.st_mode))
        return std::string(fileKindName(link.st_mode)) + ", not a regular file";
    if (link.st_uid != ::geteuid())
        return "another user's link, which is not followed";
    struct stat end {};
    if (::stat(path.c_str(), &end) != 0)
        return "a link that leads nowhere (" + systemText(errno) + ")";
    if (!S_ISREG(end.st_mode))
        return std::string("a link to ") + fileKindName(end.st_mode) + ", not to a regular file";
    if (end.st_uid != ::geteuid())
        return "a link to another user's file, which is not followed";
    return "a link, which is not followed";
}

int openForAppending(const std::string& target) {
    // 0666 lets the umask decide a new file's permissions, as for any file the user creates.
    UniqueFd fd(::open(
        target.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd)
        return -1;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return -1;
    if (!S_ISREG(opened.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    return fd.release();
}

bool renameReplacing(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool isMissingOrSmallRegular(const std::string& path, std::size_t maxBytes) {
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0)
        return errno == ENOENT;
    return S_ISREG(found.st_mode) && static_cast<std::size_t>(found.st_size) <= maxBytes;
}

} // namespace keldora
