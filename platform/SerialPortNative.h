#pragma once

// For platform/ only: the system's half of SerialPort. SerialPort.cpp holds what does not depend
// on the system (the checks and their texts, the count of the port's users, the write turn, the
// order of a close); SerialPortNative.cpp (termios) and win32/SerialPortNative.cpp (the Win32 API)
// hold the system calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/LineSettings.h"
#include "platform/NativeHandle.h"
#include "platform/SerialPort.h"

namespace keldora {

// Throws the SerialPortError of a failed open of `path`.
[[noreturn]] void failOpen(const std::string& path, const std::string& what);

// Throws for the first of `wanted` that the driver of `path` does not hold; data bits and parity
// are left out where the driver has a fixed format (a pseudo-terminal runs 8 data bits without
// parity, whatever it is told).
void checkHeld(const std::string& path, const LineSettings& wanted, const HeldLine& held,
               bool fixedFormat);

// The system calls of one SerialPort, for its whole life. SerialPort makes the calls that use the
// open port only while it counts them as users, and open() and close() only while no one else
// can use the port.
class SerialPortNative {
public:
    // Throws SerialPortError when the system cannot give what every open needs.
    explicit SerialPortNative(WriteTimeouts timeouts);
    ~SerialPortNative();
    SerialPortNative(const SerialPortNative&) = delete;
    SerialPortNative& operator=(const SerialPortNative&) = delete;

    // Opens `path` exclusively and sets it up, checking with checkHeld(); keeps it only once
    // every step has succeeded, and throws SerialPortError otherwise.
    void open(const std::string& path, const LineSettings& settings);
#ifndef _WIN32
    // Keeps `terminal`, opened and set up by SerialPort's caller, as the open port.
    void adopt(UniqueFd terminal);
#endif
    NativeHandle handle() const;

    // As SerialPort's own; they throw SerialPortError.
    std::size_t bytesWaiting();
    std::size_t read(std::span<std::uint8_t> buffer);
    // Writes until the port has taken every byte, the deadline passes, the port fails or
    // abortWrites() is called; `taken` receives how many bytes the port took.
    WriteResult write(std::span<const std::uint8_t> bytes,
                      std::chrono::steady_clock::time_point deadline, std::size_t& taken);
    // The first step of a close: a write in progress, or one about to begin, gives up.
    void abortWrites();
    // Releases the port and makes ready for the next open; the system's message when it
    // failed to close the device.
    std::optional<std::string> close();

private:
    // The port's descriptor, or its HANDLE with the events of its overlapped calls.
    struct Handles;
    const std::unique_ptr<Handles> handles_;
};

} // namespace keldora
