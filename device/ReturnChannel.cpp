#include "device/ReturnChannel.h"

#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/LocalPort.h"
#include "platform/TcpSocket.h"

namespace keldora {

namespace {

using Clock = std::chrono::steady_clock;

// How often an accept that waits for an idle connection looks again, for connections whose
// sockets had bytes waiting or that have not been silent for long enough.
constexpr std::chrono::milliseconds kIdleRecheck{50};
// A connection that has not sent anything yet counts as idle only once it has been open this
// long: a device sends its burst right after it connects, and a connection ended in between
// would lose it.
constexpr std::chrono::milliseconds kFirstBytesWait{1000};

Clock::rep now() {
    return Clock::now().time_since_epoch().count();
}

} // namespace

struct ReturnChannel::Connection {
    // Guarded by connectionsMutex_; the worker closes it as its last step.
    TcpSocket socket;
    std::uint64_t session = 0;
    bool finished = false;
    // Set when the connection is to end (an earlier session, endConnections()): a socket shut
    // down with bytes still buffered goes on delivering them, so the worker also stops at its
    // next turn.
    std::atomic<bool> ending{false};
    // Ended to make room: its socket is shut down, and the worker still delivers what the
    // socket gives until it is closed. Guarded by connectionsMutex_.
    bool evicted = false;
    // From a receive that returned bytes until they are delivered.
    std::atomic<bool> holding{false};
    // It has received bytes.
    std::atomic<bool> spoke{false};
    // When it was accepted or last received something.
    std::atomic<Clock::rep> lastActive{now()};
    std::thread worker;

    ~Connection() {
        if (worker.joinable())
            worker.join();
    }
};

ReturnChannel::ReturnChannel(LocalPort& port)
    : port_(port),
      listener_([this](TcpSocket socket, Ipv4Address peer) { accept(std::move(socket), peer); }) {}

ReturnChannel::~ReturnChannel() {
    stop();
    endConnections();
}

void ReturnChannel::setLocalAddress(const std::string& dottedOrEmpty) {
    std::lock_guard lock(controlMutex_);
    if (dottedOrEmpty == localAddress_)
        return;
    closeListener();
    localAddress_ = dottedOrEmpty;
}

void ReturnChannel::setLocalPort(std::uint16_t port) {
    std::lock_guard lock(controlMutex_);
    if (port == localPort_)
        return;
    closeListener();
    localPort_ = port;
}

void ReturnChannel::setAllowedPeer(std::optional<Ipv4Address> peer) {
    std::lock_guard lock(connectionsMutex_);
    allowedPeer_ = peer;
}

bool ReturnChannel::start() {
    reapFinished();
    std::lock_guard lock(controlMutex_);
    return listener_.listen(localAddress_, localPort_);
}

void ReturnChannel::stop() {
    {
        std::lock_guard lock(controlMutex_);
        closeListener();
    }
    reapFinished();
}

void ReturnChannel::closeListener() {
    {
        std::lock_guard lock(connectionsMutex_);
        listenerClosing_ = true;
    }
    connectionEnded_.notify_all();
    listener_.close();
    std::lock_guard lock(connectionsMutex_);
    listenerClosing_ = false;
}

bool ReturnChannel::isListening() const {
    std::lock_guard lock(controlMutex_);
    return listener_.isListening();
}

std::uint16_t ReturnChannel::boundPort() const {
    std::lock_guard lock(controlMutex_);
    return listener_.port();
}

std::string ReturnChannel::localAddress() const {
    std::lock_guard lock(controlMutex_);
    return localAddress_;
}

std::string ReturnChannel::errorString() const {
    std::lock_guard lock(controlMutex_);
    return listener_.errorString();
}

std::error_code ReturnChannel::errorCode() const {
    std::lock_guard lock(controlMutex_);
    return listener_.errorCode();
}

void ReturnChannel::beginSession() {
    std::unique_lock session(sessionMutex_);
    ++session_;
    lateDeliveries_ += std::exchange(delivering_, 0);
    {
        std::lock_guard lock(connectionsMutex_);
        for (Connection& connection : connections_) {
            connection.ending = true;
            if (connection.socket)
                connection.socket.shutdown();
        }
    }
    // A write that began before the switch must not reach the port once the caller reopens it.
    deliveryEnded_.wait(session, [this] { return lateDeliveries_ == 0; });
}

void ReturnChannel::endConnections() {
    // Joined when this list goes out of scope, after the lock has been released.
    std::list<Connection> ended;
    {
        std::lock_guard lock(connectionsMutex_);
        for (Connection& connection : connections_) {
            connection.ending = true;
            if (connection.socket)
                connection.socket.shutdown();
        }
        ended.splice(ended.end(), connections_);
    }
    connectionEnded_.notify_all();
}

std::size_t ReturnChannel::connectionCount() const {
    std::lock_guard lock(connectionsMutex_);
    std::size_t count = 0;
    for (const Connection& connection : connections_) {
        if (!connection.finished)
            ++count;
    }
    return count;
}

void ReturnChannel::setRefusedNotify(std::function<void(Ipv4Address peer)> refused) {
    std::lock_guard lock(controlMutex_);
    refused_ = std::move(refused);
}

void ReturnChannel::setSink(Sink sink) {
    std::lock_guard lock(sinkMutex_);
    sink_ = std::move(sink);
}

void ReturnChannel::fence() {
    std::lock_guard lock(sinkMutex_);
    fenced_ = true;
}

void ReturnChannel::accept(TcpSocket socket, Ipv4Address peer) {
    reapFinished();
    std::uint64_t session = 0;
    {
        std::lock_guard lock(sessionMutex_);
        session = session_;
    }
    // A refused connection is closed when `socket` goes out of scope.
    std::unique_lock lock(connectionsMutex_);
    if (!allowedPeer_ || *allowedPeer_ != peer) {
        lock.unlock();
        if (refused_)
            refused_(peer);
        return;
    }
    std::size_t served = 0;
    std::size_t leaving = 0;
    const auto count = [&] {
        served = 0;
        leaving = 0;
        for (const Connection& connection : connections_) {
            if (!connection.finished)
                ++(connection.ending || connection.evicted ? leaving : served);
        }
    };
    // Connections being ended still hold a thread and a descriptor until their worker notices;
    // while as many as the cap are, or while every served one holds bytes, this one (and the
    // rest of a flood, in the system's queue) waits. Turning it away, or ending a connection
    // that holds bytes, would lose what the device sent.
    while (!listenerClosing_) {
        count();
        if (leaving < kMaxReturnConnections &&
            (served < kMaxReturnConnections || evictLongestIdle()))
            break;
        // A connection that holds bytes tells when it has delivered them; one whose socket
        // has bytes waiting is looked at again soon.
        connectionEnded_.wait_for(lock, kIdleRecheck);
    }
    if (listenerClosing_)
        return;

    // A device that vanishes without a close frees its connection (see kNoAnswerLimit).
    socket.setKeepAlive();
    Connection& connection = connections_.emplace_back();
    connection.socket = std::move(socket);
    connection.session = session;
    try {
        connection.worker = std::thread(&ReturnChannel::TcpSerAccept, this, std::ref(connection));
    } catch (const std::system_error&) {
        connections_.pop_back();
    }
}

bool ReturnChannel::evictLongestIdle() {
    Connection* longestIdle = nullptr;
    const Clock::rep openedBefore =
        now() - std::chrono::duration_cast<Clock::duration>(kFirstBytesWait).count();
    for (Connection& connection : connections_) {
        if (connection.finished || connection.ending || connection.evicted || connection.holding ||
            !connection.socket ||
            (!connection.spoke && connection.lastActive.load() > openedBefore) ||
            connection.socket.bytesAvailable() > 0)
            continue;
        if (!longestIdle || connection.lastActive.load() < longestIdle->lastActive.load())
            longestIdle = &connection;
    }
    if (!longestIdle)
        return false;
    // Bytes that arrive after the look go on being delivered until the device sees the close.
    longestIdle->evicted = true;
    longestIdle->socket.shutdown();
    return true;
}

void ReturnChannel::TcpSerAccept(Connection& connection) {
    // Named so that debuggers, and tests, can tell the workers apart.
    nameThisThread(kWorkerThreadName);
    // Only this worker changes the socket, as its last step below: reading it needs no lock.
    TcpSocket& socket = connection.socket;
    std::array<std::uint8_t, kReturnChunkSize> buffer{};
    while (!connection.ending) {
        const Transfer received = socket.receive(buffer);
        if (received.status != Transfer::Status::Moved)
            break;
        connection.holding = true;
        connection.spoke = true;
        connection.lastActive = now();
        const bool more = deliver(connection, std::span(buffer.data(), received.bytes));
        connection.lastActive = now();
        connection.holding = false;
        // An accept that waits for room looks again.
        connectionEnded_.notify_all();
        if (!more)
            break;
    }
    std::lock_guard lock(connectionsMutex_);
    socket.shutdown();
    socket.close();
    connection.finished = true;
    connectionEnded_.notify_all();
}

bool ReturnChannel::deliver(const Connection& connection, std::span<const std::uint8_t> chunk) {
    std::lock_guard delivery(deliveryMutex_);
    {
        std::lock_guard lock(sessionMutex_);
        if (connection.session != session_)
            return false;
        ++delivering_;
    }
    // A port that is closed, or closing, takes nothing: the chunk is shown all the same.
    std::size_t taken = chunk.size();
    WriteResult result = WriteResult::Skipped;
    if (port_.isOpen())
        result = port_.write(chunk, &taken);
    if (result == WriteResult::Skipped)
        taken = chunk.size();

    bool current = false;
    {
        std::lock_guard lock(sessionMutex_);
        current = connection.session == session_;
        // Only what reached the port is shown, and only while its session is the current one.
        if (current && taken > 0) {
            std::lock_guard sinkLock(sinkMutex_);
            if (!fenced_ && sink_)
                sink_(chunk.first(taken));
        }
        --(current ? delivering_ : lateDeliveries_);
    }
    deliveryEnded_.notify_all();
    return current && (result == WriteResult::Written || result == WriteResult::Skipped);
}

void ReturnChannel::reapFinished() {
    // Joined when this list goes out of scope, after the lock has been released.
    std::list<Connection> finished;
    std::lock_guard lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        const auto next = std::next(it);
        if (it->finished)
            finished.splice(finished.end(), connections_, it);
        it = next;
    }
}

} // namespace keldora
