#include "platform/TcpListener.h"

#include <optional>
#include <system_error>
#include <utility>

#include "platform/TcpSocketNative.h"

namespace keldora {

TcpListener::TcpListener(AcceptHandler onAccept) : onAccept_(std::move(onAccept)) {}

TcpListener::~TcpListener() {
    close();
}

bool TcpListener::fail(const char* step, int error) {
    error_ = std::string(step) + ": " + socketErrorText(error);
    errorCode_ = native::errorCode(error);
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

    TcpSocket listening;
    WakePtr wake;
    std::uint16_t bound = 0;
    if (!openListening(*local, port, listening, wake, bound))
        return false;
    try {
        acceptThread_ =
            std::thread(acceptLoop, listening.handle(), wake.get(), std::cref(onAccept_));
    } catch (const std::system_error& error) {
        error_ = std::string("thread: ") + error.what();
        errorCode_ = error.code();
        return false;
    }
    socket_ = std::move(listening);
    wake_ = std::move(wake);
    port_ = bound;
    error_.clear();
    errorCode_.clear();
    return true;
}

void TcpListener::close() {
    if (wake_)
        wakeUp(*wake_);
    if (acceptThread_.joinable())
        acceptThread_.join();
    wake_.reset();
    socket_.close();
    port_ = 0;
}

} // namespace keldora
