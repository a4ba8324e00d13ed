#include "platform/SerialPort.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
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

#include "platform/PortPath.h"
#include "platform/Termios2.h"
#include "platform/TermiosFlags.h"
#include "platform/UniqueFd.h"

namespace keldora {

namespace {

// A driver that rounds the baud rate to what its clock can make still honours it.
constexpr std::uint32_t kBaudTolerancePerMille = 20;

// Unix98 pseudo-terminal slaves, and the legacy BSD ones.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kLegacyPtySlaveMajor = 3;

std::string systemMessage(int error) {
    std::array<char, 256> buffer{};
    // GNU strerror_r may return a static string instead of filling the buffer.
    return ::strerror_r(error, buffer.data(), buffer.size());
}

[[noreturn]] void fail(int error) {
    throw SerialPortError(systemMessage(error));
}

[[noreturn]] void failOpen(const std::string& path, int error) {
    throw SerialPortError(path + ": " + systemMessage(error));
}

[[noreturn]] void failOpen(const std::string& path, const std::string& what) {
    throw SerialPortError(path + ": " + what);
}

const char* parityName(Parity parity) {
    switch (parity) {
    case Parity::Odd:
        return "odd parity";
    case Parity::Even:
        return "even parity";
    case Parity::None:
        break;
    }
    return "no parity";
}

bool isPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned deviceMajor = major(st.st_rdev);
    return (deviceMajor >= kPtySlaveMajorFirst && deviceMajor <= kPtySlaveMajorLast) ||
           deviceMajor == kLegacyPtySlaveMajor;
}

void checkSettings(const std::string& path, const LineSettings& settings) {
    if (settings.baudRate == 0)
        failOpen(path, "a baud rate of 0 is not a line setting");
    if (settings.dataBits < 5 || settings.dataBits > 8)
        failOpen(path, std::to_string(settings.dataBits) + " data bits are not supported");
    if (settings.stopBits != 1 && settings.stopBits != 2)
        failOpen(path, std::to_string(settings.stopBits) + " stop bits are not supported");
}

// Raw 8-bit line with the four settings, no flow control, parity not checked on input.
void applySettings(int fd, const std::string& path, const LineSettings& settings) {
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0)
        failOpen(path, errno);
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~(INPCK | PARMRK | IGNPAR | IXON | IXOFF | IXANY);
    // A break would otherwise show up as a NUL byte in the data.
    tio.c_iflag |= IGNBRK;
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | sizeFlag(settings.dataBits);
    if (settings.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    if (settings.parity != Parity::None)
        tio.c_cflag |= PARENB;
    if (settings.parity == Parity::Odd)
        tio.c_cflag |= PARODD;
    // With VMIN 1 a read of an empty queue says EAGAIN, so 0 can only mean a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    const speed_t speed = standardSpeed(settings.baudRate);
    if (::cfsetspeed(&tio, speed == B0 ? B38400 : speed) < 0)
        failOpen(path, errno);
    if (::tcsetattr(fd, TCSANOW, &tio) < 0)
        failOpen(path, errno);
    if (speed == B0) {
        if (const int error = termios2::setBaudRate(fd, settings.baudRate))
            failOpen(path, error);
    }
}

// Drivers refuse settings silently, so compare what they kept.
void verifySettings(int fd, const std::string& path, const LineSettings& settings,
                    bool pseudoTerminal) {
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0)
        failOpen(path, errno);
    // The pty driver always runs 8 data bits without parity.
    if (!pseudoTerminal) {
        if ((tio.c_cflag & CSIZE) != sizeFlag(settings.dataBits))
            failOpen(path,
                     "the driver refused " + std::to_string(settings.dataBits) + " data bits");
        const tcflag_t parityWanted = settings.parity == Parity::None  ? 0
                                      : settings.parity == Parity::Odd ? (PARENB | PARODD)
                                                                       : PARENB;
        if ((tio.c_cflag & (PARENB | PARODD)) != parityWanted)
            failOpen(path, std::string("the driver refused ") + parityName(settings.parity));
    }
    if (((tio.c_cflag & CSTOPB) != 0) != (settings.stopBits == 2))
        failOpen(path, "the driver refused " + std::to_string(settings.stopBits) + " stop bits");
    if ((tio.c_cflag & CRTSCTS) != 0 || (tio.c_iflag & (IXON | IXOFF)) != 0)
        failOpen(path, "the driver refused to turn flow control off");

    std::uint32_t rate = 0;
    if (const int error = termios2::baudRate(fd, rate))
        failOpen(path, error);
    const std::uint32_t wanted = settings.baudRate;
    const std::uint32_t difference = rate > wanted ? rate - wanted : wanted - rate;
    if (std::uint64_t{difference} * 1000 > std::uint64_t{wanted} * kBaudTolerancePerMille)
        failOpen(path, "the driver refused the baud rate " + std::to_string(wanted) + " (it set " +
                           std::to_string(rate) + ")");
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

int pollTimeout(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

} // namespace

struct SerialPort::State {
    explicit State(WriteTimeouts t) : timeouts(t) {}

    const WriteTimeouts timeouts;
    std::atomic<bool> open{false};

    std::mutex mutex;
    // Signalled whenever a user leaves, the write turn passes on, or a close begins.
    std::condition_variable changed;
    UniqueFd fd;
    UniqueFd wake; // readable once a close begins, so a write waiting in poll() gives up
    bool closing = false;
    bool writing = false; // one write() has the turn
    int users = 0;        // calls that may still use fd
};

namespace {

// Holds a count on the port's descriptor for one call, so close() waits for the call.
// Made and ended while `lock` may or may not hold the state's mutex.
class PortUse {
public:
    PortUse(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, int& users)
        : lock_(lock), changed_(changed), users_(users) {
        ++users_;
    }
    ~PortUse() {
        if (!lock_.owns_lock())
            lock_.lock();
        --users_;
        changed_.notify_all();
    }
    PortUse(const PortUse&) = delete;
    PortUse& operator=(const PortUse&) = delete;

private:
    std::unique_lock<std::mutex>& lock_;
    std::condition_variable& changed_;
    int& users_;
};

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

SerialPort::SerialPort(WriteTimeouts timeouts) : state_(std::make_unique<State>(timeouts)) {}

SerialPort::~SerialPort() {
    try {
        close();
    } catch (const SerialPortError&) {
        // Nothing is left to release and nobody to tell.
    }
}

void SerialPort::open(const std::string& path, const LineSettings& settings) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->fd)
            failOpen(path, "the serial port is already open");
    }
    checkSettings(path, settings);
    requireCharacterDevice(path);

    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        failOpen(path, errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0)
        failOpen(path, errno == EWOULDBLOCK ? EBUSY : errno);
    if (!::isatty(fd.get()))
        failOpen(path, ENOTTY);
    const bool pseudoTerminal = isPseudoTerminal(fd.get());
    applySettings(fd.get(), path, settings);
    verifySettings(fd.get(), path, settings, pseudoTerminal);
    setModemLinesInactive(fd.get(), path, pseudoTerminal);
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        failOpen(path, errno);
    // Last, so that a failure above leaves nothing to undo on a device that outlives us.
    if (::ioctl(fd.get(), TIOCEXCL) < 0)
        failOpen(path, errno);

    std::lock_guard lock(state_->mutex);
    state_->fd = std::move(fd);
    state_->wake = std::move(wake);
    state_->open.store(true);
}

bool SerialPort::isOpen() const {
    return state_->open.load();
}

NativeHandle SerialPort::nativeHandle() const {
    std::lock_guard lock(state_->mutex);
    return state_->open ? state_->fd.get() : kInvalidNativeHandle;
}

std::size_t SerialPort::bytesWaiting() {
    std::unique_lock lock(state_->mutex);
    if (!state_->fd || state_->closing)
        throw SerialPortError("The serial port is not open");
    const int fd = state_->fd.get();
    PortUse use(lock, state_->changed, state_->users);
    lock.unlock();

    if (hungUp(fd))
        failHungUp(fd);
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) < 0)
        fail(errno);
    return static_cast<std::size_t>(std::max(count, 0));
}

std::size_t SerialPort::read(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(state_->mutex);
    if (!state_->fd || state_->closing)
        throw SerialPortError("The serial port is not open");
    const int fd = state_->fd.get();
    PortUse use(lock, state_->changed, state_->users);
    lock.unlock();

    if (buffer.empty())
        return 0;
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

WriteResult SerialPort::write(std::span<const std::uint8_t> bytes, std::size_t* taken) {
    if (taken)
        *taken = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + writeTimeout(bytes.size(), state_->timeouts);

    std::unique_lock lock(state_->mutex);
    if (!state_->fd || state_->closing)
        return WriteResult::Skipped;
    PortUse use(lock, state_->changed, state_->users);
    const bool gotTurn = state_->changed.wait_until(
        lock, deadline, [this] { return !state_->writing || state_->closing; });
    if (state_->closing)
        return WriteResult::Skipped;
    if (!gotTurn)
        return WriteResult::TimedOut;
    state_->writing = true;
    const int fd = state_->fd.get();
    const int wake = state_->wake.get();
    lock.unlock();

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
        std::array<pollfd, 2> fds{pollfd{fd, POLLOUT, 0}, pollfd{wake, POLLIN, 0}};
        const int rc = ::poll(fds.data(), fds.size(), pollTimeout(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            result = WriteResult::Failed;
            break;
        }
    }
    if (taken)
        *taken = done;
    lock.lock();
    state_->writing = false; // `use` tells the waiting writers as it ends
    return result;
}

void SerialPort::close() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return !state_->closing; });
    if (!state_->fd)
        return;
    state_->closing = true;
    state_->open.store(false);
    const std::uint64_t one = 1;
    // The counter cannot overflow from a single signal, so this write cannot fail.
    [[maybe_unused]] const ssize_t signalled = ::write(state_->wake.get(), &one, sizeof one);
    state_->changed.notify_all();
    state_->changed.wait(lock, [this] { return state_->users == 0; });

    UniqueFd fd = std::move(state_->fd);
    state_->wake.reset();
    state_->closing = false;
    state_->changed.notify_all();
    lock.unlock();

    // The kernel keeps a pseudo-terminal's exclusive flag after our last close.
    ::ioctl(fd.get(), TIOCNXCL);
    if (fd.reset() < 0 && errno != EINTR)
        fail(errno);
}

std::chrono::milliseconds SerialPort::writeTimeout(std::size_t byteCount, WriteTimeouts timeouts) {
    return timeouts.perByte * static_cast<std::chrono::milliseconds::rep>(byteCount) +
           timeouts.base;
}

} // namespace keldora
