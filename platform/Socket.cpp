#include "platform/Socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "platform/TcpSocketNative.h"

namespace keldora {

UniqueFd openTcpSocket(bool nonBlocking) {
    const int flags = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    return UniqueFd(::socket(AF_INET, flags, IPPROTO_TCP));
}

Readiness waitReadable(int fd, std::chrono::milliseconds timeout) {
    return waitForSocket(fd, false, timeout);
}

Readiness waitWritable(int fd, std::chrono::milliseconds timeout) {
    return waitForSocket(fd, true, timeout);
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

} // namespace keldora
