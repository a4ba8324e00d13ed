#include "platform/TcpSocket.h"

#include <array>
#include <memory>
#include <utility>

// Name lookup is the same call on both systems, from different headers.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <unistd.h>
#endif

#include "platform/Deadline.h"
#include "platform/TcpSocketNative.h"

namespace keldora {

namespace {

Transfer transferOf(std::int64_t result) {
    if (result > 0)
        return {Transfer::Status::Moved, static_cast<std::size_t>(result)};
    if (result == 0)
        return {Transfer::Status::Closed, 0};
    if (native::wouldBlock(lastSocketError()))
        return {Transfer::Status::WouldBlock, 0};
    return {Transfer::Status::Failed, 0};
}

} // namespace

Readiness waitForSocket(NativeHandle socket, bool forWriting, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto seen = native::waitOnce(socket, forWriting, millisecondsUntil(deadline)))
            return *seen;
    }
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

NativeHandle TcpSocket::release() {
    return std::exchange(handle_, kInvalidNativeHandle);
}

int TcpSocket::close() {
    if (!valid())
        return 0;
    return native::closeSocket(release());
}

Readiness TcpSocket::waitReadable(std::chrono::milliseconds timeout) const {
    return waitForSocket(handle_, false, timeout);
}

Readiness TcpSocket::waitWritable(std::chrono::milliseconds timeout) const {
    return waitForSocket(handle_, true, timeout);
}

Transfer TcpSocket::send(std::span<const std::uint8_t> bytes) {
    return transferOf(native::sendSome(handle_, bytes));
}

bool TcpSocket::sendAll(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const Transfer sent = send(bytes);
        if (sent.status != Transfer::Status::Moved)
            return false;
        bytes = bytes.subspan(sent.bytes);
    }
    return true;
}

Transfer TcpSocket::receive(std::span<std::uint8_t> buffer) {
    return transferOf(native::receiveSome(handle_, buffer));
}

std::optional<Ipv4Address> lookUpIpv4(const std::string& name) {
    if (!native::socketsReady())
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    return Ipv4Address::fromHostOrder(ntohl(address->sin_addr.s_addr));
}

std::optional<std::string> localHostName() {
    if (!native::socketsReady())
        return std::nullopt;
    std::array<char, 256> name{};
    if (::gethostname(name.data(), static_cast<int>(name.size() - 1)) != 0)
        return std::nullopt;
    return std::string(name.data());
}

} // namespace keldora
