#include "tools/devsim/CommandServer.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <sys/socket.h>

#include "device/CommandFrame.h"
#include "platform/Socket.h"
#include "tools/devsim/Frames.h"
#include "tools/devsim/Log.h"

namespace keldora::devsim {

namespace {

// A client that has not sent a whole frame by then is not going to.
constexpr std::chrono::seconds kFrameWait{10};
constexpr int kBacklog = 64;
constexpr std::uint8_t kWrongReply = 0x00;

std::string endpointText(const sockaddr_in& endpoint) {
    return ipv4Text(endpoint.sin_addr) + ':' + std::to_string(ntohs(endpoint.sin_port));
}

void abortWithReset(UniqueFd& fd) {
    const linger abort{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.reset();
}

} // namespace

struct CommandServer::Connection {
    enum class Phase {
        Reading,  // until the whole frame is in
        Arriving, // the frame's way over the simulated link
        Writing,  // a Data payload waits for the serial line
        Replying, // until the reply is due
        Holding,  // until the client closes
    };

    UniqueFd fd;
    std::string name; // "#12" in the log
    sockaddr_in peer{};
    Phase phase = Phase::Reading;
    std::vector<std::uint8_t> received;
    std::uint8_t ack = 0;
    Misbehaviour how;
    std::uint64_t serialMark = 0;
    Clock::time_point deadline; // of the frame while reading, of the reply while replying
    std::size_t slot = PollSet::kNoSlot;
};

CommandServer::CommandServer(const Options& options, Device& device, const Log& log)
    : options_(options), device_(device), log_(log), backoff_(log) {
    const std::string where = ipv4Text(options.address) + ':' + std::to_string(options.port);
    listener_ = openTcpSocket(/*nonBlocking=*/true);
    if (!listener_)
        throw std::runtime_error("cannot listen on " + where + ": " + systemErrorText(errno));
    // A restart right after the previous run must not wait out the old connections.
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in local = ipv4Endpoint(options.address, options.port);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener_.get(), kBacklog) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        throw std::runtime_error("cannot listen on " + where + ": " + systemErrorText(errno));
    port_ = ntohs(bound.sin_port);
}

CommandServer::~CommandServer() = default;

void CommandServer::prepare(PollSet& set) {
    listenerSlot_ =
        backoff_.prepare(set, Clock::now()) ? set.add(listener_.get(), POLLIN) : PollSet::kNoSlot;
    for (Connection& c : connections_) {
        // Always watched for input, so that a client's close is seen in every phase.
        c.slot = set.add(c.fd.get(), POLLIN);
        if (c.phase == Connection::Phase::Reading || c.phase == Connection::Phase::Arriving ||
            c.phase == Connection::Phase::Replying)
            set.wakeAt(c.deadline);
    }
}

void CommandServer::dispatch(const PollSet& set, Clock::time_point now) {
    for (Connection& c : connections_) {
        if (c.fd && set.revents(c.slot) != 0)
            receive(c, now);
        if (c.fd)
            advance(c, now);
    }
    std::erase_if(connections_, [](const Connection& c) { return !c.fd; });
    if (set.revents(listenerSlot_) != 0)
        accept(now);
    backoff_.dispatch(now);
}

void CommandServer::accept(Clock::time_point now) {
    for (bool first = true;; first = false) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            const int error = errno;
            if (AcceptBackoff::isShortage(error) && first)
                backoff_.failed(error, now);
            else if (AcceptBackoff::isShortage(error))
                backoff_.full(now);
            else if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
                log_.info("accepting a command connection failed: " + systemErrorText(error));
            return;
        }
        backoff_.succeeded();
        Connection c;
        c.fd = std::move(fd);
        c.peer = peer;
        c.name = '#' + std::to_string(++accepted_);
        c.deadline = now + kFrameWait;
        log_.detail(c.name + " command connection from " + endpointText(peer));
        if (options_.only.empty() && options_.misbehaviour.refuse) {
            log_.detail(c.name + " refused: closed at once");
            continue;
        }
        connections_.push_back(std::move(c));
    }
}

void CommandServer::receive(Connection& c, Clock::time_point now) {
    std::array<std::uint8_t, 512> buffer{};
    const ssize_t got = retryOnEintr(
        [&] { return ::recv(c.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (got <= 0) {
        const std::string how = got == 0 ? "closed" : "reset";
        switch (c.phase) {
        case Connection::Phase::Reading:
            log_.detail(
                c.name + ' ' + how + " by the client before a whole frame" +
                (c.received.empty() ? std::string() : " (got " + hexBytes(c.received) + ')'));
            break;
        case Connection::Phase::Arriving:
        case Connection::Phase::Writing:
        case Connection::Phase::Replying:
            log_.detail(c.name + ' ' + how + " by the client before the reply");
            break;
        case Connection::Phase::Holding:
            log_.detail(c.name + ' ' + how + " by the client");
            break;
        }
        c.fd.reset();
        return;
    }
    if (c.phase != Connection::Phase::Reading) {
        log_.detail(c.name + " ignored " + std::to_string(got) + " more bytes: " +
                    hexBytes(std::span(buffer).first(static_cast<std::size_t>(got))));
        return;
    }
    c.received.insert(c.received.end(), buffer.begin(), buffer.begin() + got);
    if (options_.misbehaviourFor(c.received[0]).refuse) {
        log_.detail(c.name + " refused: closed without reading the frame");
        c.fd.reset();
        return;
    }
    const std::size_t length = commandFrameLength(c.received);
    if (length == 0 || c.received.size() < length)
        return;
    if (options_.latency.count() == 0)
        return frameComplete(c, now);
    c.phase = Connection::Phase::Arriving;
    c.deadline = now + options_.latency;
}

void CommandServer::frameComplete(Connection& c, Clock::time_point now) {
    const std::size_t length = commandFrameLength(c.received);
    const std::span<const std::uint8_t> frame = std::span(c.received).first(length);
    log_.detail(c.name + " frame " + hexBytes(frame) + " (" + describeFrame(frame) + ')');
    if (c.received.size() > length)
        log_.detail(c.name + " ignored " + std::to_string(c.received.size() - length) +
                    " bytes after the frame");
    const auto ack = ackFor(frame[0]);
    if (!ack) {
        log_.detail(c.name + " closed without a reply: unknown command");
        c.fd.reset();
        return;
    }
    c.ack = *ack;
    c.how = options_.misbehaviourFor(frame[0]);
    c.phase = Connection::Phase::Replying;
    // The reply's way back over the simulated link comes on top of the device's own delay.
    c.deadline = now + c.how.delay + options_.latency;
    switch (frame[0]) {
    case kCmdConfigure:
        device_.configure(frame);
        break;
    case kCmdStart:
        device_.start(c.peer.sin_addr);
        break;
    case kCmdStop:
        device_.stop();
        break;
    case kCmdData:
        c.serialMark = device_.data(frame.subspan(2));
        c.phase = Connection::Phase::Writing;
        break;
    }
}

void CommandServer::advance(Connection& c, Clock::time_point now) {
    if (c.phase == Connection::Phase::Reading && now >= c.deadline) {
        log_.detail(c.name + " closed: no whole frame within " +
                    std::to_string(kFrameWait.count()) + " s");
        c.fd.reset();
        return;
    }
    if (c.phase == Connection::Phase::Arriving && now >= c.deadline)
        frameComplete(c, now);
    if (c.phase == Connection::Phase::Writing && device_.serialWritten() >= c.serialMark) {
        c.phase = Connection::Phase::Replying;
        c.deadline = now + c.how.delay + options_.latency;
    }
    if (c.phase == Connection::Phase::Replying && now >= c.deadline)
        reply(c);
}

void CommandServer::reply(Connection& c) {
    if (c.how.silent) {
        log_.detail(c.name + " no reply (silent); held open");
        c.phase = Connection::Phase::Holding;
        return;
    }
    if (c.how.reset) {
        log_.detail(c.name + " reset instead of the reply");
        abortWithReset(c.fd);
        return;
    }
    const std::uint8_t byte = c.how.wrongReply ? kWrongReply : c.ack;
    const ssize_t sent =
        retryOnEintr([&] { return ::send(c.fd.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent != 1) {
        log_.detail(c.name + " reply failed: " + systemErrorText(errno));
        c.fd.reset();
        return;
    }
    const std::string replied = c.name + " reply " + hexBytes(std::span(&byte, 1)) +
                                (c.how.wrongReply ? " (wrong on purpose)" : "");
    if (c.how.keepOpen) {
        log_.detail(replied + "; held open");
        c.phase = Connection::Phase::Holding;
        return;
    }
    log_.detail(replied + ", closed");
    c.fd.reset();
}

} // namespace keldora::devsim
