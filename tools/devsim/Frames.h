#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/SerialPort.h"

namespace keldora::devsim {

// "Configure", "Start", "Stop", "Data"; empty for a code the device does not know.
std::string commandName(std::uint8_t code);

// The reply byte that acknowledges a command; none for a code the device does not know.
std::optional<std::uint8_t> ackFor(std::uint8_t code);

// The four numbers of a Configure frame as they came, unchecked.
struct ConfigureValues {
    std::uint32_t baudRate = 0;
    std::uint8_t dataBits = 0;
    std::uint8_t stopBits = 0;
    std::uint8_t parity = 0;
};
ConfigureValues configureValues(std::span<const std::uint8_t> frame);
// The settings, or none when a value is outside what a serial line can take.
std::optional<LineSettings> lineSettings(const ConfigureValues& values);

// "115200 8N1"; a parity value other than 0, 1, 2 shows as '?'.
std::string lineText(std::uint32_t baudRate, int dataBits, int stopBits, int parity);
std::string lineText(const LineSettings& settings);

// One line about a whole frame: "Configure 115200 8N1", "Data, 5 bytes", "unknown command 07".
std::string describeFrame(std::span<const std::uint8_t> frame);

} // namespace keldora::devsim
