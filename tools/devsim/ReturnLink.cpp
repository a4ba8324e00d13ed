#include "tools/devsim/ReturnLink.h"

#include <algorithm>
#include <array>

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
// The program closes its side as soon as it has read ours to the end.
constexpr std::chrono::milliseconds kCloseWait{5000};
// Delivered bytes are dropped from the front of the queue only once this many have gathered.
constexpr std::size_t kCompactAt = 64 * 1024;

std::string endpointText(const sockaddr_in& endpoint) {
    return ipv4Text(endpoint.sin_addr) + ':' + std::to_string(ntohs(endpoint.sin_port));
}

std::string bytesText(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

} // namespace

ReturnLink::ReturnLink(const Log& log, in_addr localAddress, std::chrono::milliseconds idle)
    : log_(log), localAddress_(localAddress), idle_(idle) {}

ReturnLink::~ReturnLink() = default;

void ReturnLink::setTargets(std::vector<sockaddr_in> targets) {
    targets_ = std::move(targets);
    preferred_ = 0;
}

bool ReturnLink::wantsMore() const {
    return unsent() < kChunkSize;
}

void ReturnLink::send(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    if (state_ == State::Idle)
        connect(now);
}

void ReturnLink::prepare(PollSet& set) {
    slot_ = PollSet::kNoSlot;
    switch (state_) {
    case State::Idle:
        break;
    case State::Connecting:
        slot_ = set.add(socket_.get(), POLLOUT);
        set.wakeAt(deadline_);
        break;
    case State::Open:
        // Input is watched only to see the program close or reset the connection.
        slot_ = set.add(socket_.get(), static_cast<short>(POLLIN | (unsent() > 0 ? POLLOUT : 0)));
        if (unsent() == 0)
            set.wakeAt(lastSend_ + idle_);
        break;
    case State::Closing:
        slot_ = set.add(socket_.get(), POLLIN);
        set.wakeAt(deadline_);
        break;
    case State::Pausing:
        set.wakeAt(deadline_);
        break;
    }
}

void ReturnLink::dispatch(const PollSet& set, Clock::time_point now) {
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
    case State::Open:
    case State::Closing: {
        if (events & (POLLIN | POLLERR | POLLHUP)) {
            std::array<std::uint8_t, 256> ignored{};
            const ssize_t got = retryOnEintr([&] {
                return ::recv(socket_.get(), ignored.data(), ignored.size(), MSG_DONTWAIT);
            });
            if (got == 0 && state_ == State::Closing)
                return closed(now);
            if (got == 0)
                return lost("closed by the program", now);
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return lost(systemErrorText(errno), now);
        }
        if (state_ == State::Closing) {
            if (now >= deadline_)
                lost("not closed by the program within " + std::to_string(kCloseWait.count()) +
                         " ms",
                     now);
            break;
        }
        if (events & POLLOUT)
            sendQueued(now);
        if (state_ == State::Open && unsent() == 0 && now >= lastSend_ + idle_) {
            // Our close tells the program that the connection is complete; its close in turn
            // tells us that it has read everything.
            ::shutdown(socket_.get(), SHUT_WR);
            state_ = State::Closing;
            deadline_ = now + kCloseWait;
        }
        break;
    }
    case State::Pausing:
        if (now >= deadline_)
            connect(now);
        break;
    }
}

void ReturnLink::connect(Clock::time_point now) {
    if (targets_.empty()) {
        log_.info("no address to send " + bytesText(pendingBytes()) + " back to; dropped");
        queue_.clear();
        head_ = handed_ = 0;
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
    state_ = State::Open;
    connectionBytes_ = 0;
    lastSend_ = now;
    sendQueued(now);
}

void ReturnLink::sendQueued(Clock::time_point now) {
    while (unsent() > 0) {
        const std::size_t count = std::min(unsent(), kChunkSize);
        const ssize_t sent = retryOnEintr([&] {
            return ::send(socket_.get(), queue_.data() + head_ + handed_, count,
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (sent <= 0)
            return lost(systemErrorText(errno), now);
        handed_ += static_cast<std::size_t>(sent);
        connectionBytes_ += static_cast<std::size_t>(sent);
        lastSend_ = now;
    }
    forgetAcknowledged();
}

void ReturnLink::forgetAcknowledged() {
    // What the program's side has acknowledged has reached it; the rest may have to go again.
    int notAcknowledged = 0;
    if (::ioctl(socket_.get(), SIOCOUTQ, &notAcknowledged) != 0)
        return;
    const std::size_t delivered =
        handed_ - std::min(handed_, static_cast<std::size_t>(std::max(notAcknowledged, 0)));
    if (delivered == 0)
        return;
    head_ += delivered;
    handed_ -= delivered;
    failures_ = 0;
    if (head_ >= kCompactAt && head_ * 2 >= queue_.size()) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void ReturnLink::closed(Clock::time_point now) {
    log_.detail("return connection closed after " + bytesText(connectionBytes_));
    head_ += handed_;
    handed_ = 0;
    failures_ = 0;
    socket_.reset();
    state_ = State::Idle;
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
        return;
    }
    connect(now);
}

void ReturnLink::lost(const std::string& why, Clock::time_point now) {
    forgetAcknowledged();
    if (pendingBytes() == 0) {
        log_.detail("return connection " + why + " after " + bytesText(connectionBytes_));
        socket_.reset();
        handed_ = 0;
        state_ = State::Idle;
        return;
    }
    failed("return connection " + why + " after " + bytesText(connectionBytes_), now);
}

void ReturnLink::failed(const std::string& why, Clock::time_point now) {
    socket_.reset();
    handed_ = 0;
    if (++failures_ < kAttempts) {
        log_.info(why + "; " + bytesText(pendingBytes()) + " to send, trying again in " +
                  std::to_string(kRetryPause.count()) + " ms");
        state_ = State::Pausing;
        deadline_ = now + kRetryPause;
        return;
    }
    log_.info(why + "; gave up after " + std::to_string(kAttempts) + " attempts, " +
              bytesText(pendingBytes()) + " dropped");
    failures_ = 0;
    queue_.clear();
    head_ = 0;
    state_ = State::Idle;
}

} // namespace keldora::devsim
