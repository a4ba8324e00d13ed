#include "platform/TcpListener.h"

#include <array>

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/TcpSocketNative.h"
#include "platform/win32/UniqueHandle.h"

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

} // namespace

struct TcpListener::Wake {
    win32::UniqueHandle stop = win32::makeEvent(); // set to end the accept thread
    win32::UniqueHandle incoming;                  // the listening socket's FD_ACCEPT
};

void TcpListener::WakeDeleter::operator()(Wake* wake) const {
    delete wake;
}

bool TcpListener::openListening(Ipv4Address local, std::uint16_t port, TcpSocket& listening,
                                WakePtr& wake, std::uint16_t& bound) {
    TcpSocket opened = TcpSocket::open(false);
    if (!opened)
        return fail("socket", native::socketsReady() ? lastSocketError() : WSANOTINITIALISED);
    // Windows' own rules for the address: a restart right after a stop binds although old
    // connections linger in TIME_WAIT, so no SO_REUSEADDR (which on Windows would let this
    // socket take over a port another program listens on) and no SO_EXCLUSIVEADDRUSE (which
    // keeps the port from being bound again while a connection accepted on it is active).
    const SOCKET socket = static_cast<SOCKET>(opened.handle());
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr.s_addr = htonl(local.toHostOrder());
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0)
        return fail("bind", lastSocketError());
    if (::listen(socket, SOMAXCONN) != 0)
        return fail("listen", lastSocketError());
    sockaddr_in boundEndpoint{};
    int length = sizeof boundEndpoint;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&boundEndpoint), &length) != 0)
        return fail("getsockname", lastSocketError());

    WakePtr events(new Wake);
    events->incoming = win32::UniqueHandle(::WSACreateEvent());
    if (!events->stop || !events->incoming)
        return fail("event", static_cast<int>(::GetLastError()));
    if (::WSAEventSelect(socket, events->incoming.get(), FD_ACCEPT) != 0)
        return fail("WSAEventSelect", lastSocketError());
    listening = std::move(opened);
    wake = std::move(events);
    bound = ntohs(boundEndpoint.sin_port);
    return true;
}

void TcpListener::wakeUp(Wake& wake) {
    ::SetEvent(wake.stop.get());
}

void TcpListener::acceptLoop(NativeHandle listening, Wake* wake, const AcceptHandler& onAccept) {
    nameThisThread("tcp-accept");
    const SOCKET socket = static_cast<SOCKET>(listening);
    const HANDLE stop = wake->stop.get();
    const std::array<HANDLE, 2> events{stop, wake->incoming.get()};
    for (;;) {
        const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()),
                                                     events.data(), FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0 + 1)
            return; // stopped, or the wait itself failed
        WSANETWORKEVENTS happened{};
        ::WSAEnumNetworkEvents(socket, events[1], &happened);
        for (;;) {
            sockaddr_in peer{};
            int length = sizeof peer;
            const SOCKET accepted = ::accept(socket, reinterpret_cast<sockaddr*>(&peer), &length);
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

} // namespace keldora
