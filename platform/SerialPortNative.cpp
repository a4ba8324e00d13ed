#include "platform/SerialPortNative.h"
#include "platform/PortPath.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "platform/Deadline.h"
#include "platform/RawLine.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace keldora {

namespace {

// Unix98 pseudo-terminal slaves, and the legacy BSD ones.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kLegacyPtySlaveMajor = 3;

[[noreturn]] void fail(int error) {
    throw SerialPortError(systemErrorText(error));
}

[[noreturn]] void failOpen(const std::string& path, int error) {
    keldora::failOpen(path, systemErrorText(error));
}

bool isPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned deviceMajor = major(st.st_rdev);
    return (deviceMajor >= kPtySlaveMajorFirst && deviceMajor <= kPtySlaveMajorLast) ||
           deviceMajor == kLegacyPtySlaveMajor;
}

void setModemLinesInactive(int fd, const std::string& path, bool pseudoTerminal) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIC, &lines) == 0)
        return;
    const int error = errno;
    // Pseudo-terminals have no modem lines.
    if (pseudoTerminal && (error == ENOTTY || error == EINVAL))
        return;
    failOpen(path, error);
}

// Finds the error behind a hang-up or a port error that poll() reported.
[[noreturn]] void failHungUp(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) < 0)
        fail(errno);
    fail(EIO);
}

bool hungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        fail(errno);
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace

struct SerialPortNative::Handles {
    UniqueFd fd;
    UniqueFd wake; // readable once a close begins, so a write waiting in poll() gives up
};

SerialPortNative::SerialPortNative(WriteTimeouts /*timeouts*/)
    : handles_(std::make_unique<Handles>()) {}

SerialPortNative::~SerialPortNative() = default;

void SerialPortNative::open(const std::string& path, const LineSettings& settings) {
    requireCharacterDevice(path);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        failOpen(path, errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0)
        failOpen(path, errno == EWOULDBLOCK ? EBUSY : errno);
    if (!::isatty(fd.get()))
        failOpen(path, ENOTTY);
    const bool pseudoTerminal = isPseudoTerminal(fd.get());
    if (const int error = setRawLine(fd.get(), settings))
        failOpen(path, error);
    HeldLine held;
    if (const int error = readHeldLine(fd.get(), held))
        failOpen(path, error);
    checkHeld(path, settings, held, pseudoTerminal);
    setModemLinesInactive(fd.get(), path, pseudoTerminal);
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        failOpen(path, errno);
    // Last, so that a failure above leaves nothing to undo on a device that outlives us.
    if (::ioctl(fd.get(), TIOCEXCL) < 0)
        failOpen(path, errno);

    handles_->fd = std::move(fd);
    handles_->wake = std::move(wake);
}

void SerialPortNative::adopt(UniqueFd terminal) {
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        fail(errno);
    handles_->fd = std::move(terminal);
    handles_->wake = std::move(wake);
}

NativeHandle SerialPortNative::handle() const {
    return handles_->fd.get();
}

std::size_t SerialPortNative::bytesWaiting() {
    const int fd = handles_->fd.get();
    if (hungUp(fd))
        failHungUp(fd);
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) < 0)
        fail(errno);
    return static_cast<std::size_t>(std::max(count, 0));
}

std::size_t SerialPortNative::read(std::span<std::uint8_t> buffer) {
    const int fd = handles_->fd.get();
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0)
            return static_cast<std::size_t>(got);
        if (got == 0)
            failHungUp(fd);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            fail(errno);
    }
}

WriteResult SerialPortNative::write(std::span<const std::uint8_t> bytes,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::size_t& taken) {
    const int fd = handles_->fd.get();
    std::size_t done = 0;
    WriteResult result = WriteResult::Written;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result = WriteResult::Failed;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result = WriteResult::TimedOut;
            break;
        }
        std::array<pollfd, 2> fds{pollfd{fd, POLLOUT, 0}, pollfd{handles_->wake.get(), POLLIN, 0}};
        const int rc =
            ::poll(fds.data(), fds.size(), static_cast<int>(millisecondsUntil(deadline).count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            result = WriteResult::Failed;
            break;
        }
    }
    taken = done;
    return result;
}

void SerialPortNative::abortWrites() {
    const std::uint64_t one = 1;
    // The counter cannot overflow from a single signal, so this write cannot fail.
    [[maybe_unused]] const ssize_t signalled = ::write(handles_->wake.get(), &one, sizeof one);
}

std::optional<std::string> SerialPortNative::close() {
    handles_->wake.reset();
    // The kernel keeps a pseudo-terminal's exclusive flag after our last close.
    ::ioctl(handles_->fd.get(), TIOCNXCL);
    if (handles_->fd.reset() < 0 && errno != EINTR)
        return systemErrorText(errno);
    return std::nullopt;
}

} // namespace keldora
