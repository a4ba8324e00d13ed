#pragma once

// For platform/ only: the system calls under TcpSocket and TcpListener, one implementation per
// system (TcpSocketNative.cpp over POSIX sockets, win32/TcpSocketNative.cpp over winsock).
// TcpSocket.cpp holds what does not depend on the system: ownership, the waits with their
// deadline, and what the result of a transfer means.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "platform/NativeHandle.h"
#include "platform/TcpSocket.h"

namespace keldora {

// Defined in TcpSocket.cpp: waits up to `timeout` for `socket` to become readable or writable;
// interruptions by signals do not shorten the wait.
Readiness waitForSocket(NativeHandle socket, bool forWriting, std::chrono::milliseconds timeout);

namespace native {

// Whether the system's socket library can be used; it starts on first use where it has to.
bool socketsReady();
// 0, or the system's error when closing failed.
int closeSocket(NativeHandle socket);
// One wait of up to `timeout`; none when a signal cut it short.
std::optional<Readiness> waitOnce(NativeHandle socket, bool forWriting,
                                  std::chrono::milliseconds timeout);
// The bytes moved, 0 when the peer closed its side (receive), or -1 with lastSocketError().
std::int64_t sendSome(NativeHandle socket, std::span<const std::uint8_t> bytes);
std::int64_t receiveSome(NativeHandle socket, std::span<std::uint8_t> buffer);
// Whether a socket error says that a non-blocking socket cannot move bytes now.
bool wouldBlock(int error);
// A socket error as an error code; "address in use" compares equal to std::errc::address_in_use.
std::error_code errorCode(int error);
// Two connected stream sockets on this computer, non-blocking and not inherited by child
// processes; false, with lastSocketError(), when the system refuses them.
bool openSocketPair(NativeHandle& first, NativeHandle& second);

} // namespace native

} // namespace keldora
