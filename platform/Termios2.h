#pragma once

#include <cstdint>

// The kernel's termios2 interface, kept out of the headers because <asm/termbits.h>
// clashes with <termios.h>. Both functions return 0 or the errno of the failed call.
namespace keldora::termios2 {

// Sets `rate` in both directions, including rates that have no Bxxx constant.
int setBaudRate(int fd, std::uint32_t rate);
// The output rate as the driver holds it.
int baudRate(int fd, std::uint32_t& rate);

} // namespace keldora::termios2
