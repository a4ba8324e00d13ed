#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/LineSettings.h"
#include "platform/LocalPort.h"
#include "platform/NativeHandle.h"

#ifndef _WIN32
#include "platform/UniqueFd.h"
#endif

namespace keldora {

inline constexpr std::chrono::milliseconds kWriteTimeoutPerByte{100};
inline constexpr std::chrono::milliseconds kWriteTimeoutBase{1000};

// A write may take perByte for each byte plus base before it times out.
struct WriteTimeouts {
    std::chrono::milliseconds perByte = kWriteTimeoutPerByte;
    std::chrono::milliseconds base = kWriteTimeoutBase;
};

// The local serial port: raw 8-bit line, no flow control, DTR and RTS inactive.
// One thread may read while others write; close() aborts a write in flight and
// releases the port only after that write has returned.
class SerialPort final : public LocalPort {
public:
    explicit SerialPort(WriteTimeouts timeouts = {});
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device at `path` exclusively with `settings`; throws SerialPortError
    // and then holds nothing. Call it while the port is closed.
    void open(const std::string& path, const LineSettings& settings);
#ifndef _WIN32
    // Takes `terminal`, a terminal that the caller has opened and set up itself (the master side
    // of a pseudo-terminal), in place of open(); throws SerialPortError and then holds nothing.
    // Call it while the port is closed.
    void adopt(UniqueFd terminal);
#endif
    // Safe from any thread; false from the moment a close begins.
    bool isOpen() const override;
    // The open port's descriptor (a HANDLE on Windows), for the input watch on the thread
    // that opens and closes it; kInvalidNativeHandle when closed.
    NativeHandle nativeHandle() const override;

    // Bytes waiting in the input queue; throws SerialPortError when the port fails
    // or has hung up.
    std::size_t bytesWaiting() override;
    // Reads what is already queued, up to buffer.size(), without waiting (0 when nothing
    // is queued); throws SerialPortError when the port fails or has hung up.
    std::size_t read(std::span<std::uint8_t> buffer) override;
    // Writes all bytes, waiting at most writeTimeout(bytes.size()) from the call; never
    // throws. Concurrent calls take turns, so the bytes of one call stay together. `taken`,
    // when given, receives how many of the bytes the port took (all of them when Written).
    WriteResult write(std::span<const std::uint8_t> bytes, std::size_t* taken = nullptr) override;
    // Aborts writes in progress, waits for them to return, then releases the port.
    // Safe to call twice; throws SerialPortError if the system fails to close the device.
    void close() override;

    static std::chrono::milliseconds writeTimeout(std::size_t byteCount,
                                                  WriteTimeouts timeouts = {});

private:
    // Implementation detail owned by platform/SerialPort.cpp.
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace keldora
