#pragma once

#include <cstdint>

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

} // namespace keldora
