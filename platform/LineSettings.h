#pragma once

#include <cstdint>
#include <optional>

namespace keldora {

enum class Parity { None, Odd, Even };

// The format of the serial line, the same for the local port and the device's line.
struct LineSettings {
    std::uint32_t baudRate = 115200;
    int dataBits = 8; // 5..8
    int stopBits = 1; // 1 or 2
    Parity parity = Parity::None;

    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// A line's format as its driver holds it, read back after it was set.
struct HeldLine {
    std::uint32_t baudRate = 0;
    int dataBits = 0;
    int stopBits = 0;             // 0 for a count other than 1 or 2
    std::optional<Parity> parity; // none for a parity other than these three
    bool flowControl = false;     // hardware or software flow control is on
};

} // namespace keldora
