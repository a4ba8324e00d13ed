#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Ipv4Address.h"
#include "platform/NativeHandle.h"

namespace keldora {

// What a timed wait on a socket saw.
enum class Readiness {
    Ready,     // the event asked for is set
    ErrorOnly, // only the error or hang-up condition is set
    TimedOut,
    Failed, // the wait itself failed
};

// What a send or a receive did.
struct Transfer {
    enum class Status {
        Moved,      // `bytes` bytes (at least one) went out or came in
        WouldBlock, // a non-blocking socket has no room or no data now
        Closed,     // the peer closed its side (receive only)
        Failed,
    };
    Status status = Status::Failed;
    std::size_t bytes = 0;
};

// How long a connection from outside may stay silent: with nothing to send, the first keepalive
// probe goes after kKeepAliveIdle, then one every kKeepAliveInterval, and the connection is
// given up when kKeepAliveProbes of them go unanswered; data that waits unacknowledged is given
// up after as long (kNoAnswerLimit). Short enough that a client that vanished (a laptop that
// sleeps, WiFi that drops) frees its port within half a minute, long enough for a slow link.
inline constexpr std::chrono::seconds kKeepAliveIdle{10};
inline constexpr std::chrono::seconds kKeepAliveInterval{5};
inline constexpr int kKeepAliveProbes = 3;
inline constexpr std::chrono::seconds kNoAnswerLimit =
    kKeepAliveIdle + kKeepAliveProbes * kKeepAliveInterval;

// One IPv4 TCP socket of the system (POSIX sockets, or winsock on Windows), closed once, with
// the calls the exchange and the return channel make. Interruptions by signals are retried
// inside; a send never raises SIGPIPE.
class TcpSocket {
public:
    TcpSocket() = default;
    explicit TcpSocket(NativeHandle handle) : handle_(handle) {}
    ~TcpSocket() { close(); }
    TcpSocket(TcpSocket&& other) noexcept : handle_(other.release()) {}
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // A new socket, not inherited by child processes; invalid (lastSocketError() says why)
    // when the system refuses one.
    static TcpSocket open(bool nonBlocking);

    bool valid() const { return handle_ != kInvalidNativeHandle; }
    explicit operator bool() const { return valid(); }
    NativeHandle handle() const { return handle_; }
    NativeHandle release();
    // Safe to call twice; 0, or the system's error when closing failed.
    int close();

    // Starts a connection; on a non-blocking socket it normally goes on in the background and
    // only the wait that follows decides. False when it failed at once.
    bool startConnect(Ipv4Address address, std::uint16_t port);
    // Established means no pending error and a peer: a connect that failed at once leaves a
    // socket writable with neither.
    bool isConnected() const;
    // The socket's pending error (SO_ERROR): why a connection attempt failed, 0 when none.
    int pendingError() const;

    // Waits up to `timeout`; interruptions by signals do not shorten the wait.
    Readiness waitReadable(std::chrono::milliseconds timeout) const;
    Readiness waitWritable(std::chrono::milliseconds timeout) const;

    Transfer send(std::span<const std::uint8_t> bytes);
    // Sends until every byte is gone; false at the first send that moves none (an error, the
    // peer gone, or a non-blocking socket that is full).
    bool sendAll(std::span<const std::uint8_t> bytes);
    Transfer receive(std::span<std::uint8_t> buffer);
    // Ends both directions, so that a receive blocked on another thread returns.
    void shutdown();
    // Ends the sending direction only: the peer reads the end of the connection, while what it
    // sent can still be received.
    void shutdownSending();
    // Bytes received and not read yet; 0 when the system cannot say.
    std::size_t bytesAvailable() const;
    // Sends small pieces at once rather than gathering them while earlier ones wait for their
    // acknowledgement (TCP_NODELAY); false when the system refuses.
    bool setNoDelay();
    // Gives the connection up when the peer stops answering (see kNoAnswerLimit): TCP keepalive
    // while it is idle and, where the system has one, a limit on how long sent data may wait
    // for its acknowledgement (TCP_USER_TIMEOUT on Linux, TCP_MAXRT on Windows). A receive or a
    // send then fails with a time-out (isTimedOut()). False when the system refuses keepalive.
    bool setKeepAlive();
    // Whether the peer has closed or reset the connection, seen without reading: bytes it sent
    // before a close may still wait to be read. False when the system cannot tell.
    bool peerHasClosed() const;
    // The port of the connected peer; 0 when the system does not say.
    std::uint16_t peerPort() const;
    // How long the peer has sent nothing, as the system's own protocol stack measures it: since
    // the last data arrived, or since the connection was established when none has; none when
    // the system does not say.
    std::optional<std::chrono::milliseconds> silentFor() const;

private:
    NativeHandle handle_ = kInvalidNativeHandle;
};

// Waits up to `timeout` (none: without end) until one of `sockets` is readable, closed by its
// peer or failed, and sets `ready` (resized to match) for each such socket; the count of those,
// 0 when the time ran out, -1 when the wait itself failed.
int waitForAnyReadable(std::span<const NativeHandle> sockets, std::vector<bool>& ready,
                       std::optional<std::chrono::milliseconds> timeout);

// How many descriptors (sockets among them) the process may hold open at once; none where the
// system sets no such limit.
std::optional<std::size_t> descriptorLimit();

// The error of the calling thread's last failed socket call (errno, or WSAGetLastError()).
int lastSocketError();
// The system's message for a socket error.
std::string socketErrorText(int error);
// Whether an error says that the address and port are taken by another socket.
bool isAddressInUse(int error);
// Whether an error says that the peer stopped answering (keepalive or unacknowledged data).
bool isTimedOut(int error);
// Whether an error says that nothing listens at the address and port connected to.
bool isConnectionRefused(int error);

// The first IPv4 address that the system's resolver gives for `name`.
std::optional<Ipv4Address> lookUpIpv4(const std::string& name);
// This computer's host name; none when the system does not say.
std::optional<std::string> localHostName();

// Names the calling thread for debuggers and system tools (at most 15 characters show on Linux).
void nameThisThread(const char* name);

} // namespace keldora
