#pragma once

#include <cstdint>

#include <termios.h>

namespace keldora {

// The termios speed constant of a baud rate; B0 when the rate has none and needs termios2.
speed_t standardSpeed(std::uint32_t rate);

// The character size flag (CS5..CS8) for 5 to 8 data bits; CS8 for anything else.
tcflag_t sizeFlag(int dataBits);

} // namespace keldora
