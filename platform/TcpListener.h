#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/Ipv4Address.h"
#include "platform/UniqueFd.h"

namespace keldora {

// A listening IPv4 TCP socket with an accept thread of its own.
// Control it from one thread at a time; the accept handler runs on the accept thread.
class TcpListener {
public:
    // Takes every accepted connection: a blocking, close-on-exec socket and its peer's address.
    using AcceptHandler = std::function<void(UniqueFd connection, Ipv4Address peer)>;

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
    bool fail(const char* step, int error);

    AcceptHandler onAccept_;
    UniqueFd socket_;
    UniqueFd wakeWrite_;
    std::thread acceptThread_;
    std::uint16_t port_ = 0;
    std::string error_;
    std::error_code errorCode_;
};

} // namespace keldora
