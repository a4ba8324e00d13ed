#include "platform/TcpSocketNative.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

// After winsock2.h, whose types it uses.
#include <mstcpip.h>

#include "platform/win32/WindowsError.h"

namespace keldora {

namespace {

SOCKET socketOf(NativeHandle handle) {
    return static_cast<SOCKET>(handle);
}

// Options of newer Windows that mingw's headers lack (the values of the Windows SDK's
// ws2ipdef.h): the retransmission time-out in seconds, and the count of keepalive probes.
constexpr int kTcpMaxRetransmitTime = 5;
constexpr int kTcpKeepCount = 16;

int chunkOf(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, 0x7fffffff));
}

} // namespace

namespace native {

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

int closeSocket(NativeHandle socket) {
    return ::closesocket(socketOf(socket)) == 0 ? 0 : ::WSAGetLastError();
}

// select() and not WSAPoll(): WSAPoll does not report a connection that was refused on
// Windows before 10 version 2004, so the exchange would wait out its whole connect wait.
std::optional<Readiness> waitOnce(NativeHandle handle, bool forWriting,
                                  std::chrono::milliseconds timeout) {
    const SOCKET socket = socketOf(handle);
    fd_set wanted;
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(socket, &wanted);
    FD_SET(socket, &failed);
    timeval wait{};
    wait.tv_sec = static_cast<long>(timeout.count() / 1000);
    wait.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    const int rc =
        ::select(0, forWriting ? nullptr : &wanted, forWriting ? &wanted : nullptr, &failed, &wait);
    if (rc > 0)
        return FD_ISSET(socket, &wanted) ? Readiness::Ready : Readiness::ErrorOnly;
    if (rc == 0)
        return Readiness::TimedOut;
    if (::WSAGetLastError() == WSAEINTR)
        return std::nullopt;
    return Readiness::Failed;
}

std::int64_t sendSome(NativeHandle socket, std::span<const std::uint8_t> bytes) {
    return ::send(socketOf(socket), reinterpret_cast<const char*>(bytes.data()),
                  chunkOf(bytes.size()), 0);
}

std::int64_t receiveSome(NativeHandle socket, std::span<std::uint8_t> buffer) {
    return ::recv(socketOf(socket), reinterpret_cast<char*>(buffer.data()), chunkOf(buffer.size()),
                  0);
}

bool wouldBlock(int error) {
    return error == WSAEWOULDBLOCK;
}

std::error_code errorCode(int error) {
    return isAddressInUse(error) ? std::make_error_code(std::errc::address_in_use)
                                 : std::error_code(error, std::system_category());
}

// Windows has no socketpair(): a connection over the loopback interface to a listener that
// lives for the one accept, which takes only the connection made here.
bool openSocketPair(NativeHandle& first, NativeHandle& second) {
    const TcpSocket listening = TcpSocket::open(false);
    TcpSocket connecting = TcpSocket::open(false);
    if (!listening || !connecting)
        return false;
    const SOCKET listener = socketOf(listening.handle());
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof endpoint;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&endpoint), &length) != 0 ||
        ::connect(socketOf(connecting.handle()), reinterpret_cast<const sockaddr*>(&endpoint),
                  sizeof endpoint) != 0)
        return false;
    sockaddr_in mine{};
    int mineLength = sizeof mine;
    if (::getsockname(socketOf(connecting.handle()), reinterpret_cast<sockaddr*>(&mine),
                      &mineLength) != 0)
        return false;
    // Another program on this computer may connect in between: its connection is not ours.
    for (int attempt = 0; attempt < 8; ++attempt) {
        sockaddr_in peer{};
        int peerLength = sizeof peer;
        TcpSocket accepted(static_cast<NativeHandle>(
            ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength)));
        if (!accepted)
            return false;
        if (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr)
            continue;
        u_long nonBlocking = 1;
        if (::ioctlsocket(socketOf(accepted.handle()), FIONBIO, &nonBlocking) != 0 ||
            ::ioctlsocket(socketOf(connecting.handle()), FIONBIO, &nonBlocking) != 0)
            return false;
        ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted.handle()), HANDLE_FLAG_INHERIT, 0);
        first = accepted.release();
        second = connecting.release();
        return true;
    }
    ::WSASetLastError(WSAECONNREFUSED);
    return false;
}

} // namespace native

TcpSocket TcpSocket::open(bool nonBlocking) {
    if (!native::socketsReady())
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

bool TcpSocket::startConnect(Ipv4Address address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr.s_addr = htonl(address.toHostOrder());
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

void TcpSocket::shutdown() {
    ::shutdown(socketOf(handle_), SD_BOTH);
}

void TcpSocket::shutdownSending() {
    ::shutdown(socketOf(handle_), SD_SEND);
}

std::uint16_t TcpSocket::peerPort() const {
    sockaddr_in peer{};
    int length = sizeof peer;
    if (::getpeername(socketOf(handle_), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return 0;
    return ntohs(peer.sin_port);
}

bool TcpSocket::setNoDelay() {
    const BOOL on = TRUE;
    return ::setsockopt(socketOf(handle_), IPPROTO_TCP, TCP_NODELAY,
                        reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool TcpSocket::setKeepAlive() {
    const SOCKET socket = socketOf(handle_);
    // Windows probes ten times where Linux is told three; TCP_KEEPCNT (Windows 10 1703 and
    // later) brings it to the same figure where the system has it.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(kKeepAliveIdle).count());
    values.keepaliveinterval =
        static_cast<ULONG>(std::chrono::milliseconds(kKeepAliveInterval).count());
    DWORD returned = 0;
    const bool keepAlive = ::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr,
                                      0, &returned, nullptr, nullptr) == 0;
    const DWORD probes = kKeepAliveProbes;
    ::setsockopt(socket, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&probes),
                 sizeof probes);
    const DWORD limit = static_cast<DWORD>(kNoAnswerLimit.count());
    ::setsockopt(socket, IPPROTO_TCP, kTcpMaxRetransmitTime, reinterpret_cast<const char*>(&limit),
                 sizeof limit);
    return keepAlive;
}

bool TcpSocket::peerHasClosed() const {
    WSAPOLLFD entry{socketOf(handle_), POLLRDNORM, 0};
    if (::WSAPoll(&entry, 1, 0) <= 0)
        return false;
    return (entry.revents & (POLLHUP | POLLERR)) != 0;
}

int TcpSocket::pendingError() const {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socketOf(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length) != 0)
        return ::WSAGetLastError();
    return error;
}

std::size_t TcpSocket::bytesAvailable() const {
    u_long count = 0;
    if (::ioctlsocket(socketOf(handle_), FIONREAD, &count) != 0)
        return 0;
    return static_cast<std::size_t>(count);
}

// Windows keeps no such measure of a connection: the caller measures from what it read.
std::optional<std::chrono::milliseconds> TcpSocket::silentFor() const {
    return std::nullopt;
}

// WSAPoll is sound here: only readability is asked for, never the end of a connect.
int waitForAnyReadable(std::span<const NativeHandle> sockets, std::vector<bool>& ready,
                       std::optional<std::chrono::milliseconds> timeout) {
    std::vector<WSAPOLLFD> entries;
    entries.reserve(sockets.size());
    for (const NativeHandle socket : sockets)
        entries.push_back(WSAPOLLFD{socketOf(socket), POLLRDNORM, 0});
    const int rc = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()),
                             timeout ? static_cast<INT>(timeout->count()) : -1);
    ready.assign(sockets.size(), false);
    if (rc <= 0)
        return rc < 0 ? -1 : 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        ready[i] = entries[i].revents != 0;
    return rc;
}

// Sockets are kernel objects without a per-process limit of the POSIX kind.
std::optional<std::size_t> descriptorLimit() {
    return std::nullopt;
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

bool isTimedOut(int error) {
    return error == WSAETIMEDOUT;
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
