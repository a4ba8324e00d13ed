#pragma once

#include <cstdint>

namespace keldora {

// The device takes its commands on this TCP port and returns its serial bytes to the same
// port number on this computer.
inline constexpr std::uint16_t kDevicePort = 2321;
inline constexpr std::uint16_t kListenPort = 2321;

} // namespace keldora
