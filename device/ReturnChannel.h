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
#include <vector>

#include "device/DevicePorts.h"
#include "platform/Ipv4Address.h"
#include "platform/TcpListener.h"

namespace keldora {

class SerialPort;

inline constexpr std::size_t kReturnChunkSize = 250;
// Bytes queued for the user-interface thread; a worker waits for room beyond that before it
// writes its next chunk to the port.
inline constexpr std::size_t kReturnQueueCapacity = 256 * 1024;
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
// serial port and queues it for the user-interface thread; nothing is ever sent back.
// Only the bytes that the port took are queued: a port write that times out or fails ends its
// connection. At most kMaxReturnConnections are served at once; beyond that the connection
// idle the longest is ended to make room. While as many as that are still being ended, new
// connections wait in the system's queue. When the user-interface thread falls behind and the
// queue is full, the workers wait for room before they write to the port and receive more, so
// that the device's TCP flow control slows it down; nothing is dropped.
// Destroy it before the serial port, and close the port first so that no worker waits out a
// port write time-out.
class ReturnChannel {
public:
    explicit ReturnChannel(SerialPort& port);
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

    // Called from a worker when it queues a chunk on an empty queue, so a burst costs one call
    // per batch; it must only queue work for the user-interface thread, never wait.
    void setNotify(std::function<void()> notify);
    // Called from the accept thread with the address of each connection that is closed at
    // once because it does not come from the allowed peer; it must not wait.
    void setRefusedNotify(std::function<void(Ipv4Address peer)> refused);
    // Everything queued so far, in the order received, and empties the queue.
    std::vector<std::uint8_t> takeReceived();
    std::size_t queuedBytes() const;
    // The same, one entry per receive that was queued.
    std::vector<std::vector<std::uint8_t>> takeReceivedChunks();
    // From its return on, nothing is queued and notify is never called again; a worker that
    // waits for room in the queue goes on without queueing.
    void fence();

private:
    struct Connection;

    void accept(TcpSocket socket, Ipv4Address peer);
    // Ends the served connection that has been idle the longest; false when none is served.
    bool evictLongestIdle();
    // The connection handler: runs on the connection's worker until the connection ends.
    void TcpSerAccept(Connection& connection);
    // Writes one received chunk to the port and queues what the port took; false when the
    // connection must end (its session is over, or the write timed out or failed).
    bool deliver(const Connection& connection, std::span<const std::uint8_t> chunk);
    // Waits until the queue has room for `size` more bytes, or the connection or the queue
    // ends. Never while in a port write: closing the port waits for those.
    void waitForRoom(const Connection& connection, std::size_t size);
    void queue(std::span<const std::uint8_t> chunk);
    void reapFinished();
    // Closes the listener, first releasing an accept that waits for ended connections.
    // Called with controlMutex_ held.
    void closeListener();

    SerialPort& port_;

    mutable std::mutex connectionsMutex_;
    std::condition_variable connectionEnded_;
    std::list<Connection> connections_;
    std::optional<Ipv4Address> allowedPeer_;
    bool listenerClosing_ = false;

    // A worker writes and queues a chunk only while its connection's session is the current
    // one; beginSession() waits for the deliveries of earlier sessions still in progress.
    // Taken before connectionsMutex_ and queueMutex_ where they nest.
    std::mutex sessionMutex_;
    std::condition_variable deliveryEnded_;
    std::uint64_t session_ = 0;
    int delivering_ = 0;     // deliveries of the current session in progress
    int lateDeliveries_ = 0; // deliveries of earlier sessions in progress

    mutable std::mutex queueMutex_;
    std::condition_variable notifyReturned_;
    std::condition_variable queueRoom_;
    std::vector<std::uint8_t> pending_;
    std::vector<std::size_t> chunkEnds_;
    std::function<void()> notify_;
    std::function<void(Ipv4Address)> refused_; // set before the listener starts
    int notifying_ = 0;
    bool fenced_ = false;

    // Guards the listener and its settings; the accept thread never takes it, so stop() may
    // join that thread while holding it.
    mutable std::mutex controlMutex_;
    std::string localAddress_;
    std::uint16_t localPort_ = kListenPort;
    TcpListener listener_;
};

} // namespace keldora
