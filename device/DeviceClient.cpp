#include "device/DeviceClient.h"

#include <algorithm>
#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "platform/Socket.h"

namespace keldora {

namespace {

bool startsWithDigit(const std::string& text) {
    return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

std::optional<Ipv4Address> lookUpHostName(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    return ipv4AddressOf(*reinterpret_cast<const sockaddr_in*>(found->ai_addr));
}

// Established means no pending error and a peer: a connect that failed at once leaves the
// socket writable with neither.
bool waitConnected(int fd, std::chrono::milliseconds wait) {
    const Readiness readiness = waitWritable(fd, wait);
    if (readiness == Readiness::TimedOut || readiness == Readiness::Failed)
        return false;
    if (pendingSocketError(fd) != 0)
        return false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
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
bool readReplyByte(int fd, std::chrono::milliseconds wait, std::uint8_t& byte) {
    if (wait <= std::chrono::milliseconds::zero())
        return false;
    ssize_t got = retryOnEintr([&] { return ::recv(fd, &byte, 1, 0); });
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (waitReadable(fd, wait) != Readiness::Ready)
            return false;
        got = retryOnEintr([&] { return ::recv(fd, &byte, 1, 0); });
    }
    return got == 1;
}

} // namespace

std::optional<Ipv4Address> resolveDeviceAddress(const std::string& host) {
    if (host.empty())
        return std::nullopt;
    const std::optional<Ipv4Address> address =
        startsWithDigit(host) ? Ipv4Address::fromText(host) : lookUpHostName(host);
    if (!address || address->isAny())
        return std::nullopt;
    return address;
}

bool DeviceClient::exchange(std::span<const std::uint8_t> frame, std::uint8_t expected,
                            const std::function<void()>& onAck) {
    lastPeer_.reset();
    const UniqueFd socket = openTcpSocket(/*nonBlocking=*/true);
    if (!socket)
        return false;
    const std::optional<Ipv4Address> address = resolveDeviceAddress(host_);
    if (!address)
        return false;

    const sockaddr_in endpoint = ipv4Endpoint(*address, port_);
    // Normally "in progress"; only the wait that follows decides.
    [[maybe_unused]] const int started =
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint);
    if (!waitConnected(socket.get(), timings_.connectWait))
        return false;
    lastPeer_ = *address;

    // A failed send shows up as a missing reply.
    [[maybe_unused]] const auto sent = retryOnEintr(
        [&] { return ::send(socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL); });
    const auto limit = std::chrono::steady_clock::now() + timings_.replyLimit;

    bool acknowledged = false;
    std::uint8_t byte = 0;
    while (readReplyByte(socket.get(), waitWithin(timings_.replyWait, limit), byte)) {
        if (byte != expected)
            continue;
        acknowledged = true;
        if (onAck)
            onAck();
    }
    return acknowledged;
}

} // namespace keldora
