#include "device/ReturnChannel.h"

#include <array>
#include <atomic>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sys/socket.h>

#include "platform/SerialPort.h"
#include "platform/Socket.h"

namespace keldora {

struct ReturnChannel::Connection {
    // Guarded by connectionsMutex_; the worker closes it as its last step.
    UniqueFd socket;
    bool finished = false;
    // Set by endConnections(): a socket shut down with bytes still buffered goes on
    // delivering them, so the worker also stops at its next turn.
    std::atomic<bool> ending{false};
    std::thread worker;

    ~Connection() {
        if (worker.joinable())
            worker.join();
    }
};

ReturnChannel::ReturnChannel(SerialPort& port)
    : port_(port),
      listener_([this](UniqueFd socket, in_addr peer) { accept(std::move(socket), peer); }) {}

ReturnChannel::~ReturnChannel() {
    stop();
    endConnections();
}

void ReturnChannel::setLocalAddress(const std::string& dottedOrEmpty) {
    std::lock_guard lock(controlMutex_);
    if (dottedOrEmpty == localAddress_)
        return;
    listener_.close();
    localAddress_ = dottedOrEmpty;
}

void ReturnChannel::setLocalPort(std::uint16_t port) {
    std::lock_guard lock(controlMutex_);
    if (port == localPort_)
        return;
    listener_.close();
    localPort_ = port;
}

void ReturnChannel::setAllowedPeer(std::optional<in_addr> peer) {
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
        listener_.close();
    }
    reapFinished();
}

bool ReturnChannel::isListening() const {
    std::lock_guard lock(controlMutex_);
    return listener_.isListening();
}

std::uint16_t ReturnChannel::boundPort() const {
    std::lock_guard lock(controlMutex_);
    return listener_.port();
}

std::string ReturnChannel::errorString() const {
    std::lock_guard lock(controlMutex_);
    return listener_.errorString();
}

void ReturnChannel::endConnections() {
    // Joined when this list goes out of scope, after the lock has been released.
    std::list<Connection> ended;
    {
        std::lock_guard lock(connectionsMutex_);
        for (Connection& connection : connections_) {
            connection.ending = true;
            if (connection.socket)
                ::shutdown(connection.socket.get(), SHUT_RDWR);
        }
        ended.splice(ended.end(), connections_);
    }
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

void ReturnChannel::accept(UniqueFd socket, in_addr peer) {
    reapFinished();
    std::lock_guard lock(connectionsMutex_);
    if (!allowedPeer_ || allowedPeer_->s_addr != peer.s_addr)
        return;
    Connection& connection = connections_.emplace_back();
    connection.socket = std::move(socket);
    try {
        connection.worker =
            std::thread(&ReturnChannel::TcpSerAccept, this, std::ref(connection), connection.socket.get());
    } catch (const std::system_error&) {
        connections_.pop_back();
    }
}

void ReturnChannel::TcpSerAccept(Connection& connection, int socket) {
    // Named so that debuggers, and tests, can tell the workers apart.
    ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
    std::array<std::uint8_t, kReturnChunkSize> buffer{};
    while (!connection.ending) {
        const ssize_t received =
            retryOnEintr([&] { return ::recv(socket, buffer.data(), buffer.size(), 0); });
        if (received <= 0)
            break;
        const std::span<const std::uint8_t> chunk(buffer.data(),
                                                  static_cast<std::size_t>(received));
        // A chunk whose write failed is not shown, and the connection ends with it.
        if (port_.isOpen() && port_.write(chunk) == WriteResult::Failed)
            break;
        queue(connection, chunk);
    }
    std::lock_guard lock(connectionsMutex_);
    ::shutdown(socket, SHUT_RDWR);
    connection.socket.reset();
    connection.finished = true;
}

void ReturnChannel::queue(const Connection& connection, std::span<const std::uint8_t> chunk) {
    std::function<void()> notify;
    {
        std::unique_lock lock(queueMutex_);
        // Never waited for in a port write: closing the port waits for those.
        queueRoom_.wait(lock, [&] {
            return fenced_ || connection.ending ||
                   pending_.size() + chunk.size() <= kReturnQueueCapacity;
        });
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
