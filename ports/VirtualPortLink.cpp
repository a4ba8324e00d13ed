#include "ports/VirtualPortLink.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileKind.h"
#include "platform/LocalPort.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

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

std::optional<unsigned> numberIn(std::string_view digits) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
    return number;
}

// The whole of a small file of /proc, or nothing when it cannot be read; longer contents are
// cut at the buffer's size, which is more than the lines read here take.
std::optional<std::string> readSmall(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file)
        return std::nullopt;
    std::array<char, 4096> buffer{};
    const ssize_t length = ::read(file.get(), buffer.data(), buffer.size());
    if (length < 0)
        return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A process of this user's that runs Keldora, by the name the system gives it or its program.
bool isOwnKeldora(const std::string& process) {
    struct stat st {};
    if (::stat(process.c_str(), &st) != 0 || st.st_uid != ::geteuid())
        return false;
    if (readSmall(process + "/comm") == "keldora\n")
        return true;
    const std::optional<std::string> program = linkTarget(process + "/exe");
    if (!program)
        return false;
    const std::string_view name = std::string_view(*program).substr(program->rfind('/') + 1);
    return name == "keldora" || name == "keldora (deleted)";
}

enum class Holds { No, Yes, CannotTell };

// Whether the process holds the master side of pseudo-terminal `number`: a descriptor of ptmx
// whose fdinfo tells the index. Its user side does not count: a Keldora started in a terminal
// window has that terminal open, and the number of a leftover link may be that terminal's now.
Holds holdsMaster(const std::string& process, unsigned number) {
    const std::string fds = process + "/fd/";
    const UniqueDir folder(::opendir(fds.c_str()));
    if (!folder)
        return Holds::No;
    Holds holds = Holds::No;
    // This DIR is this call's own, so readdir() shares nothing with other threads.
    while (const dirent* entry = ::readdir(folder.get())) { // NOLINT(concurrency-mt-unsafe)
        const std::optional<std::string> target = linkTarget(fds + entry->d_name);
        if (!target || (*target != "/dev/ptmx" && *target != "/dev/pts/ptmx"))
            continue;
        std::string infoPath = process;
        infoPath += "/fdinfo/";
        infoPath += entry->d_name;
        const std::optional<std::string> info = readSmall(infoPath);
        constexpr std::string_view kIndex = "tty-index:";
        const std::size_t at = info ? info->find(kIndex) : std::string::npos;
        if (at == std::string::npos) {
            holds = Holds::CannotTell; // a system that does not tell the index
            continue;
        }
        const std::size_t first = info->find_first_not_of(" \t", at + kIndex.size());
        const std::size_t last = info->find('\n', at);
        if (first != std::string::npos &&
            numberIn(std::string_view(*info).substr(first, last - first)) == number)
            return Holds::Yes;
    }
    return holds;
}

// Which of this user's other running Keldoras holds a pseudo-terminal. This one is left out: a
// link of its own in use would be a second virtual port at one path, which neither the window
// (one session) nor a bridges file (one port per bridge) makes; so a link that names a
// pseudo-terminal of this process was left by a Keldora that died, and its number has since gone
// to another of this process's own virtual ports.
struct Holding {
    bool told = false; // the system tells which processes hold which pseudo-terminals
    pid_t keldora = 0; // the process that holds it; 0 for none
};

Holding keldoraHolding(unsigned number) {
    const UniqueDir processes(::opendir("/proc"));
    if (!processes)
        return {};
    Holding holding{true, 0};
    // As above: this DIR is this call's own.
    while (const dirent* entry = ::readdir(processes.get())) { // NOLINT(concurrency-mt-unsafe)
        const std::optional<unsigned> pid = numberIn(entry->d_name);
        if (!pid || static_cast<pid_t>(*pid) == ::getpid())
            continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        if (!isOwnKeldora(process))
            continue;
        const Holds holds = holdsMaster(process, number);
        if (holds == Holds::Yes)
            return {true, static_cast<pid_t>(*pid)};
        if (holds == Holds::CannotTell)
            holding.told = false;
    }
    return holding;
}

// Removes a leftover link of an earlier Keldora at `link`, or throws for whatever else stands
// there; returns when nothing stands there any more.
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
    // A Keldora that still runs holds the pseudo-terminal that its link names. One that ended
    // without removing its link let the pseudo-terminal go, and the system may since have given
    // its number to someone else (a terminal window): that link leads nowhere useful and goes.
    const std::optional<unsigned> number =
        numberIn(std::string_view(*target).substr(std::strlen(kPtsFolder)));
    const Holding holding = number ? keldoraHolding(*number) : Holding{};
    if (holding.keldora != 0)
        refuse(link, "a link to " + *target +
                         " is there, the virtual port of the Keldora that runs as process " +
                         std::to_string(holding.keldora) +
                         "; Keldora leaves it as it is (end that Keldora, or remove the link)");
    // Where the system does not tell, only a pseudo-terminal that is gone shows the link to be a
    // leftover.
    struct stat end {};
    if (!holding.told && (::lstat(target->c_str(), &end) == 0 || errno != ENOENT))
        refuse(link, "a link to " + *target +
                         " is there, a pseudo-terminal in use; Keldora cannot tell by whom and "
                         "leaves it as it is (remove the link if it is not in use)");
    // In a sticky folder, or one that only this user may write to, nobody else can have put
    // something in its place since.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
        refuse(link, "the leftover link there cannot be removed: " + systemErrorText(errno));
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
