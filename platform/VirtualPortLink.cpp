#include "platform/VirtualPortLink.h"

#include <cerrno>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileKind.h"
#include "platform/LocalPort.h"
#include "platform/SystemError.h"

namespace keldora {

namespace {

constexpr char kPtsFolder[] = "/dev/pts/";

[[noreturn]] void refuse(const std::string& link, const std::string& why) {
    throw SerialPortError(link + ": " + why);
}

std::string folderOf(const std::string& link) {
    const std::size_t slash = link.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : link.substr(0, slash);
}

// The folder may hold the link only when no other user can remove or replace it there.
void requireSafeFolder(const std::string& link) {
    const std::string folder = folderOf(link);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        refuse(link, "the folder " + folder + ": " + systemErrorText(errno));
    if (!S_ISDIR(st.st_mode))
        refuse(link, folder + " is not a folder");
    if ((st.st_mode & S_ISVTX) != 0)
        return;
    if (st.st_uid != ::geteuid())
        refuse(link, "the folder " + folder +
                         " is another user's and not sticky (as /tmp is), so the link could be "
                         "replaced there");
    if ((st.st_mode & S_IWOTH) != 0)
        refuse(link, "everyone may write to the folder " + folder +
                         " and it is not sticky (as /tmp is), so the link could be replaced there");
}

std::optional<std::string> linkTarget(const std::string& link) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size())
        return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// /dev/pts/N, where the system puts the user side of a pseudo-terminal while its master is open.
bool isPseudoTerminalPath(const std::string& path) {
    const std::string folder = kPtsFolder;
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0)
        return false;
    return path.find_first_not_of("0123456789", folder.size()) == std::string::npos;
}

// Removes a dead link of an earlier Keldora at `link`, or throws for whatever else stands there;
// returns when nothing stands there any more.
void clearPlace(const std::string& link, const struct stat& found) {
    if (!S_ISLNK(found.st_mode))
        refuse(link, std::string(fileKindName(found.st_mode)) +
                         " is there; Keldora makes its link only where nothing stands and "
                         "leaves this as it is");
    if (found.st_uid != ::geteuid())
        refuse(link, "another user's link is there; Keldora leaves it as it is");
    const std::optional<std::string> target = linkTarget(link);
    if (!target || !isPseudoTerminalPath(*target))
        refuse(link, "a link to " + target.value_or("an unreadable target") +
                         " is there, not one that Keldora made; Keldora leaves it as it is");
    struct stat end {};
    if (::lstat(target->c_str(), &end) == 0 || errno != ENOENT)
        refuse(link, "a link to " + *target +
                         " is there, a pseudo-terminal in use (by another Keldora, or socat); "
                         "Keldora leaves it as it is");
    // In a sticky folder, or one that only this user may write to, nobody else can have put
    // something in its place since.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
        refuse(link, "the dead link there cannot be removed: " + systemErrorText(errno));
}

} // namespace

void makeVirtualPortLink(const std::string& link, const std::string& target) {
    requireSafeFolder(link);
    struct stat found {};
    if (::lstat(link.c_str(), &found) == 0)
        clearPlace(link, found);
    else if (errno != ENOENT)
        refuse(link, systemErrorText(errno));
    // symlink() never replaces anything, so whatever appeared meanwhile stays.
    if (::symlink(target.c_str(), link.c_str()) == 0)
        return;
    const int error = errno;
    if (error == EEXIST && ::lstat(link.c_str(), &found) == 0)
        refuse(link, std::string(fileKindName(found.st_mode)) +
                         " appeared there meanwhile; Keldora leaves it as it is");
    refuse(link, systemErrorText(error));
}

void removeVirtualPortLink(const std::string& link, const std::string& target) {
    struct stat found {};
    if (::lstat(link.c_str(), &found) != 0 || !S_ISLNK(found.st_mode) ||
        found.st_uid != ::geteuid() || linkTarget(link) != target)
        return;
    ::unlink(link.c_str());
}

} // namespace keldora
