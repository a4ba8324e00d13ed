#pragma once

// POSIX socket helpers for the POSIX implementation of the platform layer, and for the tests
// and tools that run on Linux only. The program's own code uses platform/TcpSocket.h.
#include <chrono>
#include <cstdint>
#include <string>

#include <netinet/in.h>

#include "platform/Ipv4Address.h"
#include "platform/SystemError.h"
#include "platform/TcpSocket.h"
#include "platform/UniqueFd.h"

namespace keldora {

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

} // namespace keldora
