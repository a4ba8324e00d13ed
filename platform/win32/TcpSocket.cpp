#include "platform/TcpSocket.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/WindowsError.h"
#include "platform/win32/Winsock.h"

namespace keldora {

namespace {

SOCKET socketOf(NativeHandle handle) {
    return static_cast<SOCKET>(handle);
}

sockaddr_in endpointOf(Ipv4Address address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr.s_addr = htonl(address.toHostOrder());
    return endpoint;
}

// select() and not WSAPoll(): WSAPoll does not report a connection that was refused on
// Windows before 10 version 2004, so the exchange would wait out its whole connect wait.
Readiness waitFor(SOCKET socket, bool forWriting, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const auto leftMs = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 0x7fffffff);
        fd_set wanted;
        fd_set failed;
        FD_ZERO(&wanted);
        FD_ZERO(&failed);
        FD_SET(socket, &wanted);
        FD_SET(socket, &failed);
        timeval wait{};
        wait.tv_sec = static_cast<long>(leftMs / 1000);
        wait.tv_usec = static_cast<long>((leftMs % 1000) * 1000);
        const int rc = ::select(0, forWriting ? nullptr : &wanted, forWriting ? &wanted : nullptr,
                                &failed, &wait);
        if (rc > 0)
            return FD_ISSET(socket, &wanted) ? Readiness::Ready : Readiness::ErrorOnly;
        if (rc == 0)
            return Readiness::TimedOut;
        if (::WSAGetLastError() != WSAEINTR)
            return Readiness::Failed;
    }
}

Transfer transferOf(int result) {
    if (result > 0)
        return {Transfer::Status::Moved, static_cast<std::size_t>(result)};
    if (result == 0)
        return {Transfer::Status::Closed, 0};
    if (::WSAGetLastError() == WSAEWOULDBLOCK)
        return {Transfer::Status::WouldBlock, 0};
    return {Transfer::Status::Failed, 0};
}

int chunkOf(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, 0x7fffffff));
}

} // namespace

namespace win32 {

bool socketsReady() {
    static std::once_flag started;
    static bool ready = false;
    std::call_once(started, [] {
        WSADATA data{};
        // Kept for the life of the process; Windows releases it at exit.
        ready = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

} // namespace win32

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

TcpSocket TcpSocket::open(bool nonBlocking) {
    if (!win32::socketsReady())
        return TcpSocket();
    // Not inherited: a child process must not keep the device's connection open.
    const SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET)
        return TcpSocket();
    TcpSocket opened(static_cast<NativeHandle>(socket));
    u_long enabled = nonBlocking ? 1 : 0;
    if (::ioctlsocket(socket, FIONBIO, &enabled) != 0)
        return TcpSocket();
    return opened;
}

NativeHandle TcpSocket::release() {
    return std::exchange(handle_, kInvalidNativeHandle);
}

int TcpSocket::close() {
    if (!valid())
        return 0;
    return ::closesocket(socketOf(release())) == 0 ? 0 : ::WSAGetLastError();
}

bool TcpSocket::startConnect(Ipv4Address address, std::uint16_t port) {
    const sockaddr_in endpoint = endpointOf(address, port);
    if (::connect(socketOf(handle_), reinterpret_cast<const sockaddr*>(&endpoint),
                  sizeof endpoint) == 0)
        return true;
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

bool TcpSocket::isConnected() const {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socketOf(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length) != 0 ||
        error != 0)
        return false;
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    return ::getpeername(socketOf(handle_), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

int TcpSocket::pendingError() const {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socketOf(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length) != 0)
        return ::WSAGetLastError();
    return error;
}

Readiness TcpSocket::waitReadable(std::chrono::milliseconds timeout) const {
    return waitFor(socketOf(handle_), false, timeout);
}

Readiness TcpSocket::waitWritable(std::chrono::milliseconds timeout) const {
    return waitFor(socketOf(handle_), true, timeout);
}

Transfer TcpSocket::send(std::span<const std::uint8_t> bytes) {
    return transferOf(::send(socketOf(handle_), reinterpret_cast<const char*>(bytes.data()),
                             chunkOf(bytes.size()), 0));
}

Transfer TcpSocket::receive(std::span<std::uint8_t> buffer) {
    return transferOf(::recv(socketOf(handle_), reinterpret_cast<char*>(buffer.data()),
                             chunkOf(buffer.size()), 0));
}

void TcpSocket::shutdown() {
    ::shutdown(socketOf(handle_), SD_BOTH);
}

std::size_t TcpSocket::bytesAvailable() const {
    u_long count = 0;
    if (::ioctlsocket(socketOf(handle_), FIONREAD, &count) != 0)
        return 0;
    return static_cast<std::size_t>(count);
}

int lastSocketError() {
    return ::WSAGetLastError();
}

std::string socketErrorText(int error) {
    return win32::errorText(static_cast<unsigned long>(error));
}

bool isAddressInUse(int error) {
    return error == WSAEADDRINUSE || error == WSAEACCES;
}

bool isConnectionRefused(int error) {
    return error == WSAECONNREFUSED;
}

std::optional<Ipv4Address> lookUpIpv4(const std::string& name) {
    if (!win32::socketsReady())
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
    if (!win32::socketsReady())
        return std::nullopt;
    std::array<char, 256> name{};
    if (::gethostname(name.data(), static_cast<int>(name.size() - 1)) != 0)
        return std::nullopt;
    return std::string(name.data());
}

void nameThisThread(const char* name) {
    // Windows 10 1607 and later; looked up so that an older system just goes without.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto setDescription = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (setDescription == nullptr)
        return;
    const std::string text(name);
    setDescription(::GetCurrentThread(), std::wstring(text.begin(), text.end()).c_str());
}

} // namespace keldora
