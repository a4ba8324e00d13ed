#include "device/ReturnChannel.h"
#include "device/ReturnListener.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/LocalPort.h"
#include "platform/TcpSocket.h"

namespace keldora {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for an idle connection or for a worker looks again, for connections whose
// sockets had bytes waiting or that have not been silent for long enough.
constexpr std::chrono::milliseconds kIdleRecheck{50};
// A connection that has not sent anything yet counts as idle only once it has been silent this
// long: a device sends its burst right after it connects, and the system answers bytes that
// reach a connection closed in between with a reset, so the burst would be lost.
constexpr std::chrono::milliseconds kFirstBytesWait{1000};
// How often a chunk that waits behind bytes an earlier connection holds looks again, should a
// release not be told.
constexpr std::chrono::milliseconds kHeldRecheck{1000};
// Descriptors kept free for the rest of the program (the window, the serial port, the commands,
// the settings and the views' files): a quarter of the limit, and never fewer than this.
constexpr std::size_t kDescriptorReserve = 128;
// The most connections kept open where the system sets no descriptor limit, and in any case.
constexpr std::size_t kMostOpenConnections = 4096;

constexpr char kSessionEnded[] = "the session ended";
constexpr char kClosedByUs[] = "Keldora closed the connection";

Clock::rep now() {
    return Clock::now().time_since_epoch().count();
}

std::string durationText(Clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms < 1000)
        return std::to_string(ms) + " ms";
    return std::to_string((ms + 500) / 1000) + " s";
}

// Why Keldora ends a connection.
enum class EndCause : int { None, Session, Closed };

} // namespace

struct ReturnChannel::Connection {
    // Guarded by connectionsMutex_. Closed by the watcher (or endConnections()) while the
    // connection waits for its first bytes, by its worker as its last step once served.
    TcpSocket socket;
    Ipv4Address peer;
    std::uint64_t session = 0;
    // Its place in the order of acceptance.
    std::uint64_t order = 0;
    // Guarded by connectionsMutex_: it has a worker; it waits for one, with bytes (or a close)
    // seen by the watcher; it has ended.
    bool served = false;
    bool readable = false;
    bool finished = false;
    // Set when the connection is to end (an earlier session, endConnections()): a socket shut
    // down with bytes still buffered goes on delivering them, so the worker also stops at its
    // next turn.
    std::atomic<bool> ending{false};
    std::atomic<EndCause> endCause{EndCause::None};
    // Ended to make room: a served one has its socket shut down, and the worker still delivers
    // what the socket gives until it is closed; a waiting one is closed by the watcher.
    // Guarded by connectionsMutex_.
    bool evicted = false;
    // From a receive that returned bytes until they are delivered.
    std::atomic<bool> holding{false};
    // It has received bytes.
    std::atomic<bool> spoke{false};
    // When it was accepted or last received or delivered something: how long it has been
    // silent where the system does not say.
    std::atomic<Clock::rep> lastActive{now()};
    // Its worker's own counts.
    std::uint64_t received = 0;
    std::uint64_t delivered = 0;
    std::thread worker;

    ~Connection() {
        if (worker.joinable())
            worker.join();
    }

    // How long the device has sent nothing on it. Called with connectionsMutex_ held.
    Clock::duration silence() const {
        if (socket) {
            if (const auto measured = socket.silentFor())
                return *measured;
        }
        return Clock::now() - Clock::time_point(Clock::duration(lastActive.load()));
    }
    bool leaving() const { return ending || evicted; }
};

ReturnChannel::ReturnChannel(LocalPort& port)
    : port_(port), own_(std::make_unique<ReturnListener>()) {
    // Without it the watcher looks again every kIdleRecheck instead of being woken.
    wake_.open();
}

ReturnChannel::~ReturnChannel() {
    stop();
    endConnections();
}

void ReturnChannel::useListener(std::shared_ptr<ReturnListener> shared) {
    std::lock_guard lock(controlMutex_);
    shared_ = std::move(shared);
}

void ReturnChannel::setLocalAddress(const std::string& dottedOrEmpty) {
    std::lock_guard lock(controlMutex_);
    if (dottedOrEmpty == localAddress_)
        return;
    own_->close();
    localAddress_ = dottedOrEmpty;
}

void ReturnChannel::setLocalPort(std::uint16_t port) {
    std::lock_guard lock(controlMutex_);
    if (port == localPort_)
        return;
    own_->close();
    localPort_ = port;
}

void ReturnChannel::setAllowedPeer(std::optional<Ipv4Address> peer) {
    {
        std::lock_guard lock(connectionsMutex_);
        allowedPeer_ = peer;
    }
    // Where a listener hands this channel its connections already, it hands those of the new
    // address from now on.
    std::lock_guard lock(controlMutex_);
    ReturnListener& listener = shared_ ? *shared_ : *own_;
    if (peer && listener.isListening())
        listener.attach(*this, *peer);
}

bool ReturnChannel::start() {
    reapFinished();
    std::lock_guard lock(controlMutex_);
    attachError_.clear();
    if (!shared_) {
        own_->setRefusedNotify(refused_);
        if (!own_->listen(localAddress_, localPort_))
            return false;
    }
    ReturnListener& listener = shared_ ? *shared_ : *own_;
    std::optional<Ipv4Address> peer;
    {
        std::lock_guard connections(connectionsMutex_);
        peer = allowedPeer_;
    }
    if (peer && !listener.attach(*this, *peer)) {
        attachError_ = "another bridge takes the connections of " + peer->toText();
        return false;
    }
    return true;
}

void ReturnChannel::stop() {
    {
        std::lock_guard lock(controlMutex_);
        if (shared_)
            shared_->detach(*this);
        else
            own_->close();
    }
    reapFinished();
}

void ReturnChannel::releaseWaitingAccept() {
    {
        std::lock_guard lock(connectionsMutex_);
        ++releases_;
    }
    connectionEnded_.notify_all();
}

const ReturnListener& ReturnChannel::listener() const {
    return shared_ ? *shared_ : *own_;
}

bool ReturnChannel::isListening() const {
    std::lock_guard lock(controlMutex_);
    return attachError_.empty() && listener().isListening();
}

std::uint16_t ReturnChannel::boundPort() const {
    std::lock_guard lock(controlMutex_);
    return listener().port();
}

std::string ReturnChannel::localAddress() const {
    std::lock_guard lock(controlMutex_);
    return shared_ ? shared_->address() : localAddress_;
}

std::string ReturnChannel::errorString() const {
    std::lock_guard lock(controlMutex_);
    return attachError_.empty() ? listener().errorString() : attachError_;
}

std::error_code ReturnChannel::errorCode() const {
    std::lock_guard lock(controlMutex_);
    return attachError_.empty() ? listener().errorCode()
                                : std::make_error_code(std::errc::address_in_use);
}

void ReturnChannel::beginSession() {
    std::unique_lock session(sessionMutex_);
    ++session_;
    currentSession_ = session_;
    received_ = 0;
    delivered_ = 0;
    notWritten_ = 0;
    lateDeliveries_ += std::exchange(delivering_, 0);
    {
        std::lock_guard lock(connectionsMutex_);
        for (Connection& connection : connections_) {
            connection.endCause = EndCause::Session;
            connection.ending = true;
            // The watcher closes those that wait for their first bytes.
            if (connection.served && connection.socket)
                connection.socket.shutdown();
        }
    }
    wake_.set();
    turn_.notify_all();
    // A write that began before the switch must not reach the port once the caller reopens it.
    deliveryEnded_.wait(session, [this] { return lateDeliveries_ == 0; });
}

void ReturnChannel::endConnections() {
    std::size_t joining = 0;
    {
        // Joined when this list goes out of scope, after the locks have been released.
        std::list<Connection> ended;
        std::lock_guard watcher(watcherMutex_);
        {
            std::lock_guard lock(connectionsMutex_);
            watcherStopping_ = true;
        }
        wake_.set();
        connectionEnded_.notify_all();
        if (watcher_.joinable())
            watcher_.join();
        std::lock_guard lock(connectionsMutex_);
        watcherStopping_ = false;
        for (Connection& connection : connections_) {
            if (connection.endCause == EndCause::None)
                connection.endCause = EndCause::Closed;
            connection.ending = true;
            if (!connection.served && !connection.finished)
                endWaiting(connection);
            else if (connection.socket)
                connection.socket.shutdown();
            joining += connection.worker.joinable() ? 1 : 0;
        }
        joining_ += joining;
        ended.splice(ended.end(), connections_);
        turn_.notify_all();
    }
    std::lock_guard lock(connectionsMutex_);
    joining_ -= joining;
    connectionEnded_.notify_all();
}

std::size_t ReturnChannel::connectionCount() const {
    std::lock_guard lock(connectionsMutex_);
    return static_cast<std::size_t>(std::ranges::count_if(
        connections_, [](const Connection& connection) { return !connection.finished; }));
}

std::size_t ReturnChannel::servedCount() const {
    std::lock_guard lock(connectionsMutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(connections_, [](const Connection& connection) {
            return connection.served && !connection.finished;
        }));
}

void ReturnChannel::setRoomSharers(std::size_t sharers) {
    sharers_ = std::max<std::size_t>(1, sharers);
}

std::size_t ReturnChannel::roomShare() const {
    // A channel of many keeps enough for a device that opens its next connections while the
    // last ones drain.
    return std::max(std::min(kMaxReturnConnections, connectionRoom()),
                    connectionRoom() / sharers_.load());
}

std::size_t ReturnChannel::connectionRoom() {
    const std::optional<std::size_t> limit = descriptorLimit();
    if (!limit)
        return kMostOpenConnections;
    const std::size_t reserve = std::max(kDescriptorReserve, *limit / 4);
    const std::size_t room = *limit > 2 * reserve ? *limit - reserve : *limit / 2;
    return std::clamp<std::size_t>(room, 1, kMostOpenConnections);
}

ReturnCounts ReturnChannel::counts() const {
    return {received_.load(), delivered_.load(), notWritten_.load()};
}

void ReturnChannel::setRefusedNotify(std::function<void(Ipv4Address peer)> refused) {
    std::lock_guard lock(controlMutex_);
    refused_ = std::move(refused);
}

void ReturnChannel::setUndeliveredNotify(UndeliveredNotify undelivered) {
    std::lock_guard lock(undeliveredMutex_);
    undelivered_ = std::move(undelivered);
}

void ReturnChannel::setSink(Sink sink) {
    std::lock_guard lock(sinkMutex_);
    sink_ = std::move(sink);
}

void ReturnChannel::fence() {
    std::lock_guard lock(sinkMutex_);
    fenced_ = true;
}

void ReturnChannel::take(TcpSocket socket, Ipv4Address peer, std::uint64_t generation) {
    reapFinished();
    std::uint64_t session = 0;
    {
        std::lock_guard lock(sessionMutex_);
        session = session_;
    }
    {
        // A refused connection is closed when `socket` goes out of scope.
        std::unique_lock lock(connectionsMutex_);
        if (!allowedPeer_ || *allowedPeer_ != peer) {
            lock.unlock();
            if (refused_)
                refused_(peer);
            return;
        }
        // At the bound, the connection silent the longest that holds nothing makes room; while
        // none does, this one (and the rest of a flood, in the system's queue) waits. Turning it
        // away, or ending a connection that holds bytes, would lose what the device sent.
        while (releases_ == generation) {
            std::size_t open = 0;
            std::size_t leaving = 0;
            for (const Connection& connection : connections_) {
                if (!connection.finished) {
                    ++open;
                    leaving += connection.leaving() ? 1 : 0;
                }
            }
            const std::size_t room = roomShare();
            if (open < room)
                break;
            // Those already leaving free their descriptors soon.
            if (open - leaving >= room)
                evictLongestIdle(/*waiting=*/true);
            connectionEnded_.wait_for(lock, kIdleRecheck);
        }
        if (releases_ != generation)
            return;
        // A device that vanishes without a close frees its connection (see kNoAnswerLimit).
        socket.setKeepAlive();
        Connection& connection = connections_.emplace_back();
        connection.socket = std::move(socket);
        connection.peer = peer;
        connection.session = session;
        connection.order = ++accepted_;
    }
    if (!startWatcher()) {
        // Nobody would look at it: closed before it has sent anything, like one refused.
        std::lock_guard lock(connectionsMutex_);
        Connection& connection = connections_.back();
        if (!connection.served && !connection.finished)
            endWaiting(connection);
        return;
    }
    wake_.set();
}

bool ReturnChannel::startWatcher() {
    std::lock_guard lock(watcherMutex_);
    if (watcher_.joinable())
        return true;
    try {
        watcher_ = std::thread(&ReturnChannel::watch, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ReturnChannel::watch() {
    nameThisThread(kWatcherThreadName);
    std::vector<NativeHandle> handles;
    std::vector<std::uint64_t> orders;
    std::vector<bool> ready;
    std::unique_lock lock(connectionsMutex_);
    while (!watcherStopping_) {
        lock.unlock();
        reapFinished();
        lock.lock();
        const bool wantsWorker = serveReadable();
        workerWanted_ = wantsWorker;
        handles.clear();
        orders.clear();
        if (wake_.isOpen())
            handles.push_back(wake_.handle());
        for (const Connection& connection : connections_) {
            if (!connection.served && !connection.finished && !connection.readable &&
                connection.socket) {
                handles.push_back(connection.socket.handle());
                orders.push_back(connection.order);
            }
        }
        lock.unlock();
        // Only this thread closes the sockets waited on here.
        const std::optional<std::chrono::milliseconds> timeout =
            wantsWorker || !wake_.isOpen() ? std::optional(kIdleRecheck) : std::nullopt;
        const int seen = waitForAnyReadable(handles, ready, timeout);
        const std::size_t first = wake_.isOpen() ? 1 : 0;
        if (first == 1 && ready[0])
            wake_.clear();
        lock.lock();
        if (seen < 0) {
            // Out of memory or the like: look again a moment later rather than spin.
            connectionEnded_.wait_for(lock, kIdleRecheck);
            continue;
        }
        // Both are in the order of acceptance.
        auto connection = connections_.begin();
        for (std::size_t i = first; i < handles.size(); ++i) {
            if (!ready[i])
                continue;
            while (connection != connections_.end() && connection->order < orders[i - first])
                ++connection;
            if (connection != connections_.end() && connection->order == orders[i - first] &&
                !connection->served && !connection->finished)
                connection->readable = true;
        }
    }
}

bool ReturnChannel::serveReadable() {
    bool wantsWorker = false;
    for (Connection& connection : connections_) {
        if (connection.served || connection.finished)
            continue;
        // Ended for room, but its first bytes came after the look: it is served after all.
        if (connection.evicted && !connection.ending && connection.socket.bytesAvailable() > 0) {
            connection.evicted = false;
            connection.readable = true;
        }
        if (connection.leaving()) {
            endWaiting(connection);
            continue;
        }
        if (!connection.readable)
            continue;
        // Readable with nothing to read: the device closed it, or it failed, before sending.
        if (connection.socket.bytesAvailable() == 0) {
            endWaiting(connection);
            continue;
        }
        if (!workerFree()) {
            evictLongestIdle(/*waiting=*/false);
            wantsWorker = true;
            continue;
        }
        connection.served = true;
        try {
            connection.worker =
                std::thread(&ReturnChannel::TcpSerAccept, this, std::ref(connection));
        } catch (const std::system_error&) {
            connection.served = false;
            wantsWorker = true;
        }
    }
    return wantsWorker;
}

void ReturnChannel::endWaiting(Connection& connection) {
    // Bytes that arrived since the last look would go unseen: read in and told as not written.
    if (connection.leaving() && connection.socket.bytesAvailable() > 0) {
        std::array<std::uint8_t, kReturnChunkSize> buffer{};
        drain(connection, buffer);
        count(connection, notWritten_, connection.received);
        tellUndelivered(connection, connection.received, endReasonOf(connection));
    }
    connection.socket.close();
    connection.finished = true;
    connectionEnded_.notify_all();
    turn_.notify_all();
}

bool ReturnChannel::workerFree() const {
    std::size_t serving = 0;
    std::size_t leaving = 0;
    for (const Connection& connection : connections_) {
        if (connection.served && connection.finished)
            leaving += connection.worker.joinable() ? 1 : 0;
        else if (connection.served)
            ++(connection.leaving() ? leaving : serving);
    }
    // Workers of connections being ended still hold a thread until they notice, and those that
    // have ended until they are joined.
    leaving += joining_;
    return serving < kMaxReturnConnections && leaving < kMaxReturnConnections;
}

bool ReturnChannel::evictLongestIdle(bool waiting) {
    Connection* longestIdle = nullptr;
    Clock::duration longestSilence{};
    for (Connection& connection : connections_) {
        if (connection.finished || connection.leaving() || !connection.socket ||
            (!connection.served && (!waiting || connection.readable)) || connection.holding)
            continue;
        // A served connection that has not spoken yet is about to read the bytes it was given
        // its worker for.
        if (connection.served && !connection.spoke)
            continue;
        const Clock::duration silence = connection.silence();
        if ((!connection.spoke && silence < kFirstBytesWait) ||
            connection.socket.bytesAvailable() > 0)
            continue;
        if (!longestIdle || silence > longestSilence) {
            longestIdle = &connection;
            longestSilence = silence;
        }
    }
    if (!longestIdle)
        return false;
    longestIdle->evicted = true;
    if (longestIdle->served) {
        // Bytes that arrive after the look go on being delivered until the device sees the
        // close.
        longestIdle->socket.shutdown();
    } else {
        wake_.set();
    }
    return true;
}

void ReturnChannel::TcpSerAccept(Connection& connection) {
    // Named so that debuggers, and tests, can tell the workers apart.
    nameThisThread(kWorkerThreadName);
    // Only this worker changes the socket, as its last step below: reading it needs no lock.
    TcpSocket& socket = connection.socket;
    std::array<std::uint8_t, kReturnChunkSize> buffer{};
    std::string reason;
    while (!connection.ending) {
        const Transfer received = socket.receive(buffer);
        if (received.status != Transfer::Status::Moved)
            break;
        connection.holding = true;
        connection.spoke = true;
        connection.lastActive = now();
        connection.received += received.bytes;
        count(connection, received_, received.bytes);
        const bool more = waitForTurn(connection) &&
                          deliver(connection, std::span(buffer.data(), received.bytes), reason);
        connection.lastActive = now();
        connection.holding = false;
        tellReleased();
        if (!more)
            break;
    }
    if (reason.empty() && connection.ending)
        reason = endReasonOf(connection);
    if (!reason.empty())
        drain(connection, buffer);
    const std::uint64_t lost = connection.received - connection.delivered;
    count(connection, notWritten_, lost);
    {
        std::lock_guard lock(connectionsMutex_);
        socket.shutdown();
        socket.close();
    }
    // Told before the connection counts as ended.
    if (lost > 0)
        tellUndelivered(connection, lost, reason.empty() ? kClosedByUs : reason);
    {
        std::lock_guard lock(connectionsMutex_);
        connection.finished = true;
    }
    tellReleased();
}

void ReturnChannel::drain(Connection& connection, std::span<std::uint8_t> buffer) {
    // What the system held at this moment; what comes later the device learns of by the reset.
    std::size_t left = connection.socket.bytesAvailable();
    while (left > 0) {
        const Transfer received =
            connection.socket.receive(buffer.first(std::min(left, buffer.size())));
        if (received.status != Transfer::Status::Moved)
            break;
        left -= std::min(left, received.bytes);
        connection.received += received.bytes;
        count(connection, received_, received.bytes);
    }
}

std::string ReturnChannel::endReasonOf(const Connection& connection) {
    return connection.endCause == EndCause::Session ? kSessionEnded : kClosedByUs;
}

void ReturnChannel::tellUndelivered(const Connection& connection, std::uint64_t bytes,
                                    const std::string& reason) {
    std::lock_guard lock(undeliveredMutex_);
    if (undelivered_)
        undelivered_(connection.peer, bytes, reason);
}

void ReturnChannel::count(const Connection& connection, std::atomic<std::uint64_t>& counter,
                          std::uint64_t bytes) {
    if (bytes > 0 && connection.session == currentSession_.load())
        counter += bytes;
}

void ReturnChannel::tellReleased() {
    {
        // Taken so that a worker that just looked at this connection is already waiting.
        std::lock_guard lock(connectionsMutex_);
    }
    turn_.notify_all();
    connectionEnded_.notify_all();
    if (workerWanted_)
        wake_.set();
}

bool ReturnChannel::waitForTurn(const Connection& connection) {
    std::unique_lock lock(connectionsMutex_);
    for (;;) {
        if (connection.ending)
            return false;
        const std::optional<Clock::duration> wait = untilTurn(connection);
        if (!wait)
            return true;
        turn_.wait_for(lock, *wait);
    }
}

std::optional<Clock::duration> ReturnChannel::untilTurn(const Connection& connection) const {
    std::optional<Clock::duration> wait;
    const auto atMost = [&wait](Clock::duration next) {
        wait = wait ? std::min(*wait, next) : next;
    };
    const bool workerForWaiting = workerFree();
    for (const Connection& earlier : connections_) {
        if (&earlier == &connection)
            break;
        if (earlier.finished || earlier.leaving() || earlier.session != connection.session ||
            !earlier.socket)
            continue;
        // Bytes it holds or that wait in its socket go first; a waiting connection's bytes
        // only while a worker is free for them, so that later connections never wait for a
        // worker that they themselves hold.
        if (earlier.holding) {
            // It tells when it releases them.
            atMost(kHeldRecheck);
            continue;
        }
        if ((earlier.served || workerForWaiting) && earlier.socket.bytesAvailable() > 0) {
            atMost(kIdleRecheck);
            continue;
        }
        const Clock::duration silence = earlier.silence();
        if (silence < kReturnGiveWay)
            atMost(kReturnGiveWay - silence);
    }
    return wait;
}

bool ReturnChannel::deliver(Connection& connection, std::span<const std::uint8_t> chunk,
                            std::string& reason) {
    std::lock_guard delivery(deliveryMutex_);
    {
        std::lock_guard lock(sessionMutex_);
        if (connection.session != session_) {
            reason = kSessionEnded;
            return false;
        }
        ++delivering_;
    }
    // A port that is closed, or closing, takes nothing: the chunk is shown all the same.
    std::size_t taken = chunk.size();
    WriteResult result = WriteResult::Skipped;
    const auto began = Clock::now();
    if (port_.isOpen())
        result = port_.write(chunk, &taken);
    if (result == WriteResult::Skipped)
        taken = chunk.size();
    const auto elapsed = Clock::now() - began;
    connection.delivered += taken;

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
    count(connection, delivered_, taken);
    deliveryEnded_.notify_all();
    if (!current) {
        reason = kSessionEnded;
        return false;
    }
    switch (result) {
    case WriteResult::Written:
    case WriteResult::Skipped:
        return true;
    case WriteResult::TimedOut:
        reason = taken == 0
                     ? "the port took nothing for " + durationText(elapsed)
                     : "the port took only " + std::to_string(taken) + " of " +
                           std::to_string(chunk.size()) + " bytes in " + durationText(elapsed);
        return false;
    case WriteResult::Failed:
        reason = port_.isOpen() ? "the port failed" : "the port was closed";
        return false;
    }
    return false;
}

void ReturnChannel::reapFinished() {
    std::size_t joining = 0;
    {
        // Joined when this list goes out of scope, after the lock has been released.
        std::list<Connection> finished;
        std::lock_guard lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            const auto next = std::next(it);
            if (it->finished) {
                joining += it->worker.joinable() ? 1 : 0;
                finished.splice(finished.end(), connections_, it);
            }
            it = next;
        }
        joining_ += joining;
    }
    if (joining > 0) {
        std::lock_guard lock(connectionsMutex_);
        joining_ -= joining;
    }
}

} // namespace keldora
