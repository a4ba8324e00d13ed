#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/Ipv4Address.h"
#include "platform/TcpSocket.h"

namespace keldora {

// A listening IPv4 TCP socket with an accept thread of its own.
// Control it from one thread at a time; the accept handler runs on the accept thread.
class TcpListener {
public:
    // Takes every accepted connection: a blocking socket, not inherited by child processes,
    // and its peer's address.
    using AcceptHandler = std::function<void(TcpSocket connection, Ipv4Address peer)>;

    explicit TcpListener(AcceptHandler onAccept);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds `address` (dotted IPv4, empty for every local address) and `port` (0 lets the
    // system choose), listens and starts the accept thread; false, with errorString(), when
    // a step fails. Returns true at once when already listening.
    bool listen(const std::string& address, std::uint16_t port);
    // Ends the accept thread, then closes the listening socket; safe to call twice.
    void close();

    bool isListening() const { return socket_.valid(); }
    // The port actually bound, 0 while not listening.
    std::uint16_t port() const { return port_; }
    const std::string& errorString() const { return error_; }
    // Why the last listen() failed, as a system error (empty after a success).
    std::error_code errorCode() const { return errorCode_; }

private:
    // What ends the accept thread, and what that thread waits on: a pipe on POSIX systems,
    // events on Windows.
    struct Wake;
    // Defined with Wake, in each system's half.
    struct WakeDeleter {
        void operator()(Wake* wake) const;
    };
    using WakePtr = std::unique_ptr<Wake, WakeDeleter>;

    bool fail(const char* step, int error);

    // The system's half (TcpListenerNative.cpp, win32/TcpListenerNative.cpp): a socket
    // listening on `local`:`port` and what wakes its accept thread; false after fail().
    bool openListening(Ipv4Address local, std::uint16_t port, TcpSocket& listening, WakePtr& wake,
                       std::uint16_t& bound);
    // Makes the accept thread end, now or at its next wait.
    static void wakeUp(Wake& wake);
    static void acceptLoop(NativeHandle listening, Wake* wake, const AcceptHandler& onAccept);

    AcceptHandler onAccept_;
    TcpSocket socket_;
    WakePtr wake_;
    std::thread acceptThread_;
    std::uint16_t port_ = 0;
    std::string error_;
    std::error_code errorCode_;
};

} // namespace keldora
