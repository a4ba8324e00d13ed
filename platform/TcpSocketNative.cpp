#include "platform/TcpSocketNative.h"

#include <cerrno>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Socket.h"

namespace keldora {

namespace {

int fdOf(NativeHandle handle) {
    return static_cast<int>(handle);
}

} // namespace

namespace native {

bool socketsReady() {
    return true;
}

int closeSocket(NativeHandle socket) {
    // After an interrupted close the descriptor is gone on Linux: never close it again.
    return ::close(fdOf(socket)) == 0 || errno == EINTR ? 0 : errno;
}

std::optional<Readiness> waitOnce(NativeHandle socket, bool forWriting,
                                  std::chrono::milliseconds timeout) {
    const short events = forWriting ? POLLOUT : POLLIN;
    pollfd entry{fdOf(socket), events, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (rc > 0)
        return (entry.revents & events) ? Readiness::Ready : Readiness::ErrorOnly;
    if (rc == 0)
        return Readiness::TimedOut;
    if (errno == EINTR)
        return std::nullopt;
    return Readiness::Failed;
}

std::int64_t sendSome(NativeHandle socket, std::span<const std::uint8_t> bytes) {
    return retryOnEintr(
        [&] { return ::send(fdOf(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
}

std::int64_t receiveSome(NativeHandle socket, std::span<std::uint8_t> buffer) {
    return retryOnEintr([&] { return ::recv(fdOf(socket), buffer.data(), buffer.size(), 0); });
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

std::error_code errorCode(int error) {
    return {error, std::generic_category()};
}

bool openSocketPair(NativeHandle& first, NativeHandle& second) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    first = ends[0];
    second = ends[1];
    return true;
}

} // namespace native

TcpSocket TcpSocket::open(bool nonBlocking) {
    return TcpSocket(openTcpSocket(nonBlocking).release());
}

bool TcpSocket::startConnect(Ipv4Address address, std::uint16_t port) {
    const sockaddr_in endpoint = ipv4Endpoint(address, port);
    const int rc =
        ::connect(fdOf(handle_), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint);
    return rc == 0 || errno == EINPROGRESS || errno == EINTR;
}

bool TcpSocket::isConnected() const {
    if (pendingSocketError(fdOf(handle_)) != 0)
        return false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(fdOf(handle_), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

void TcpSocket::shutdown() {
    ::shutdown(fdOf(handle_), SHUT_RDWR);
}

void TcpSocket::shutdownSending() {
    ::shutdown(fdOf(handle_), SHUT_WR);
}

std::uint16_t TcpSocket::peerPort() const {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fdOf(handle_), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return 0;
    return ntohs(peer.sin_port);
}

bool TcpSocket::setNoDelay() {
    const int on = 1;
    return ::setsockopt(fdOf(handle_), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool TcpSocket::setKeepAlive() {
    const int fd = fdOf(handle_);
    const int on = 1;
    const int idle = static_cast<int>(kKeepAliveIdle.count());
    const int interval = static_cast<int>(kKeepAliveInterval.count());
    const int probes = kKeepAliveProbes;
    // Linux lets the user time-out decide for keepalive too once it is set: at the keepalive's
    // own figure, both give up after the same silence.
    const auto limit = static_cast<unsigned>(std::chrono::milliseconds(kNoAnswerLimit).count());
    const bool keepAlive =
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
    const bool userTimeout =
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit) == 0;
    return keepAlive && userTimeout;
}

bool TcpSocket::peerHasClosed() const {
    pollfd entry{fdOf(handle_), POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0)
        return false;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int TcpSocket::pendingError() const {
    return pendingSocketError(fdOf(handle_));
}

std::size_t TcpSocket::bytesAvailable() const {
    int count = 0;
    if (::ioctl(fdOf(handle_), FIONREAD, &count) != 0 || count < 0)
        return 0;
    return static_cast<std::size_t>(count);
}

std::optional<std::chrono::milliseconds> TcpSocket::silentFor() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fdOf(handle_), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return std::nullopt;
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

int waitForAnyReadable(std::span<const NativeHandle> sockets, std::vector<bool>& ready,
                       std::optional<std::chrono::milliseconds> timeout) {
    std::vector<pollfd> entries;
    entries.reserve(sockets.size());
    for (const NativeHandle socket : sockets)
        entries.push_back(pollfd{fdOf(socket), POLLIN, 0});
    const int rc = retryOnEintr([&] {
        return ::poll(entries.data(), entries.size(),
                      timeout ? static_cast<int>(timeout->count()) : -1);
    });
    ready.assign(sockets.size(), false);
    if (rc <= 0)
        return rc < 0 ? -1 : 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        ready[i] = entries[i].revents != 0;
    return rc;
}

std::optional<std::size_t> descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

int lastSocketError() {
    return errno;
}

std::string socketErrorText(int error) {
    return systemErrorText(error);
}

bool isAddressInUse(int error) {
    return error == EADDRINUSE;
}

bool isConnectionRefused(int error) {
    return error == ECONNREFUSED;
}

bool isTimedOut(int error) {
    return error == ETIMEDOUT;
}

void nameThisThread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
}

} // namespace keldora
