#include "platform/WakeSocket.h"

#include <array>
#include <cstdint>

#include "platform/TcpSocketNative.h"

namespace keldora {

bool WakeSocket::open() {
    if (isOpen())
        return true;
    NativeHandle watched = kInvalidNativeHandle;
    NativeHandle setter = kInvalidNativeHandle;
    if (!native::socketsReady() || !native::openSocketPair(watched, setter))
        return false;
    watched_ = TcpSocket(watched);
    setter_ = TcpSocket(setter);
    return true;
}

void WakeSocket::set() {
    // A full pipe is already readable: a byte that does not fit is not missed.
    const std::uint8_t byte = 1;
    setter_.send({&byte, 1});
}

void WakeSocket::clear() {
    std::array<std::uint8_t, 64> bytes{};
    while (watched_.receive(bytes).status == Transfer::Status::Moved) {
    }
}

void WakeSocket::close() {
    watched_.close();
    setter_.close();
}

} // namespace keldora
