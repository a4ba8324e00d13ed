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
#include <vector>

#include <netinet/in.h>

#include "platform/TcpListener.h"

namespace keldora {

class SerialPort;

inline constexpr std::uint16_t kListenPort = 2321;
inline constexpr std::size_t kReturnChunkSize = 250;
// Bytes queued for the user-interface thread at most; a worker waits for room beyond that.
inline constexpr std::size_t kReturnQueueCapacity = 256 * 1024;
// The name of every connection's worker thread (at most 15 characters).
inline constexpr char kWorkerThreadName[] = "return-channel";

// The listener on which the device returns the bytes of its serial line. Every accepted
// connection is served on a worker thread of its own, which writes what it receives to the
// serial port and queues it for the user-interface thread; nothing is ever sent back. When the
// user-interface thread falls behind and the queue is full, the workers wait for room before
// they receive more, so that the device's TCP flow control slows it down; nothing is dropped.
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
    void setAllowedPeer(std::optional<in_addr> peer);

    // Binds, listens and starts the accept thread; true at once when already listening,
    // false (with errorString()) when the address and port cannot be bound.
    bool start();
    // Closes the listening socket and joins the accept thread; accepted connections go on
    // being served until they end.
    void stop();
    bool isListening() const;
    std::uint16_t boundPort() const;
    // Why the last start() failed.
    std::string errorString() const;

    // Shuts down every open connection so that its worker's receive, or its wait for room in
    // the queue, returns, then joins every worker. A worker in a port write finishes that
    // write first; one that waited for room queues its chunk all the same.
    void endConnections();
    // Connections whose workers are still serving them.
    std::size_t connectionCount() const;

    // Called from a worker when it queues a chunk on an empty queue, so a burst costs one call
    // per batch; it must only queue work for the user-interface thread, never wait.
    void setNotify(std::function<void()> notify);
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

    void accept(UniqueFd socket, in_addr peer);
    // The connection handler: runs on the connection's worker until the connection ends.
    void TcpSerAccept(Connection& connection, int socket);
    void queue(const Connection& connection, std::span<const std::uint8_t> chunk);
    void reapFinished();

    SerialPort& port_;

    mutable std::mutex connectionsMutex_;
    std::list<Connection> connections_;
    std::optional<in_addr> allowedPeer_;

    mutable std::mutex queueMutex_;
    std::condition_variable notifyReturned_;
    std::condition_variable queueRoom_;
    std::vector<std::uint8_t> pending_;
    std::vector<std::size_t> chunkEnds_;
    std::function<void()> notify_;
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
