#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "device/DevicePorts.h"
#include "platform/Ipv4Address.h"
#include "platform/TcpSocket.h"
#include "platform/WakeSocket.h"

namespace keldora {

class LocalPort;
class ReturnListener;

inline constexpr std::size_t kReturnChunkSize = 250;
// Connections served by a worker at once. The device opens one per burst of its serial line and
// closes it when the burst is delivered, so a handful is already generous; 32 leaves room for a
// device that opens the next ones while earlier ones drain, and keeps the threads of the return
// path (at most twice this many, counting connections still being ended) few.
inline constexpr std::size_t kMaxReturnConnections = 32;
// An earlier connection that has received nothing for this long gives way to later ones.
inline constexpr std::chrono::milliseconds kReturnGiveWay{200};
// The name of every connection's worker thread (at most 15 characters).
inline constexpr char kWorkerThreadName[] = "return-channel";
// The name of the thread that watches the connections that have not sent anything yet.
inline constexpr char kWatcherThreadName[] = "return-watch";

// What the return channel did with the bytes of the current session, since beginSession().
// Every byte received is, once its connection has ended, either delivered or not written.
struct ReturnCounts {
    std::uint64_t received = 0;   // read from the device's connections
    std::uint64_t delivered = 0;  // taken by the port, or handed over while no port is open
    std::uint64_t notWritten = 0; // received, but the port did not take them
};

// The listener on which the device returns the bytes of its serial line. A connection that has
// not sent anything yet costs only its socket: one watcher thread waits on all of them. Once a
// connection has bytes it is served on a worker thread of its own, which writes what it receives
// to the serial port and hands what the port took to the sink; nothing is ever sent back.
// A port write that times out or fails ends its connection.
// The sink is called on the workers, one call at a time, in the order the bytes reached the
// port, and must not wait for another thread: so a port write never waits for the thread that
// shows the bytes.
// Order: the bytes of one connection reach the port in order, and connections take their turn
// in the order they were accepted: a chunk waits while an earlier connection of its session is
// open and holds bytes (read, or waiting in its socket) or the device sent on it within
// kReturnGiveWay; an earlier connection silent that long gives way. The silence counts from
// the arrival of the last bytes, as the system measures it, not from their delivery: so open
// connections whose bytes came long ago, as in a flood, do not take turns kReturnGiveWay apart.
// Bounds: at most kMaxReturnConnections are served by workers at once. Beyond that, a
// connection that is truly idle (nothing received and not delivered, nothing waiting in its
// socket, and, when it has sent nothing yet, silent for a second) is ended to make room, the one
// idle the longest first; a connection that holds bytes is never ended for room, and one with
// bytes waits for a worker. Open connections are bounded by connectionRoom(), from the
// process's descriptor limit; at that bound the truly idle connection silent the longest is
// ended, and while none is, new connections wait in the system's queue.
// Destroy it before the serial port, and close the port first so that no worker waits out a
// port write time-out.
class ReturnChannel {
public:
    explicit ReturnChannel(LocalPort& port);
    // Stops the listener, ends every connection and joins every thread.
    ~ReturnChannel();
    ReturnChannel(const ReturnChannel&) = delete;
    ReturnChannel& operator=(const ReturnChannel&) = delete;

    // Takes its connections from `shared` (a process's one listener, which someone else opens
    // and closes) in place of a listener of its own. Call it before start().
    void useListener(std::shared_ptr<ReturnListener> shared);

    // "" listens on all local addresses; a different address stops a running listener.
    void setLocalAddress(const std::string& dottedOrEmpty);
    // A different port stops a running listener; 0 lets the system choose (see boundPort()).
    void setLocalPort(std::uint16_t port);
    // Only connections from this address are served; with none set, every connection is closed.
    void setAllowedPeer(std::optional<Ipv4Address> peer);

    // Binds, listens and starts the accept thread (with a shared listener: takes the allowed
    // peer's connections from it); true at once when already listening, false (with
    // errorString() and errorCode()) when the address and port cannot be bound, or another
    // channel of the shared listener takes that peer's connections.
    bool start();
    // Closes the listening socket and joins the accept thread (with a shared listener: takes no
    // more connections from it); accepted connections go on being served until they end.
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
    // is dropped (and told as not written, "the session ended"). Connections accepted later
    // belong to the new session, and counts() start again from zero. Call it while the port
    // is closed: it waits for a port write of an earlier session that is in progress.
    void beginSession();

    // Ends every open connection: shuts down those served so that their workers' receives, or
    // their waits for their turn, return, then joins every worker and the watcher. A worker in a
    // port write finishes that write first. What a connection still held is told as not
    // written ("Keldora closed the connection").
    void endConnections();
    // Open connections: served by a worker, or waiting for their first bytes.
    std::size_t connectionCount() const;
    // Connections served by a worker.
    std::size_t servedCount() const;
    // The most connections kept open at once: what the descriptor limit leaves after a reserve
    // for the rest of the program.
    static std::size_t connectionRoom();
    // This channel's share of that room, with `sharers` channels on one listener.
    void setRoomSharers(std::size_t sharers);
    std::size_t roomShare() const;

    // For the listener: serves the accepted `socket` from `peer`. At the bound it waits for
    // room, until releaseWaitingAccept() is called after `generation` was read.
    void take(TcpSocket socket, Ipv4Address peer, std::uint64_t generation);
    std::uint64_t releaseGeneration() const { return releases_.load(); }
    // A take() waiting for room returns without the connection.
    void releaseWaitingAccept();

    // Bytes of the current session so far; safe from any thread.
    ReturnCounts counts() const;

    // Where the bytes go that the port took (all of a chunk when no port is open): called on a
    // worker, one call at a time, in the order of the port. Set it while no connection is served.
    using Sink = std::function<void(std::span<const std::uint8_t> bytes)>;
    void setSink(Sink sink);
    // Called from the accept thread with the address of each connection that is closed at
    // once because it does not come from the allowed peer; it must not wait.
    void setRefusedNotify(std::function<void(Ipv4Address peer)> refused);
    // Called when a connection ends with bytes that the port did not take (on its worker, or on
    // the thread that ends a connection that had no worker yet): the
    // device's address, how many, and why in a few words ("the port took nothing for 26 s",
    // "the port failed", "the session ended", ...). It must not wait, nor call into the channel
    // other than counts(). Set it while no connection is open.
    using UndeliveredNotify =
        std::function<void(Ipv4Address peer, std::uint64_t bytes, std::string reason)>;
    void setUndeliveredNotify(UndeliveredNotify undelivered);
    // From its return on, the sink is never called again; a call in progress has returned.
    void fence();

private:
    struct Connection;

    // Starts the watcher unless it runs; false when it cannot be started.
    bool startWatcher();
    // The watcher: waits on the connections that have sent nothing yet and gives a worker to
    // each that has bytes.
    void watch();
    // Closes the waiting connections that are to end or that the device closed, and starts
    // workers for those with bytes; true when one still waits for a worker.
    // Called with connectionsMutex_ held.
    bool serveReadable();
    // Ends a connection that has no worker; bytes that reached it meanwhile are read in and
    // told as not written. Called with connectionsMutex_ held.
    void endWaiting(Connection& connection);
    // Whether another worker may start. Called with connectionsMutex_ held.
    bool workerFree() const;
    // Ends the truly idle connection that has been idle the longest (among the waiting ones
    // too when `waiting`); false when none is. Called with connectionsMutex_ held.
    bool evictLongestIdle(bool waiting);
    // The connection handler: runs on the connection's worker until the connection ends.
    void TcpSerAccept(Connection& connection);
    // Waits until no earlier connection holds this one back; false when it is to end.
    bool waitForTurn(const Connection& connection);
    // How long until the earlier connections may have given way; none when none holds
    // `connection` back. Called with connectionsMutex_ held.
    std::optional<std::chrono::steady_clock::duration>
    untilTurn(const Connection& connection) const;
    // Writes one received chunk to the port and hands what the port took to the sink; false,
    // with `reason`, when the connection must end (its session is over, or the write timed out
    // or failed).
    bool deliver(Connection& connection, std::span<const std::uint8_t> chunk, std::string& reason);
    // Reads in what the system already holds for a connection that ends, so it is counted.
    void drain(Connection& connection, std::span<std::uint8_t> buffer);
    // Why Keldora ends a connection: a new session, or endConnections().
    static std::string endReasonOf(const Connection& connection);
    void tellUndelivered(const Connection& connection, std::uint64_t bytes,
                         const std::string& reason);
    // Adds to a counter of the current session, when `connection` belongs to it.
    void count(const Connection& connection, std::atomic<std::uint64_t>& counter,
               std::uint64_t bytes);
    // Tells the turns and the watcher that a connection released bytes or ended.
    void tellReleased();
    void reapFinished();
    // The listener the connections come from. Called with controlMutex_ held.
    const ReturnListener& listener() const;

    LocalPort& port_;

    mutable std::mutex connectionsMutex_;
    std::condition_variable connectionEnded_;
    // Workers waiting for their turn.
    std::condition_variable turn_;
    // In the order they were accepted.
    std::list<Connection> connections_;
    std::uint64_t accepted_ = 0;
    // Workers of ended connections that reapFinished() is joining.
    std::size_t joining_ = 0;
    std::optional<Ipv4Address> allowedPeer_;
    bool watcherStopping_ = false;
    // A waiting connection with bytes wants a worker: workers tell the watcher as they release.
    std::atomic<bool> workerWanted_{false};
    WakeSocket wake_;

    // Guards the watcher thread; taken before connectionsMutex_.
    std::mutex watcherMutex_;
    std::thread watcher_;

    // One delivery at a time writes to the port and calls the sink, so that the sink sees the
    // bytes in the port's order. Taken before sessionMutex_ and sinkMutex_.
    std::mutex deliveryMutex_;

    // A worker writes and hands over a chunk only while its connection's session is the current
    // one; beginSession() waits for the deliveries of earlier sessions still in progress.
    // Taken before connectionsMutex_ where they nest.
    std::mutex sessionMutex_;
    std::condition_variable deliveryEnded_;
    std::uint64_t session_ = 0;
    std::atomic<std::uint64_t> currentSession_{0}; // session_, for the counters
    int delivering_ = 0;                           // deliveries of the current session in progress
    int lateDeliveries_ = 0;                       // deliveries of earlier sessions in progress

    std::mutex sinkMutex_;
    Sink sink_;
    bool fenced_ = false;
    std::function<void(Ipv4Address)> refused_; // set before the listener starts

    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> notWritten_{0};
    std::mutex undeliveredMutex_;
    UndeliveredNotify undelivered_;

    std::atomic<std::uint64_t> releases_{0};
    std::atomic<std::size_t> sharers_{1};

    // Guards the listener and its settings; the accept thread never takes it, so stop() may
    // join that thread while holding it.
    mutable std::mutex controlMutex_;
    std::string localAddress_;
    std::uint16_t localPort_ = kListenPort;
    std::string attachError_;
    std::unique_ptr<ReturnListener> own_;
    std::shared_ptr<ReturnListener> shared_;
};

} // namespace keldora
