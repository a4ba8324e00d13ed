#include "device/DeviceClient.h"

#include <algorithm>

#include "platform/TcpSocket.h"

namespace keldora {

namespace {

bool startsWithDigit(const std::string& text) {
    return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

// What waiting for a connection came to: None once it is established.
ExchangeFailure waitConnected(const TcpSocket& socket, std::chrono::milliseconds wait,
                              int& systemError) {
    const Readiness readiness = socket.waitWritable(wait);
    if (readiness == Readiness::TimedOut)
        return ExchangeFailure::ConnectTimedOut;
    if (readiness == Readiness::Failed) {
        systemError = lastSocketError();
        return ExchangeFailure::ConnectFailed;
    }
    // Reading the pending error clears it, so it is read first.
    systemError = socket.pendingError();
    if (systemError == 0 && socket.isConnected())
        return ExchangeFailure::None;
    return isConnectionRefused(systemError) ? ExchangeFailure::Refused
                                            : ExchangeFailure::ConnectFailed;
}

// The reply wait, cut short so that it ends no later than `limit`; zero once `limit` has passed.
std::chrono::milliseconds waitWithin(std::chrono::milliseconds wait,
                                     std::chrono::steady_clock::time_point limit) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds::zero(), wait);
}

// What a wait for one reply byte came to.
enum class ReplyRead { Byte, Silent, Closed, Failed };

// Reads one reply byte, waiting up to `wait` for the socket to become readable when none has
// arrived yet. A byte or the close that is already there costs no wait; a zero wait (the reply
// limit has passed) reads nothing more. With Failed, `systemError` says why.
ReplyRead readReplyByte(TcpSocket& socket, std::chrono::milliseconds wait, std::uint8_t& byte,
                        int& systemError) {
    if (wait <= std::chrono::milliseconds::zero())
        return ReplyRead::Silent;
    Transfer got = socket.receive({&byte, 1});
    if (got.status == Transfer::Status::WouldBlock) {
        switch (socket.waitReadable(wait)) {
        case Readiness::Ready:
            break;
        case Readiness::TimedOut:
            return ReplyRead::Silent;
        case Readiness::ErrorOnly:
            // No data: the error condition ends the collection like a failed read.
            systemError = socket.pendingError();
            return ReplyRead::Failed;
        case Readiness::Failed:
            systemError = lastSocketError();
            return ReplyRead::Failed;
        }
        got = socket.receive({&byte, 1});
    }
    switch (got.status) {
    case Transfer::Status::Moved:
        return ReplyRead::Byte;
    case Transfer::Status::Closed:
        return ReplyRead::Closed;
    case Transfer::Status::WouldBlock:
        return ReplyRead::Silent;
    case Transfer::Status::Failed:
        break;
    }
    systemError = lastSocketError();
    return ReplyRead::Failed;
}

} // namespace

std::optional<Ipv4Address> resolveDeviceAddress(const std::string& host) {
    if (host.empty())
        return std::nullopt;
    const std::optional<Ipv4Address> address =
        startsWithDigit(host) ? Ipv4Address::fromText(host) : lookUpIpv4(host);
    if (!address || address->isAny())
        return std::nullopt;
    return address;
}

bool DeviceClient::fail(ExchangeFailure failure, int systemError) {
    lastFailure_ = failure;
    lastSystemError_ = systemError;
    return false;
}

bool DeviceClient::exchange(std::span<const std::uint8_t> frame, std::uint8_t expected,
                            const std::function<void()>& onAck) {
    lastPeer_.reset();
    lastFailure_ = ExchangeFailure::None;
    lastSystemError_ = 0;
    lastReply_.clear();
    TcpSocket socket = TcpSocket::open(/*nonBlocking=*/true);
    if (!socket)
        return fail(ExchangeFailure::NoSocket, lastSocketError());
    const std::optional<Ipv4Address> address = resolveDeviceAddress(host_);
    if (!address)
        return fail(ExchangeFailure::NoAddress);

    int systemError = 0;
    if (!socket.startConnect(*address, port_)) {
        systemError = lastSocketError();
        return fail(isConnectionRefused(systemError) ? ExchangeFailure::Refused
                                                     : ExchangeFailure::ConnectFailed,
                    systemError);
    }
    if (const ExchangeFailure failure = waitConnected(socket, timings_.connectWait, systemError);
        failure != ExchangeFailure::None)
        return fail(failure, systemError);
    lastPeer_ = *address;

    // A failed send shows up as a missing reply.
    socket.send(frame);
    const auto limit = std::chrono::steady_clock::now() + timings_.replyLimit;

    bool acknowledged = false;
    bool anyByte = false;
    std::uint8_t byte = 0;
    ReplyRead read = ReplyRead::Byte;
    while ((read = readReplyByte(socket, waitWithin(timings_.replyWait, limit), byte,
                                 systemError)) == ReplyRead::Byte) {
        anyByte = true;
        if (byte != expected) {
            if (lastReply_.size() < kKeptReplyBytes)
                lastReply_.push_back(byte);
            continue;
        }
        acknowledged = true;
        if (onAck)
            onAck();
    }
    if (acknowledged) {
        lastReply_.clear();
        return true;
    }
    if (anyByte)
        return fail(ExchangeFailure::WrongReply);
    switch (read) {
    case ReplyRead::Closed:
        return fail(ExchangeFailure::Closed);
    case ReplyRead::Failed:
        return fail(ExchangeFailure::ConnectionLost, systemError);
    case ReplyRead::Silent:
    case ReplyRead::Byte:
        break;
    }
    return fail(ExchangeFailure::NoReply);
}

} // namespace keldora
