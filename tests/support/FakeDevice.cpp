#include "FakeDevice.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "device/CommandFrame.h"
#include "platform/Socket.h"

namespace keldora::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwSystemError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

in_addr parseAddress(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw std::system_error(EINVAL, std::generic_category(),
                                "not a dotted IPv4 address: " + text);
    return address;
}

// Binds a new socket to address:port (0 lets the system choose) and sets `port` to the port bound.
UniqueFd boundSocket(const std::string& address, std::uint16_t& port, bool nonBlocking) {
    UniqueFd fd = openTcpSocket(nonBlocking);
    if (!fd)
        throwSystemError("socket");
    const sockaddr_in local = ipv4Endpoint(parseAddress(address), port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        throwSystemError("bind");
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        throwSystemError("getsockname");
    port = ntohs(bound.sin_port);
    return fd;
}

void abortWithReset(UniqueFd& fd) {
    const linger abort{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.reset();
}

int pollTimeout(std::optional<Clock::time_point> due) {
    if (!due)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

} // namespace

Behaviour Behaviour::acknowledge() {
    return {};
}

Behaviour Behaviour::acknowledgeAndKeepOpen() {
    Behaviour b;
    b.ending = Ending::KeepOpen;
    return b;
}

Behaviour Behaviour::reply(std::vector<std::uint8_t> bytes) {
    Behaviour b;
    b.replyAck = false;
    b.bytes = std::move(bytes);
    return b;
}

Behaviour Behaviour::replyAndKeepOpen(std::vector<std::uint8_t> bytes) {
    Behaviour b = reply(std::move(bytes));
    b.ending = Ending::KeepOpen;
    return b;
}

Behaviour Behaviour::silent() {
    return replyAndKeepOpen({});
}

Behaviour Behaviour::closeWithoutReply() {
    return reply({});
}

Behaviour Behaviour::resetAfter(std::vector<std::uint8_t> bytes) {
    Behaviour b = reply(std::move(bytes));
    b.ending = Ending::Reset;
    return b;
}

Behaviour Behaviour::after(std::chrono::milliseconds delay) const {
    Behaviour b = *this;
    b.delay = delay;
    return b;
}

Behaviour Behaviour::spacedBy(std::chrono::milliseconds gap) const {
    Behaviour b = *this;
    b.gap = gap;
    return b;
}

std::uint8_t ackByteFor(std::uint8_t commandCode) {
    switch (commandCode) {
    case kCmdConfigure:
        return kAckConfigure;
    case kCmdStop:
        return kAckStop;
    case kCmdData:
        return kAckData;
    case kCmdStart:
        return kAckStart;
    default:
        return 0x01;
    }
}

// ---- PeerConnection -------------------------------------------------------------------

PeerConnection PeerConnection::open(const std::string& localAddress, const std::string& address,
                                    std::uint16_t port, std::chrono::milliseconds timeout) {
    PeerConnection connection;
    std::uint16_t localPort = 0;
    UniqueFd fd = boundSocket(localAddress, localPort, /*nonBlocking=*/true);
    const sockaddr_in remote = ipv4Endpoint(parseAddress(address), port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS) {
        connection.error_ = errno;
        return connection;
    }
    const Readiness readiness = waitWritable(fd.get(), timeout);
    if (readiness == Readiness::TimedOut || readiness == Readiness::Failed) {
        connection.error_ = readiness == Readiness::TimedOut ? ETIMEDOUT : errno;
        return connection;
    }
    if (const int error = pendingSocketError(fd.get()); error != 0) {
        connection.error_ = error;
        return connection;
    }
    // Blocking from here on, with a bound on sends so a stuck reader cannot hang a test.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    const timeval sendLimit{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    connection.fd_ = std::move(fd);
    return connection;
}

bool PeerConnection::send(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (!fd_)
            return false;
        const auto sent = retryOnEintr(
            [&] { return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        if (sent <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

void PeerConnection::close() {
    fd_.reset();
}

void PeerConnection::reset() {
    if (fd_)
        abortWithReset(fd_);
}

bool PeerConnection::waitForPeerClose(std::chrono::milliseconds timeout) {
    if (!fd_)
        return false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const Readiness readiness =
            waitReadable(fd_.get(), std::max(left, std::chrono::milliseconds{0}));
        if (readiness == Readiness::TimedOut || readiness == Readiness::Failed)
            return false;
        std::array<std::uint8_t, 256> buffer{};
        const auto got = retryOnEintr(
            [&] { return ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
        if (got > 0) {
            received_.insert(received_.end(), buffer.begin(), buffer.begin() + got);
            continue;
        }
        if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return true;
    }
}

// ---- FakeDevice -----------------------------------------------------------------------

struct FakeDevice::Connection {
    enum class Phase { Reading, Replying, Holding };

    UniqueFd fd;
    Phase phase = Phase::Reading;
    std::vector<std::uint8_t> received;
    Behaviour behaviour;
    std::vector<std::uint8_t> reply;
    std::size_t sent = 0;
    Clock::time_point nextSend;
};

FakeDevice::FakeDevice(std::string address, std::uint16_t port)
    : host_(std::move(address)), port_(port) {
    listener_ = boundSocket(host_, port_, /*nonBlocking=*/true);
    if (::listen(listener_.get(), 16) != 0)
        throwSystemError("listen");
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_)
        throwSystemError("eventfd");
    thread_ = std::jthread([this](std::stop_token stopToken) { run(stopToken); });
}

FakeDevice::~FakeDevice() {
    stop();
}

void FakeDevice::stop() {
    if (!thread_.joinable())
        return;
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    listener_.reset();
}

void FakeDevice::setDefaultBehaviour(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    defaultBehaviour_ = std::move(behaviour);
}

void FakeDevice::setBehaviour(std::uint8_t commandCode, Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    byCode_[commandCode] = std::move(behaviour);
}

void FakeDevice::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void FakeDevice::enqueue(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(behaviour));
}

std::vector<std::vector<std::uint8_t>> FakeDevice::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::vector<std::uint8_t>> FakeDevice::dataFrames() const {
    std::vector<std::vector<std::uint8_t>> data;
    for (std::vector<std::uint8_t>& frame : frames())
        if (!frame.empty() && frame.front() == 0x03)
            data.push_back(std::move(frame));
    return data;
}

std::size_t FakeDevice::frameCount() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

std::size_t FakeDevice::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::size_t FakeDevice::peerCloseCount() const {
    std::lock_guard lock(mutex_);
    return peerCloses_;
}

std::size_t FakeDevice::peerResetCount() const {
    std::lock_guard lock(mutex_);
    return peerResets_;
}

bool FakeDevice::waitFor(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
}

bool FakeDevice::waitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return frames_.size() >= count; }, timeout);
}

bool FakeDevice::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return connections_ >= count; }, timeout);
}

bool FakeDevice::waitForPeerCloses(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return peerCloses_ >= count; }, timeout);
}

PeerConnection FakeDevice::connectBack(const std::string& address, std::uint16_t port) const {
    return PeerConnection::open(host_, address, port);
}

Behaviour FakeDevice::chooseBehaviour(const std::vector<std::uint8_t>& frame) {
    Script script;
    {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
            Behaviour next = std::move(queue_.front());
            queue_.pop_front();
            return next;
        }
        if (!script_) {
            const auto rule = byCode_.find(frame.at(0));
            return rule != byCode_.end() ? rule->second : defaultBehaviour_;
        }
        script = script_;
    }
    return script(frame);
}

void FakeDevice::run(std::stop_token stopToken) {
    std::vector<Connection> connections;

    const auto count = [this](std::size_t& counter) {
        {
            std::lock_guard lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    };

    // Reads what the client sent; false when the client ended the connection.
    const auto receive = [&](Connection& c) {
        std::array<std::uint8_t, 512> buffer{};
        const auto got = retryOnEintr(
            [&] { return ::recv(c.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
        if (got > 0) {
            if (c.phase == Connection::Phase::Reading)
                c.received.insert(c.received.end(), buffer.begin(), buffer.begin() + got);
            return true;
        }
        if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        count(got == 0 ? peerCloses_ : peerResets_);
        c.fd.reset();
        return false;
    };

    const auto frameArrived = [&](Connection& c) {
        const std::size_t length = commandFrameLength(c.received);
        if (length == 0 || c.received.size() < length)
            return;
        std::vector<std::uint8_t> frame(c.received.begin(), c.received.begin() + length);
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
        }
        changed_.notify_all();
        c.behaviour = chooseBehaviour(frame);
        c.reply = c.behaviour.replyAck ? std::vector<std::uint8_t>{ackByteFor(frame[0])}
                                       : c.behaviour.bytes;
        c.phase = Connection::Phase::Replying;
        c.nextSend = Clock::now() + c.behaviour.delay;
    };

    const auto replyDue = [&](Connection& c) {
        if (c.sent < c.reply.size()) {
            const std::size_t chunk = c.behaviour.gap.count() > 0 ? 1 : c.reply.size() - c.sent;
            const auto sent = retryOnEintr(
                [&] { return ::send(c.fd.get(), c.reply.data() + c.sent, chunk, MSG_NOSIGNAL); });
            if (sent <= 0) {
                c.fd.reset();
                return;
            }
            c.sent += static_cast<std::size_t>(sent);
            c.nextSend = Clock::now() + c.behaviour.gap;
            if (c.sent < c.reply.size())
                return;
        }
        switch (c.behaviour.ending) {
        case Behaviour::Ending::Close:
            c.fd.reset();
            break;
        case Behaviour::Ending::Reset:
            abortWithReset(c.fd);
            break;
        case Behaviour::Ending::KeepOpen:
            c.phase = Connection::Phase::Holding;
            break;
        }
    };

    while (!stopToken.stop_requested()) {
        std::vector<pollfd> watched{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        std::optional<Clock::time_point> due;
        for (const Connection& c : connections) {
            watched.push_back({c.fd.get(), POLLIN, 0});
            if (c.phase == Connection::Phase::Replying)
                due = due ? std::min(*due, c.nextSend) : c.nextSend;
        }
        const int ready =
            ::poll(watched.data(), static_cast<nfds_t>(watched.size()), pollTimeout(due));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready < 0 || stopToken.stop_requested())
            continue;

        if (watched[1].revents & POLLIN) {
            for (;;) {
                UniqueFd accepted(
                    ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (!accepted)
                    break;
                connections.emplace_back().fd = std::move(accepted);
                count(connections_);
            }
        }
        // Connections accepted just now are not in `watched`; the next round polls them.
        for (std::size_t i = 0; i + 2 < watched.size(); ++i) {
            Connection& c = connections[i];
            if (watched[i + 2].revents == 0 || !receive(c))
                continue;
            if (c.phase == Connection::Phase::Reading)
                frameArrived(c);
        }
        const auto now = Clock::now();
        for (Connection& c : connections) {
            if (c.fd && c.phase == Connection::Phase::Replying && c.nextSend <= now)
                replyDue(c);
        }
        std::erase_if(connections, [](const Connection& c) { return !c.fd; });
    }
}

// ---- RefusingPort, UnansweredPort -----------------------------------------------------

RefusingPort::RefusingPort(const std::string& address) : host_(address) {
    fd_ = boundSocket(host_, port_, /*nonBlocking=*/false);
}

UnansweredPort::UnansweredPort(const std::string& address) : host_(address) {
    listener_ = boundSocket(host_, port_, /*nonBlocking=*/false);
    // A backlog of 0 queues one connection; the filler takes that place and is never accepted.
    if (::listen(listener_.get(), 0) != 0)
        throwSystemError("listen");
    filler_ = openTcpSocket(/*nonBlocking=*/false);
    if (!filler_)
        throwSystemError("socket");
    const sockaddr_in remote = ipv4Endpoint(parseAddress(host_), port_);
    if (::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        throwSystemError("connect");
}

} // namespace keldora::test
