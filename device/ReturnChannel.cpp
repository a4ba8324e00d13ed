#include "device/ReturnChannel.h"

#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/SerialPort.h"
#include "platform/TcpSocket.h"

namespace keldora {

namespace {

using Clock = std::chrono::steady_clock;

Clock::rep now() {
    return Clock::now().time_since_epoch().count();
}

} // namespace

struct ReturnChannel::Connection {
    // Guarded by connectionsMutex_; the worker closes it as its last step.
    TcpSocket socket;
    std::uint64_t session = 0;
    bool finished = false;
    // Set when the connection is to end (evicted, an earlier session, endConnections()): a
    // socket shut down with bytes still buffered goes on delivering them, so the worker also
    // stops at its next turn.
    std::atomic<bool> ending{false};
    // When it was accepted or last received something.
    std::atomic<Clock::rep> lastActive{now()};
    std::thread worker;

    ~Connection() {
        if (worker.joinable())
            worker.join();
    }
};

ReturnChannel::ReturnChannel(SerialPort& port)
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
        std::lock_guard lock(queueMutex_);
        pending_.clear();
        chunkEnds_.clear();
        queueRoom_.notify_all();
    }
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
    std::lock_guard lock(queueMutex_);
    queueRoom_.notify_all();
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

void ReturnChannel::setNotify(std::function<void()> notify) {
    std::lock_guard lock(queueMutex_);
    notify_ = std::move(notify);
}

std::vector<std::uint8_t> ReturnChannel::takeReceived() {
    std::lock_guard lock(queueMutex_);
    chunkEnds_.clear();
    queueRoom_.notify_all();
    return std::exchange(pending_, {});
}

std::size_t ReturnChannel::queuedBytes() const {
    std::lock_guard lock(queueMutex_);
    return pending_.size();
}

std::vector<std::vector<std::uint8_t>> ReturnChannel::takeReceivedChunks() {
    std::lock_guard lock(queueMutex_);
    std::vector<std::vector<std::uint8_t>> chunks;
    chunks.reserve(chunkEnds_.size());
    std::size_t begin = 0;
    for (const std::size_t end : chunkEnds_) {
        chunks.emplace_back(pending_.begin() + static_cast<std::ptrdiff_t>(begin),
                            pending_.begin() + static_cast<std::ptrdiff_t>(end));
        begin = end;
    }
    pending_.clear();
    chunkEnds_.clear();
    queueRoom_.notify_all();
    return chunks;
}

void ReturnChannel::fence() {
    std::unique_lock lock(queueMutex_);
    fenced_ = true;
    queueRoom_.notify_all();
    notifyReturned_.wait(lock, [this] { return notifying_ == 0; });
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
                ++(connection.ending ? leaving : served);
        }
    };
    // Connections being ended still hold a thread and a descriptor until their worker notices;
    // while as many as the cap are, this one (and the rest of a flood, in the system's queue)
    // waits. Turning it away would lose what a device sends at the tail of a flood.
    connectionEnded_.wait(lock, [&] {
        count();
        return listenerClosing_ || leaving < kMaxReturnConnections;
    });
    if (listenerClosing_)
        return;
    if (served >= kMaxReturnConnections)
        evictLongestIdle();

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
    for (Connection& connection : connections_) {
        if (connection.finished || connection.ending)
            continue;
        if (!longestIdle || connection.lastActive.load() < longestIdle->lastActive.load())
            longestIdle = &connection;
    }
    if (!longestIdle)
        return false;
    longestIdle->ending = true;
    if (longestIdle->socket)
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
        connection.lastActive = now();
        if (!deliver(connection, std::span(buffer.data(), received.bytes)))
            break;
    }
    std::lock_guard lock(connectionsMutex_);
    socket.shutdown();
    socket.close();
    connection.finished = true;
    connectionEnded_.notify_all();
}

bool ReturnChannel::deliver(const Connection& connection, std::span<const std::uint8_t> chunk) {
    waitForRoom(connection, chunk.size());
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
        --(current ? delivering_ : lateDeliveries_);
        // Only what reached the port is shown.
        if (current && taken > 0)
            queue(chunk.first(taken));
    }
    deliveryEnded_.notify_all();
    return current && (result == WriteResult::Written || result == WriteResult::Skipped);
}

void ReturnChannel::waitForRoom(const Connection& connection, std::size_t size) {
    std::unique_lock lock(queueMutex_);
    queueRoom_.wait(lock, [&] {
        return fenced_ || connection.ending || pending_.size() + size <= kReturnQueueCapacity;
    });
}

void ReturnChannel::queue(std::span<const std::uint8_t> chunk) {
    std::function<void()> notify;
    {
        std::lock_guard lock(queueMutex_);
        if (fenced_)
            return;
        const bool wasEmpty = pending_.empty();
        pending_.insert(pending_.end(), chunk.begin(), chunk.end());
        chunkEnds_.push_back(pending_.size());
        if (!wasEmpty || !notify_)
            return;
        notify = notify_;
        ++notifying_;
    }
    notify();
    std::lock_guard lock(queueMutex_);
    --notifying_;
    notifyReturned_.notify_all();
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
