#pragma once

#include "platform/NativeHandle.h"
#include "platform/TcpSocket.h"

namespace keldora {

// A socket that becomes readable when another thread says so, for a thread that waits on
// sockets (an input watch) to learn of something that is not a socket's: a connected pair of
// sockets on this computer, with a byte sent for each set() until clear() takes them.
class WakeSocket {
public:
    WakeSocket() = default;
    WakeSocket(const WakeSocket&) = delete;
    WakeSocket& operator=(const WakeSocket&) = delete;

    // Makes the pair; false, with lastSocketError(), when the system refuses.
    bool open();
    bool isOpen() const { return watched_.valid(); }
    // The end that becomes readable.
    NativeHandle handle() const { return watched_.handle(); }
    // Makes the handle readable; never waits. Safe from any thread.
    void set();
    // Makes it quiet again; never waits.
    void clear();
    void close();

private:
    TcpSocket watched_;
    TcpSocket setter_;
};

} // namespace keldora
