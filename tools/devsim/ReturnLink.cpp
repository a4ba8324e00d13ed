#include "tools/devsim/ReturnLink.h"

#include <algorithm>
#include <array>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/Socket.h"
#include "tools/devsim/Log.h"

namespace keldora::devsim {

namespace {

constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kRetryPause{200};
constexpr std::chrono::milliseconds kConnectWait{3000};
// The program closes its side as soon as it has read ours to the end; a connection whose bytes
// it has not taken any of for this long is given up.
constexpr std::chrono::milliseconds kCloseWait{5000};
// Delivered bytes are dropped from the front of the queue only once this many have gathered.
constexpr std::size_t kCompactAt = std::size_t{64} * 1024;
// What the simulated link carries at once: a TCP window.
constexpr std::size_t kMaxDelayedBytes = std::size_t{64} * 1024;

std::string endpointText(const sockaddr_in& endpoint) {
    return ipv4Text(endpoint.sin_addr) + ':' + std::to_string(ntohs(endpoint.sin_port));
}

std::string bytesText(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Bytes handed to the socket that the program's side has not acknowledged.
int unacknowledged(int fd) {
    int count = 0;
    if (::ioctl(fd, SIOCOUTQ, &count) != 0)
        return 0;
    return std::max(count, 0);
}

// Closes with a reset: bytes still in the socket never reach the program after they were
// counted lost.
void abortConnection(UniqueFd& socket) {
    const linger abort{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket.reset();
}

std::string lostText(int count) {
    return count > 0 ? "; " + bytesText(static_cast<std::uint64_t>(count)) +
                           " not acknowledged by the program, not sent again"
                     : std::string();
}

} // namespace

ReturnLink::ReturnLink(const Log& log, in_addr localAddress, Settings settings)
    : log_(log), localAddress_(localAddress), settings_(settings) {}

ReturnLink::~ReturnLink() = default;

void ReturnLink::setTargets(std::vector<sockaddr_in> targets) {
    targets_ = std::move(targets);
    preferred_ = 0;
}

bool ReturnLink::wantsMore() const {
    return unsent() < kChunkSize && delayedBytes_ < kMaxDelayedBytes;
}

void ReturnLink::send(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    if (settings_.latency.count() == 0)
        return queue(bytes, now);
    delayed_.push_back({now + settings_.latency, {bytes.begin(), bytes.end()}});
    delayedBytes_ += bytes.size();
}

void ReturnLink::queue(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    connectIfDue(now);
}

void ReturnLink::connectIfDue(Clock::time_point now) {
    // Without `parallel` the next connection waits until the program has closed the last.
    if (state_ == State::Idle && unsent() > 0 && (settings_.parallel || ending_.empty()))
        connect(now);
}

void ReturnLink::prepare(PollSet& set) {
    if (!delayed_.empty())
        set.wakeAt(delayed_.front().due);
    for (Ending& ending : ending_) {
        ending.slot = set.add(ending.socket.get(), POLLIN);
        set.wakeAt(ending.deadline);
    }
    slot_ = PollSet::kNoSlot;
    switch (state_) {
    case State::Idle:
        // Bytes that a lost connection left behind go out on the next round.
        if (unsent() > 0 && (settings_.parallel || ending_.empty()))
            set.wakeAt(Clock::now());
        break;
    case State::Connecting:
        slot_ = set.add(socket_.get(), POLLOUT);
        set.wakeAt(deadline_);
        break;
    case State::Opening:
        slot_ = set.add(socket_.get(), POLLIN);
        set.wakeAt(deadline_);
        break;
    case State::Open:
        // Input is watched only to see the program close or reset the connection.
        slot_ = set.add(socket_.get(), static_cast<short>(POLLIN | (unsent() > 0 ? POLLOUT : 0)));
        if (unsent() == 0)
            set.wakeAt(lastSend_ + settings_.idle);
        break;
    case State::Pausing:
        set.wakeAt(deadline_);
        break;
    }
}

void ReturnLink::dispatch(const PollSet& set, Clock::time_point now) {
    while (!delayed_.empty() && delayed_.front().due <= now) {
        const Delayed arrived = std::move(delayed_.front());
        delayed_.pop_front();
        delayedBytes_ -= arrived.bytes.size();
        queue(arrived.bytes, now);
    }
    for (Ending& ending : ending_)
        dispatchEnding(ending, set.revents(ending.slot), now);
    std::erase_if(ending_, [](const Ending& ending) { return !ending.socket; });

    const short events = set.revents(slot_);
    switch (state_) {
    case State::Idle:
        break;
    case State::Connecting:
        if (events != 0)
            connectEnded(pendingSocketError(socket_.get()), now);
        else if (now >= deadline_)
            failed("return connection to " + endpointText(remote_) + ": no answer within " +
                       std::to_string(kConnectWait.count()) + " ms",
                   now);
        break;
    case State::Opening:
    case State::Open: {
        if (events & (POLLIN | POLLERR | POLLHUP)) {
            std::array<std::uint8_t, 256> ignored{};
            const ssize_t got = retryOnEintr([&] {
                return ::recv(socket_.get(), ignored.data(), ignored.size(), MSG_DONTWAIT);
            });
            if (got == 0) {
                lost("closed by the program");
                break;
            }
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                lost(systemErrorText(errno));
                break;
            }
        }
        if (state_ == State::Opening) {
            if (now < deadline_)
                break;
            state_ = State::Open;
            lastSend_ = now;
        }
        if (unsent() > 0)
            sendQueued(now);
        if (state_ == State::Open && unsent() == 0 && now >= lastSend_ + settings_.idle)
            finishConnection(now);
        break;
    }
    case State::Pausing:
        if (now >= deadline_)
            connect(now);
        break;
    }
    connectIfDue(now);
}

void ReturnLink::dispatchEnding(Ending& ending, short events, Clock::time_point now) {
    if (events & (POLLIN | POLLERR | POLLHUP)) {
        std::array<std::uint8_t, 256> ignored{};
        const ssize_t got = retryOnEintr([&] {
            return ::recv(ending.socket.get(), ignored.data(), ignored.size(), MSG_DONTWAIT);
        });
        if (got == 0) {
            log_.detail("return connection closed after " + bytesText(ending.bytes));
            ending.socket.reset();
            return;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int error = errno;
            const int left = unacknowledged(ending.socket.get());
            log_.info("return connection " + systemErrorText(error) + " after " +
                      bytesText(ending.bytes) + lostText(left));
            lost_ += static_cast<std::uint64_t>(left);
            abortConnection(ending.socket);
            return;
        }
    }
    // The program is still taking bytes: it may take its time.
    const int left = unacknowledged(ending.socket.get());
    if (left < ending.unacknowledged) {
        ending.unacknowledged = left;
        ending.deadline = now + kCloseWait;
    }
    if (now < ending.deadline)
        return;
    log_.info("return connection not closed by the program within " +
              std::to_string(kCloseWait.count()) + " ms after " + bytesText(ending.bytes) +
              lostText(left));
    lost_ += static_cast<std::uint64_t>(left);
    abortConnection(ending.socket);
}

void ReturnLink::connect(Clock::time_point now) {
    if (targets_.empty()) {
        log_.info("no address to send " + bytesText(unsent()) + " back to; dropped");
        givenUp_ += unsent();
        queue_.clear();
        head_ = 0;
        state_ = State::Idle;
        return;
    }
    tried_ = 0;
    connectTo(preferred_ < targets_.size() ? preferred_ : 0, now);
}

void ReturnLink::connectTo(std::size_t index, Clock::time_point now) {
    target_ = index;
    ++tried_;
    socket_ = openTcpSocket(/*nonBlocking=*/true);
    if (!socket_)
        return failed("return connection: no socket: " + systemErrorText(errno), now);
    // The program accepts return connections only from the device's own address.
    const sockaddr_in local = ipv4Endpoint(localAddress_, 0);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return failed("return connection: cannot bind to " + ipv4Text(localAddress_) + ": " +
                          systemErrorText(errno),
                      now);
    remote_ = targets_[index];
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_) == 0)
        return connectEnded(0, now);
    if (errno != EINPROGRESS)
        return connectEnded(errno, now);
    state_ = State::Connecting;
    deadline_ = now + kConnectWait;
}

void ReturnLink::connectEnded(int error, Clock::time_point now) {
    // A Start during the connect may have changed the targets.
    const sockaddr_in remote = remote_;
    if (error == ECONNREFUSED && tried_ < targets_.size()) {
        const std::size_t next = (target_ + 1) % targets_.size();
        log_.detail("return connection to " + endpointText(remote) + " refused; trying " +
                    endpointText(targets_[next]));
        socket_.reset();
        return connectTo(next, now);
    }
    if (error != 0)
        return failed(
            "return connection to " + endpointText(remote) + ": " + systemErrorText(error), now);

    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    log_.detail("return connection " + endpointText(local) + " -> " + endpointText(remote) +
                " open");
    preferred_ = target_;
    failures_ = 0;
    connectionBytes_ = 0;
    lastSend_ = now;
    // Over the simulated link the handshake takes a round trip before the first byte goes.
    state_ = settings_.latency.count() > 0 ? State::Opening : State::Open;
    deadline_ = now + 2 * settings_.latency;
    if (state_ == State::Open)
        sendQueued(now);
}

void ReturnLink::sendQueued(Clock::time_point now) {
    while (unsent() > 0) {
        const std::size_t count = std::min(unsent(), kChunkSize);
        const ssize_t sent = retryOnEintr([&] {
            return ::send(socket_.get(), queue_.data() + head_, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (sent <= 0)
            return lost(systemErrorText(errno));
        head_ += static_cast<std::size_t>(sent);
        connectionBytes_ += static_cast<std::size_t>(sent);
        lastSend_ = now;
    }
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    } else if (head_ >= kCompactAt && head_ * 2 >= queue_.size()) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void ReturnLink::finishConnection(Clock::time_point now) {
    // Our close tells the program that the connection is complete; its close in turn tells us
    // that it has read everything.
    ::shutdown(socket_.get(), SHUT_WR);
    Ending ending;
    ending.bytes = connectionBytes_;
    ending.unacknowledged = unacknowledged(socket_.get());
    ending.deadline = now + kCloseWait;
    ending.socket = std::move(socket_);
    ending_.push_back(std::move(ending));
    state_ = State::Idle;
}

void ReturnLink::lost(const std::string& why) {
    const int left = unacknowledged(socket_.get());
    const std::string text =
        "return connection " + why + " after " + bytesText(connectionBytes_) + lostText(left);
    if (left > 0)
        log_.info(text);
    else
        log_.detail(text);
    lost_ += static_cast<std::uint64_t>(left);
    abortConnection(socket_);
    state_ = State::Idle;
}

void ReturnLink::failed(const std::string& why, Clock::time_point now) {
    // No connection took any of the bytes: they may go again.
    socket_.reset();
    if (++failures_ < kAttempts) {
        log_.info(why + "; " + bytesText(unsent()) + " to send, trying again in " +
                  std::to_string(kRetryPause.count()) + " ms");
        state_ = State::Pausing;
        deadline_ = now + kRetryPause;
        return;
    }
    log_.info(why + "; gave up after " + std::to_string(kAttempts) + " attempts, " +
              bytesText(unsent()) + " dropped");
    failures_ = 0;
    givenUp_ += unsent();
    queue_.clear();
    head_ = 0;
    state_ = State::Idle;
}

void ReturnLink::stop(Clock::time_point deadline) {
    const bool sending = state_ == State::Open || state_ == State::Opening;
    const auto left = [&] {
        int count = sending && socket_ ? unacknowledged(socket_.get()) : 0;
        for (const Ending& ending : ending_)
            count += unacknowledged(ending.socket.get());
        return count;
    };
    // Bounded by the deadline; the loop's poll no longer runs, so this waits on its own.
    while (left() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto end = [this](UniqueFd& socket) {
        const int count = unacknowledged(socket.get());
        if (count == 0) {
            socket.reset();
            return;
        }
        lost_ += static_cast<std::uint64_t>(count);
        abortConnection(socket);
    };
    if (socket_)
        end(socket_);
    for (Ending& ending : ending_)
        end(ending.socket);
    ending_.clear();
    state_ = State::Idle;
}

} // namespace keldora::devsim
