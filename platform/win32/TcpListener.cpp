#include "platform/TcpListener.h"

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/UniqueHandle.h"
#include "platform/win32/Winsock.h"

namespace keldora {

namespace {

// How long the accept thread rests when the system is out of sockets or memory, so that a
// pending connection does not turn the thread into a busy loop.
constexpr DWORD kAcceptBackOffMs = 100;

// Errors of accept() that concern only the connection being accepted.
bool isConnectionError(int error) {
    switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
    case WSAENETDOWN:
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// A socket accepted from the listening one inherits its event selection and its non-blocking
// mode; the connection's worker wants a plain blocking socket.
bool makePlainBlocking(SOCKET socket) {
    u_long blocking = 0;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return ::WSAEventSelect(socket, nullptr, 0) == 0 &&
           ::ioctlsocket(socket, FIONBIO, &blocking) == 0;
}

void acceptLoop(SOCKET listening, HANDLE stop, win32::UniqueHandle incoming,
                const TcpListener::AcceptHandler& onAccept) {
    nameThisThread("tcp-accept");
    const std::array<HANDLE, 2> events{stop, incoming.get()};
    for (;;) {
        const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()),
                                                     events.data(), FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0 + 1)
            return; // stopped, or the wait itself failed
        WSANETWORKEVENTS happened{};
        ::WSAEnumNetworkEvents(listening, incoming.get(), &happened);
        for (;;) {
            sockaddr_in peer{};
            int length = sizeof peer;
            const SOCKET accepted =
                ::accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
            if (accepted != INVALID_SOCKET) {
                TcpSocket connection(static_cast<NativeHandle>(accepted));
                if (makePlainBlocking(accepted))
                    onAccept(std::move(connection),
                             Ipv4Address::fromHostOrder(ntohl(peer.sin_addr.s_addr)));
                continue;
            }
            const int error = ::WSAGetLastError();
            if (error == WSAEWOULDBLOCK)
                break;
            if (isConnectionError(error))
                continue;
            if (::WaitForSingleObject(stop, kAcceptBackOffMs) != WAIT_TIMEOUT)
                return;
            // FD_ACCEPT is signalled again while connections wait.
            break;
        }
    }
}

} // namespace

struct TcpListener::Wake {
    win32::UniqueHandle stop = win32::makeEvent(); // set to end the accept thread
};

TcpListener::TcpListener(AcceptHandler onAccept) : onAccept_(std::move(onAccept)) {}

TcpListener::~TcpListener() {
    close();
}

bool TcpListener::fail(const char* step, int error) {
    error_ = std::string(step) + ": " + socketErrorText(error);
    errorCode_ = isAddressInUse(error) ? std::make_error_code(std::errc::address_in_use)
                                       : std::error_code(error, std::system_category());
    return false;
}

bool TcpListener::listen(const std::string& address, std::uint16_t port) {
    if (isListening())
        return true;

    std::optional<Ipv4Address> local = Ipv4Address();
    if (!address.empty())
        local = Ipv4Address::fromText(address);
    if (!local) {
        error_ = "Invalid local address: " + address;
        errorCode_ = std::make_error_code(std::errc::invalid_argument);
        return false;
    }

    TcpSocket listening = TcpSocket::open(false);
    if (!listening)
        return fail("socket", win32::socketsReady() ? lastSocketError() : WSANOTINITIALISED);
    // Windows' own rules for the address: a restart right after a stop binds although old
    // connections linger in TIME_WAIT, so no SO_REUSEADDR (which on Windows would let this
    // socket take over a port another program listens on) and no SO_EXCLUSIVEADDRUSE (which
    // keeps the port from being bound again while a connection accepted on it is active).
    const SOCKET socket = static_cast<SOCKET>(listening.handle());
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr.s_addr = htonl(local->toHostOrder());
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0)
        return fail("bind", lastSocketError());
    if (::listen(socket, SOMAXCONN) != 0)
        return fail("listen", lastSocketError());
    sockaddr_in bound{};
    int length = sizeof bound;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return fail("getsockname", lastSocketError());

    auto wake = std::make_unique<Wake>();
    win32::UniqueHandle incoming(::WSACreateEvent());
    if (!wake->stop || !incoming)
        return fail("event", static_cast<int>(::GetLastError()));
    if (::WSAEventSelect(socket, incoming.get(), FD_ACCEPT) != 0)
        return fail("WSAEventSelect", lastSocketError());

    try {
        acceptThread_ = std::thread(acceptLoop, socket, wake->stop.get(), std::move(incoming),
                                    std::cref(onAccept_));
    } catch (const std::system_error& error) {
        error_ = std::string("thread: ") + error.what();
        errorCode_ = error.code();
        return false;
    }
    socket_ = std::move(listening);
    wake_ = std::move(wake);
    port_ = ntohs(bound.sin_port);
    error_.clear();
    errorCode_.clear();
    return true;
}

void TcpListener::close() {
    if (wake_)
        ::SetEvent(wake_->stop.get());
    if (acceptThread_.joinable())
        acceptThread_.join();
    wake_.reset();
    socket_.close();
    port_ = 0;
}

} // namespace keldora
