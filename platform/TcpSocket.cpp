#include "platform/TcpSocket.h"

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Socket.h"

namespace keldora {

namespace {

int fdOf(NativeHandle handle) {
    return static_cast<int>(handle);
}

Transfer transferOf(ssize_t result) {
    if (result > 0)
        return {Transfer::Status::Moved, static_cast<std::size_t>(result)};
    if (result == 0)
        return {Transfer::Status::Closed, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return {Transfer::Status::WouldBlock, 0};
    return {Transfer::Status::Failed, 0};
}

} // namespace

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

TcpSocket TcpSocket::open(bool nonBlocking) {
    return TcpSocket(openTcpSocket(nonBlocking).release());
}

NativeHandle TcpSocket::release() {
    return std::exchange(handle_, kInvalidNativeHandle);
}

int TcpSocket::close() {
    if (!valid())
        return 0;
    const int fd = fdOf(release());
    // After an interrupted close the descriptor is gone on Linux: never close it again.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

bool TcpSocket::startConnect(Ipv4Address address, std::uint16_t port) {
    const sockaddr_in endpoint = ipv4Endpoint(address, port);
    const int rc =
        ::connect(fdOf(handle_), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint);
    return rc == 0 || errno == EINPROGRESS || errno == EINTR;
}

bool TcpSocket::isConnected() const {
    if (pendingSocketError(fdOf(handle_)) != 0)
        return false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(fdOf(handle_), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

int TcpSocket::pendingError() const {
    return pendingSocketError(fdOf(handle_));
}

Readiness TcpSocket::waitReadable(std::chrono::milliseconds timeout) const {
    return keldora::waitReadable(fdOf(handle_), timeout);
}

Readiness TcpSocket::waitWritable(std::chrono::milliseconds timeout) const {
    return keldora::waitWritable(fdOf(handle_), timeout);
}

Transfer TcpSocket::send(std::span<const std::uint8_t> bytes) {
    return transferOf(retryOnEintr(
        [&] { return ::send(fdOf(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL); }));
}

Transfer TcpSocket::receive(std::span<std::uint8_t> buffer) {
    return transferOf(
        retryOnEintr([&] { return ::recv(fdOf(handle_), buffer.data(), buffer.size(), 0); }));
}

void TcpSocket::shutdown() {
    ::shutdown(fdOf(handle_), SHUT_RDWR);
}

std::size_t TcpSocket::bytesAvailable() const {
    int count = 0;
    if (::ioctl(fdOf(handle_), FIONREAD, &count) != 0 || count < 0)
        return 0;
    return static_cast<std::size_t>(count);
}

int lastSocketError() {
    return errno;
}

std::string socketErrorText(int error) {
    return systemErrorText(error);
}

bool isAddressInUse(int error) {
    return error == EADDRINUSE;
}

bool isConnectionRefused(int error) {
    return error == ECONNREFUSED;
}

std::optional<Ipv4Address> lookUpIpv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    return ipv4AddressOf(*reinterpret_cast<const sockaddr_in*>(found->ai_addr));
}

std::optional<std::string> localHostName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0)
        return std::nullopt;
    return std::string(name.data());
}

void nameThisThread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
}

} // namespace keldora
