#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/LineSettings.h"
#include "platform/NativeHandle.h"

namespace keldora {

// A failure of the local port itself; what() is the system's message. For a failed open it
// is the port's name followed by the system's message or the setting the driver refused.
class SerialPortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Result of a write from a return-channel worker.
enum class WriteResult {
    Written,  // the port took every byte
    TimedOut, // the write time-out passed before the port took them all
    Failed,   // the port failed or a close aborted the write
    Skipped,  // the port was closed or being closed: nothing written
};

// The local end that a session forwards: a serial port, or an endpoint that behaves as one for
// a program on this computer. The session's thread reads and closes it; return workers write to
// it at the same time. close() aborts a write in flight and releases the port only after that
// write has returned.
class LocalPort {
public:
    virtual ~LocalPort() = default;

    // Safe from any thread; false from the moment a close begins.
    virtual bool isOpen() const = 0;
    // What the input watch waits on, for the session's thread; kInvalidNativeHandle when the
    // port has nothing to wait on (the poll then keeps ticking).
    virtual NativeHandle nativeHandle() const = 0;
    // True when nativeHandle() is a socket rather than a device.
    virtual bool isSocket() const { return false; }

    // Bytes waiting in the input queue; throws SerialPortError when the port fails.
    virtual std::size_t bytesWaiting() = 0;
    // Reads what is already queued, up to buffer.size(), without waiting (0 when nothing is
    // queued); throws SerialPortError when the port fails.
    virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
    // Writes all bytes within the port's write time-out; never throws. Concurrent calls take
    // turns, so the bytes of one call stay together. `taken`, when given, receives how many
    // of the bytes the port took (all of them when Written).
    virtual WriteResult write(std::span<const std::uint8_t> bytes,
                              std::size_t* taken = nullptr) = 0;
    // Aborts writes in progress, waits for them to return, then releases the port. Safe to
    // call twice; throws SerialPortError if the system fails to close it.
    virtual void close() = 0;

    // Whether the program on the far side can set the line, so that the session must keep
    // asking takeLineRequest() while no byte flows. False for a serial port.
    virtual bool followsLine() const { return false; }
    // A line that the program on the far side asked for (a baud rate it set), once; the
    // session then sets the device's line and tells lineInForce(). None for a serial port.
    virtual std::optional<LineSettings> takeLineRequest() { return std::nullopt; }
    // The line in force on the device, after a request or when forwarding starts.
    virtual void lineInForce(const LineSettings& line) { (void)line; }
    // Why the port itself turned down a setting that the far side asked for (one the device
    // has no frame for), once for each kind of setting; the session tells it.
    virtual std::optional<std::string> takeLineRefusal() { return std::nullopt; }
};

} // namespace keldora
