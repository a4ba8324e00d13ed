#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include <netinet/in.h>

#include "platform/Ipv4Address.h"
#include "platform/UniqueFd.h"

namespace keldora {

// What a timed wait on a socket saw.
enum class Readiness {
    Ready,     // the event asked for is set
    ErrorOnly, // only the error or hang-up condition is set
    TimedOut,
    Failed, // the wait itself failed
};

// A new IPv4 TCP socket, close-on-exec; invalid (errno set) when the system refuses one.
UniqueFd openTcpSocket(bool nonBlocking);

// Waits up to `timeout` for the socket to become readable or writable; interruptions by
// signals do not shorten the wait.
Readiness waitReadable(int fd, std::chrono::milliseconds timeout);
Readiness waitWritable(int fd, std::chrono::milliseconds timeout);

// The socket's pending error (SO_ERROR), or errno when it cannot be read.
int pendingSocketError(int fd);

sockaddr_in ipv4Endpoint(in_addr address, std::uint16_t port);
sockaddr_in ipv4Endpoint(Ipv4Address address, std::uint16_t port);
Ipv4Address ipv4AddressOf(const sockaddr_in& endpoint);
std::string ipv4Text(in_addr address);

// The system's message for an errno value.
std::string systemErrorText(int error);

// Repeats a system call that a signal interrupted before it did anything.
template <typename Call> auto retryOnEintr(Call&& call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

} // namespace keldora
