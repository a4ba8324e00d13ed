#include "platform/TcpListener.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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

void acceptLoop(int listenFd, UniqueFd wake, const TcpListener::AcceptHandler& onAccept) {
    ::pthread_setname_np(::pthread_self(), "tcp-accept");
    std::array<pollfd, 2> fds{pollfd{listenFd, POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
    for (;;) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            if (woken(wake.get(), kAcceptBackOff))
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
            onAccept(UniqueFd(fd), ipv4AddressOf(peer));
            continue;
        }
        if (isConnectionError(errno))
            continue;
        if (woken(wake.get(), kAcceptBackOff))
            return;
    }
}

} // namespace

TcpListener::TcpListener(AcceptHandler onAccept) : onAccept_(std::move(onAccept)) {}

TcpListener::~TcpListener() {
    close();
}

bool TcpListener::fail(const char* step, int error) {
    error_ = std::string(step) + ": " + systemErrorText(error);
    errorCode_ = std::error_code(error, std::generic_category());
    return false;
}

bool TcpListener::listen(const std::string& address, std::uint16_t port) {
    if (isListening())
        return true;

    in_addr local{};
    local.s_addr = htonl(INADDR_ANY);
    if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &local) != 1) {
        error_ = "Invalid local address: " + address;
        errorCode_ = std::make_error_code(std::errc::invalid_argument);
        return false;
    }

    UniqueFd listening = openTcpSocket(true);
    if (!listening)
        return fail("socket", errno);
    // Without it a restart right after a stop fails while old connections sit in TIME_WAIT.
    const int reuse = 1;
    if (::setsockopt(listening.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        return fail("setsockopt", errno);
    const sockaddr_in endpoint = ipv4Endpoint(local, port);
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0)
        return fail("bind", errno);
    if (::listen(listening.get(), SOMAXCONN) != 0)
        return fail("listen", errno);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return fail("getsockname", errno);

    std::array<int, 2> pipe{-1, -1};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0)
        return fail("pipe", errno);
    UniqueFd wakeRead(pipe[0]);
    UniqueFd wakeWrite(pipe[1]);

    try {
        acceptThread_ =
            std::thread(acceptLoop, listening.get(), std::move(wakeRead), std::cref(onAccept_));
    } catch (const std::system_error& error) {
        error_ = std::string("thread: ") + error.what();
        errorCode_ = error.code();
        return false;
    }
    socket_ = std::move(listening);
    wakeWrite_ = std::move(wakeWrite);
    port_ = ntohs(bound.sin_port);
    error_.clear();
    errorCode_.clear();
    return true;
}

void TcpListener::close() {
    // Closing the write end makes the read end report a hang-up, which ends the accept thread.
    wakeWrite_.reset();
    if (acceptThread_.joinable())
        acceptThread_.join();
    socket_.reset();
    port_ = 0;
}

} // namespace keldora
