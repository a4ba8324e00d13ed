#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QString>
#include <QTest>

#include <cstdint>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "platform/Ipv4Address.h"
#include "platform/Socket.h"
#include "platform/Termios2.h"
#include "platform/UniqueFd.h"

namespace keldora::test {

// Reads from a raw descriptor until `count` bytes have come or the time is up; this thread's
// events are served meanwhile, for a program under test that runs in this process.
inline QByteArray readFrom(int fd, qsizetype count, int timeoutMs = 10000) {
    QByteArray received;
    QDeadlineTimer deadline(timeoutMs);
    while (received.size() < count && !deadline.hasExpired()) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) {
            QCoreApplication::processEvents();
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            received.append(buffer, got);
    }
    return received;
}

// Writes all of `bytes` to a raw, non-blocking descriptor, waiting while it takes nothing (a
// pseudo-terminal takes a few kilobytes before its other end is read); false when the time is up.
inline bool writeTo(int fd, const QByteArray& bytes, int timeoutMs = 10000) {
    qsizetype written = 0;
    QDeadlineTimer deadline(timeoutMs);
    while (written < bytes.size() && !deadline.hasExpired()) {
        const ssize_t put = ::write(fd, bytes.constData() + written, bytes.size() - written);
        if (put > 0)
            written += put;
        else
            QTest::qWait(1);
    }
    return written == bytes.size();
}

// A free TCP port on 127.0.0.1, for a listener that a test starts in another program.
inline std::uint16_t freeLoopbackPort() {
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 0;
    socklen_t length = sizeof address;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 that holds a port, as another program would; `port` is 0
// when the system refused.
struct HeldLoopbackPort {
    UniqueFd socket = openTcpSocket(/*nonBlocking=*/false);
    std::uint16_t port = 0;

    HeldLoopbackPort() {
        const sockaddr_in local = ipv4Endpoint(*Ipv4Address::fromText("127.0.0.1"), 0);
        if (!socket ||
            ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(socket.get(), 8) != 0)
            return;
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        port = ntohs(bound.sin_port);
    }
};

// The far end of a virtual port, opened raw and non-blocking, as a terminal program would.
inline UniqueFd openRaw(const QString& path) {
    UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
        termios settings{};
        ::tcgetattr(fd.get(), &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(fd.get(), TCSANOW, &settings);
    }
    return fd;
}

// The program at the far end of a virtual port sets its line, as tcsetattr() does: `rate` (0
// hangs up), and the c_cflag bits `set` in place of `cleared`.
inline bool setFarLine(int fd, std::uint32_t rate, tcflag_t set, tcflag_t cleared = 0) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    tio.c_cflag = (tio.c_cflag & ~cleared) | set;
    if (::cfsetspeed(&tio, rate == 0 ? B0 : B38400) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0)
        return false;
    // Any rate, as pyserial sets one, through termios2.
    return rate == 0 || termios2::setBaudRate(fd, rate) == 0;
}

} // namespace keldora::test
