#include "platform/Socket.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

namespace keldora {

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] const char* errorTextOf(const char* text, const char*) {
    return text;
}
[[maybe_unused]] const char* errorTextOf(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}

Readiness waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const auto leftMs = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 0x7fffffff);
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, static_cast<int>(leftMs));
        if (rc > 0)
            return (entry.revents & events) ? Readiness::Ready : Readiness::ErrorOnly;
        if (rc == 0)
            return Readiness::TimedOut;
        if (errno != EINTR)
            return Readiness::Failed;
    }
}

} // namespace

UniqueFd openTcpSocket(bool nonBlocking) {
    const int flags = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    return UniqueFd(::socket(AF_INET, flags, IPPROTO_TCP));
}

Readiness waitReadable(int fd, std::chrono::milliseconds timeout) {
    return waitFor(fd, POLLIN, timeout);
}

Readiness waitWritable(int fd, std::chrono::milliseconds timeout) {
    return waitFor(fd, POLLOUT, timeout);
}

int pendingSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

sockaddr_in ipv4Endpoint(in_addr address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr = address;
    return endpoint;
}

sockaddr_in ipv4Endpoint(Ipv4Address address, std::uint16_t port) {
    in_addr raw{};
    raw.s_addr = htonl(address.toHostOrder());
    return ipv4Endpoint(raw, port);
}

Ipv4Address ipv4AddressOf(const sockaddr_in& endpoint) {
    return Ipv4Address::fromHostOrder(ntohl(endpoint.sin_addr.s_addr));
}

std::string ipv4Text(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string systemErrorText(int error) {
    char buffer[256] = {};
    return errorTextOf(::strerror_r(error, buffer, sizeof buffer), buffer);
}

} // namespace keldora
