#include "platform/TcpListener.h"

#include <array>
#include <cerrno>
#include <chrono>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Socket.h"

namespace keldora {

namespace {

// How long the accept thread rests when the system is out of descriptors or memory,
// so that a pending connection does not turn the thread into a busy loop.
constexpr std::chrono::milliseconds kAcceptBackOff{100};

// Errors of accept() that concern only the connection being accepted.
bool isConnectionError(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// True when the owner closed the wake pipe's write end, or waiting on it failed.
bool woken(int wakeFd, std::chrono::milliseconds timeout) {
    pollfd wake{wakeFd, POLLIN, 0};
    const int rc = ::poll(&wake, 1, static_cast<int>(timeout.count()));
    return rc != 0 && !(rc < 0 && errno == EINTR);
}

} // namespace

struct TcpListener::Wake {
    UniqueFd readEnd;  // the accept thread waits on it
    UniqueFd writeEnd; // closing it wakes the accept thread
};

void TcpListener::WakeDeleter::operator()(Wake* wake) const {
    delete wake;
}

bool TcpListener::openListening(Ipv4Address local, std::uint16_t port, TcpSocket& listening,
                                WakePtr& wake, std::uint16_t& bound) {
    UniqueFd socket = openTcpSocket(true);
    if (!socket)
        return fail("socket", errno);
    // Without it a restart right after a stop fails while old connections sit in TIME_WAIT.
    const int reuse = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        return fail("setsockopt", errno);
    const sockaddr_in endpoint = ipv4Endpoint(local, port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0)
        return fail("bind", errno);
    if (::listen(socket.get(), SOMAXCONN) != 0)
        return fail("listen", errno);
    sockaddr_in boundEndpoint{};
    socklen_t length = sizeof boundEndpoint;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&boundEndpoint), &length) != 0)
        return fail("getsockname", errno);

    std::array<int, 2> pipe{-1, -1};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0)
        return fail("pipe", errno);
    wake = WakePtr(new Wake{UniqueFd(pipe[0]), UniqueFd(pipe[1])});
    listening = TcpSocket(socket.release());
    bound = ntohs(boundEndpoint.sin_port);
    return true;
}

void TcpListener::wakeUp(Wake& wake) {
    // Closing the write end makes the read end report a hang-up.
    wake.writeEnd.reset();
}

void TcpListener::acceptLoop(NativeHandle listening, Wake* wake, const AcceptHandler& onAccept) {
    nameThisThread("tcp-accept");
    const int listenFd = static_cast<int>(listening);
    const int wakeFd = wake->readEnd.get();
    std::array<pollfd, 2> fds{pollfd{listenFd, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
    for (;;) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            if (woken(wakeFd, kAcceptBackOff))
                return;
            continue;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // The listening socket does not wait, but accept4 hands out blocking sockets.
        const int fd =
            ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            onAccept(TcpSocket(fd), ipv4AddressOf(peer));
            continue;
        }
        if (isConnectionError(errno))
            continue;
        if (woken(wakeFd, kAcceptBackOff))
            return;
    }
}

} // namespace keldora
