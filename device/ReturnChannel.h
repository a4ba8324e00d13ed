#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "device/DevicePorts.h"
#include "platform/Ipv4Address.h"
#include "platform/TcpListener.h"

namespace keldora {

class LocalPort;

inline constexpr std::size_t kReturnChunkSize = 250;
// Connections served at once. The device opens one per burst of its serial line and closes
// it when the burst is delivered, so a handful is already generous; 32 leaves room for a device
// that opens the next ones while earlier ones drain, and keeps the threads and descriptors of
// the return path (at most twice this many, counting connections still being ended) a small
// share of what the program may open.
inline constexpr std::size_t kMaxReturnConnections = 32;
// The name of every connection's worker thread (at most 15 characters).
inline constexpr char kWorkerThreadName[] = "return-channel";

// The listener on which the device returns the bytes of its serial line. Every accepted
// connection is served on a worker thread of its own, which writes what it receives to the
// serial port and hands what the port took to the sink; nothing is ever sent back.
// A port write that times out or fails ends its connection. The sink is called on the workers,
// one call at a time, in the order the bytes reached the port, and must not wait for another
// thread: so a port write never waits for the thread that shows the bytes.
// At most kMaxReturnConnections are served at once. Beyond that, a connection that is truly idle
// (nothing received and not delivered, nothing waiting in its socket, and, when it has sent
// nothing yet, open for a second) is ended to make room, the one idle the longest first; a
// connection that holds bytes is never ended for room. While no
// connection is idle, or as many as the cap are still being ended, new connections wait in the
// system's queue.
// Destroy it before the serial port, and close the port first so that no worker waits out a
// port write time-out.
class ReturnChannel {
public:
    explicit ReturnChannel(LocalPort& port);
    // Stops the listener, ends every connection and joins every thread.
    ~ReturnChannel();
    ReturnChannel(const ReturnChannel&) = delete;
    ReturnChannel& operator=(const ReturnChannel&) = delete;

    // "" listens on all local addresses; a different address stops a running listener.
    void setLocalAddress(const std::string& dottedOrEmpty);
    // A different port stops a running listener; 0 lets the system choose (see boundPort()).
    void setLocalPort(std::uint16_t port);
    // Only connections from this address are served; with none set, every connection is closed.
    void setAllowedPeer(std::optional<Ipv4Address> peer);

    // Binds, listens and starts the accept thread; true at once when already listening,
    // false (with errorString() and errorCode()) when the address and port cannot be bound.
    bool start();
    // Closes the listening socket and joins the accept thread; accepted connections go on
    // being served until they end.
    void stop();
    bool isListening() const;
    std::uint16_t boundPort() const;
    // The local address set for listening ("" = all local addresses).
    std::string localAddress() const;
    // Why the last start() failed: the failed step and the system's message, and the error.
    std::string errorString() const;
    std::error_code errorCode() const;

    // Starts a new session: every connection accepted so far is ended, and from the return on
    // none of them writes to the port or queues a chunk; what they queued and nobody took yet
    // is dropped. Connections accepted later belong to the new session. Call it while the port
    // is closed: it waits for a port write of an earlier session that is in progress.
    void beginSession();

    // Shuts down every open connection so that its worker's receive, or its wait for room in
    // the queue, returns, then joins every worker. A worker in a port write finishes that
    // write first; one that waited for room delivers its chunk all the same.
    void endConnections();
    // Connections whose workers are still serving them.
    std::size_t connectionCount() const;

    // Where the bytes go that the port took (all of a chunk when no port is open): called on a
    // worker, one call at a time, in the order of the port. Set it while no connection is served.
    using Sink = std::function<void(std::span<const std::uint8_t> bytes)>;
    void setSink(Sink sink);
    // Called from the accept thread with the address of each connection that is closed at
    // once because it does not come from the allowed peer; it must not wait.
    void setRefusedNotify(std::function<void(Ipv4Address peer)> refused);
    // From its return on, the sink is never called again; a call in progress has returned.
    void fence();

private:
    struct Connection;

    void accept(TcpSocket socket, Ipv4Address peer);
    // Ends the truly idle connection that has been idle the longest; false when none is.
    // Called with connectionsMutex_ held.
    bool evictLongestIdle();
    // The connection handler: runs on the connection's worker until the connection ends.
    void TcpSerAccept(Connection& connection);
    // Writes one received chunk to the port and hands what the port took to the sink; false
    // when the connection must end (its session is over, or the write timed out or failed).
    bool deliver(const Connection& connection, std::span<const std::uint8_t> chunk);
    void reapFinished();
    // Closes the listener, first releasing an accept that waits for ended connections.
    // Called with controlMutex_ held.
    void closeListener();

    LocalPort& port_;

    mutable std::mutex connectionsMutex_;
    std::condition_variable connectionEnded_;
    std::list<Connection> connections_;
    std::optional<Ipv4Address> allowedPeer_;
    bool listenerClosing_ = false;

    // One delivery at a time writes to the port and calls the sink, so that the sink sees the
    // bytes in the port's order. Taken before sessionMutex_ and sinkMutex_.
    std::mutex deliveryMutex_;

    // A worker writes and hands over a chunk only while its connection's session is the current
    // one; beginSession() waits for the deliveries of earlier sessions still in progress.
    // Taken before connectionsMutex_ where they nest.
    std::mutex sessionMutex_;
    std::condition_variable deliveryEnded_;
    std::uint64_t session_ = 0;
    int delivering_ = 0;     // deliveries of the current session in progress
    int lateDeliveries_ = 0; // deliveries of earlier sessions in progress

    std::mutex sinkMutex_;
    Sink sink_;
    bool fenced_ = false;
    std::function<void(Ipv4Address)> refused_; // set before the listener starts

    // Guards the listener and its settings; the accept thread never takes it, so stop() may
    // join that thread while holding it.
    mutable std::mutex controlMutex_;
    std::string localAddress_;
    std::uint16_t localPort_ = kListenPort;
    TcpListener listener_;
};

} // namespace keldora
