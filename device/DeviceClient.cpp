#include "device/DeviceClient.h"

#include <algorithm>

#include "platform/TcpSocket.h"

namespace keldora {

namespace {

bool startsWithDigit(const std::string& text) {
    return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

bool waitConnected(const TcpSocket& socket, std::chrono::milliseconds wait) {
    const Readiness readiness = socket.waitWritable(wait);
    if (readiness == Readiness::TimedOut || readiness == Readiness::Failed)
        return false;
    return socket.isConnected();
}

// The reply wait, cut short so that it ends no later than `limit`; zero once `limit` has passed.
std::chrono::milliseconds waitWithin(std::chrono::milliseconds wait,
                                     std::chrono::steady_clock::time_point limit) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds::zero(), wait);
}

// Reads one reply byte, waiting up to `wait` for the socket to become readable when none has
// arrived yet; false when the wait ran out, the device closed the connection or the socket
// failed. A byte or the close that is already there costs no wait; a zero wait (the reply
// limit has passed) reads nothing more.
bool readReplyByte(TcpSocket& socket, std::chrono::milliseconds wait, std::uint8_t& byte) {
    if (wait <= std::chrono::milliseconds::zero())
        return false;
    Transfer got = socket.receive({&byte, 1});
    if (got.status == Transfer::Status::WouldBlock) {
        if (socket.waitReadable(wait) != Readiness::Ready)
            return false;
        got = socket.receive({&byte, 1});
    }
    return got.status == Transfer::Status::Moved;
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

bool DeviceClient::exchange(std::span<const std::uint8_t> frame, std::uint8_t expected,
                            const std::function<void()>& onAck) {
    lastPeer_.reset();
    TcpSocket socket = TcpSocket::open(/*nonBlocking=*/true);
    if (!socket)
        return false;
    const std::optional<Ipv4Address> address = resolveDeviceAddress(host_);
    if (!address)
        return false;

    if (!socket.startConnect(*address, port_) || !waitConnected(socket, timings_.connectWait))
        return false;
    lastPeer_ = *address;

    // A failed send shows up as a missing reply.
    socket.send(frame);
    const auto limit = std::chrono::steady_clock::now() + timings_.replyLimit;

    bool acknowledged = false;
    std::uint8_t byte = 0;
    while (readReplyByte(socket, waitWithin(timings_.replyWait, limit), byte)) {
        if (byte != expected)
            continue;
        acknowledged = true;
        if (onAck)
            onAck();
    }
    return acknowledged;
}

} // namespace keldora
