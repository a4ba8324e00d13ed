#include "PtyPair.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "PtyBaudRate.h"

namespace keldora::test {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void addFlags(int fd, int statusFlags) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | statusFlags) < 0)
        fail("fcntl");
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        fail("fcntl");
}

// Waits for `events` on the master until `deadline`; false when the time ran out.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

PtyPair::PtyPair() {
    termios raw{};
    ::cfmakeraw(&raw);
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) < 0)
        fail("openpty");
    master_.reset(master);
    slave_.reset(slave);
    addFlags(master, O_NONBLOCK);
    addFlags(slave, O_NONBLOCK);
    std::array<char, 128> name{};
    if (::ptsname_r(master, name.data(), name.size()) != 0)
        fail("ptsname_r");
    slavePath_ = name.data();
}

bool PtyPair::writeAll(const QByteArray& bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(master_.get(), bytes.constData() + done,
                                    static_cast<size_t>(bytes.size() - done));
        if (put > 0) {
            done += put;
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && errno != EAGAIN) {
            return false;
        } else if (!waitFor(master_.get(), POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

QByteArray PtyPair::readExactly(qsizetype count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    QByteArray bytes;
    while (bytes.size() < count) {
        bytes += readUpTo(count - bytes.size());
        if (bytes.size() < count && !waitFor(master_.get(), POLLIN, deadline))
            break;
    }
    return bytes;
}

std::size_t PtyPair::inputWaiting() const {
    int count = 0;
    if (::ioctl(slave_.get(), FIONREAD, &count) != 0 || count < 0)
        return 0;
    return static_cast<std::size_t>(count);
}

bool PtyPair::arrive(const QByteArray& bytes, std::chrono::milliseconds timeout) {
    const std::size_t wanted = inputWaiting() + static_cast<std::size_t>(bytes.size());
    return writeAll(bytes, timeout) && QTest::qWaitFor([&] { return inputWaiting() >= wanted; },
                                                       static_cast<int>(timeout.count()));
}

QByteArray PtyPair::readAvailable() {
    return readUpTo(std::numeric_limits<qsizetype>::max());
}

QByteArray PtyPair::readUpTo(qsizetype limit) {
    QByteArray bytes;
    std::array<char, 4096> buffer{};
    while (bytes.size() < limit) {
        const auto want =
            static_cast<size_t>(std::min<qsizetype>(limit - bytes.size(), buffer.size()));
        const ssize_t got = ::read(master_.get(), buffer.data(), want);
        if (got > 0)
            bytes.append(buffer.data(), got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return bytes;
}

void PtyPair::stopSlaveOutput() {
    if (::tcflow(slave_.get(), TCOOFF) < 0)
        fail("tcflow");
}

void PtyPair::resumeSlaveOutput() {
    if (::tcflow(slave_.get(), TCOON) < 0)
        fail("tcflow");
}

termios PtyPair::slaveTermios() const {
    termios tio{};
    // On a master, the terminal ioctls act on the slave's settings.
    if (::tcgetattr(master_.get(), &tio) < 0)
        fail("tcgetattr");
    return tio;
}

std::uint32_t PtyPair::slaveBaudRate() const {
    return kernelBaudRate(master_.get());
}

} // namespace keldora::test
