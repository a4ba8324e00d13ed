#include "device/CommandFrame.h"

#include <algorithm>

namespace keldora {

std::array<std::uint8_t, 8> configureFrame(const LineSettings& settings) {
    const std::uint32_t baud = settings.baudRate;
    return {
        kCmdConfigure,
        static_cast<std::uint8_t>(baud >> 24),
        static_cast<std::uint8_t>(baud >> 16),
        static_cast<std::uint8_t>(baud >> 8),
        static_cast<std::uint8_t>(baud),
        static_cast<std::uint8_t>(settings.dataBits),
        static_cast<std::uint8_t>(settings.stopBits),
        static_cast<std::uint8_t>(settings.parity),
    };
}

std::array<std::uint8_t, 1> startFrame() {
    return {kCmdStart};
}

std::array<std::uint8_t, 1> stopFrame() {
    return {kCmdStop};
}

std::size_t buildDataFrame(DataFrameBuffer& buffer, std::span<const std::uint8_t> payload) {
    // The length byte cannot describe more, so a longer payload is cut rather than overrun.
    const std::size_t n = std::min(payload.size(), kMaxDataPayload);
    buffer[0] = kCmdData;
    buffer[1] = static_cast<std::uint8_t>(n);
    std::copy_n(payload.begin(), n, buffer.begin() + 2);
    return n + 2;
}

std::size_t commandFrameLength(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return 0;
    switch (bytes[0]) {
    case kCmdConfigure:
        return 8;
    case kCmdData:
        return bytes.size() >= 2 ? 2 + std::size_t{bytes[1]} : 0;
    default:
        return 1;
    }
}

} // namespace keldora
