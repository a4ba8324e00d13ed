#pragma once

#include <cstdint>

namespace keldora::test {

// The output baud rate that the kernel holds for the terminal behind `fd`, through
// termios2 (which cannot share a translation unit with <termios.h>); throws
// std::runtime_error.
std::uint32_t kernelBaudRate(int fd);

} // namespace keldora::test
