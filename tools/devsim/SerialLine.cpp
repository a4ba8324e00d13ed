#include "tools/devsim/SerialLine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/RawLine.h"
#include "platform/SystemError.h"
#include "tools/devsim/Frames.h"

namespace keldora::devsim {

namespace {

// Standard output may be a blocking terminal or pipe: a write this small after poll()
// reported it writable does not block.
constexpr std::size_t kStdioWriteLimit = 256;

constexpr LineSettings kStartSettings{};

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + systemErrorText(error));
}

void makeCloseOnExec(int fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        fail("fcntl", errno);
}

// Points `linkPath` at `target`, replacing an earlier symbolic link but nothing else.
void makeLink(const std::string& target, const std::string& linkPath) {
    if (::symlink(target.c_str(), linkPath.c_str()) == 0)
        return;
    struct stat st {};
    if (errno != EEXIST || ::lstat(linkPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        fail("cannot make the link " + linkPath, errno == 0 ? EEXIST : errno);
    if (::unlink(linkPath.c_str()) != 0 || ::symlink(target.c_str(), linkPath.c_str()) != 0)
        fail("cannot make the link " + linkPath, errno);
}

} // namespace

SerialLine::SerialLine(bool stdio, const std::string& linkPath) : stdio_(stdio) {
    if (stdio_) {
        name_ = "standard input and output";
        apply(kStartSettings);
        return;
    }
    termios raw{};
    ::cfmakeraw(&raw);
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) < 0)
        fail("openpty", errno);
    master_.reset(master);
    slave_.reset(slave);
    makeCloseOnExec(master);
    makeCloseOnExec(slave);
    if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) < 0)
        fail("fcntl", errno);
    std::array<char, 128> path{};
    if (const int error = ::ptsname_r(master, path.data(), path.size()))
        fail("ptsname_r", error);
    name_ = path.data();
    apply(kStartSettings);
    if (!linkPath.empty()) {
        makeLink(name_, linkPath);
        linkPath_ = linkPath;
    }
}

SerialLine::~SerialLine() {
    if (linkPath_.empty())
        return;
    std::array<char, 256> target{};
    const ssize_t length = ::readlink(linkPath_.c_str(), target.data(), target.size() - 1);
    // Another simulator may have taken the name over since.
    if (length > 0 && std::string(target.data(), static_cast<std::size_t>(length)) == name_)
        ::unlink(linkPath_.c_str());
}

int SerialLine::inputFd() const {
    return stdio_ ? STDIN_FILENO : master_.get();
}

int SerialLine::outputFd() const {
    return stdio_ ? STDOUT_FILENO : master_.get();
}

std::string SerialLine::apply(const LineSettings& settings) {
    settingsText_ = applied(settings);
    return settingsText_;
}

std::string SerialLine::applied(const LineSettings& settings) {
    std::string asked = "line " + lineText(settings);
    if (stdio_)
        return asked + " (standard input and output have no line settings)";

    // Settings made through the slave are the ones a terminal program on it sees.
    if (const int error = setRawLine(slave_.get(), settings))
        return asked + " not applied: " + systemErrorText(error);

    HeldLine kept;
    if (readHeldLine(slave_.get(), kept) != 0)
        return asked;
    const std::string keptText = "line " + lineText({kept.baudRate, kept.dataBits, kept.stopBits,
                                                     kept.parity.value_or(Parity::None)});
    return keptText == asked ? asked : asked + " (the pty keeps " + keptText.substr(5) + ")";
}

std::optional<std::size_t> SerialLine::read(std::span<std::uint8_t> buffer) {
    const ssize_t got =
        retryOnEintr([&] { return ::read(inputFd(), buffer.data(), buffer.size()); });
    if (got > 0)
        return static_cast<std::size_t>(got);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (got == 0)
        errno = 0; // the far end closed its side: no error to report
    return std::nullopt;
}

std::optional<std::size_t> SerialLine::write(std::span<const std::uint8_t> bytes) {
    const std::size_t count = stdio_ ? std::min(bytes.size(), kStdioWriteLimit) : bytes.size();
    const ssize_t put = retryOnEintr([&] { return ::write(outputFd(), bytes.data(), count); });
    if (put >= 0)
        return static_cast<std::size_t>(put);
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    return std::nullopt;
}

void SerialLine::holdFarEnd() {
    // The slave's output is the master's input: stopped, a writer on the slave waits.
    if (!stdio_)
        ::ioctl(slave_.get(), TCXONC, TCOOFF); // what tcflow(TCOOFF) does
}

std::size_t SerialLine::unreadByFarEnd() const {
    int count = 0;
    if (stdio_ || ::ioctl(slave_.get(), FIONREAD, &count) != 0)
        return 0;
    return static_cast<std::size_t>(std::max(count, 0));
}

} // namespace keldora::devsim
