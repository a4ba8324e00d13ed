#pragma once

// A terminal device set up as a raw serial line, as the serial port and the simulator's line use
// it.
#include "platform/LineSettings.h"

namespace keldora {

// Sets the terminal `fd` up as a raw 8-bit line with `settings`: no flow control, parity shaping
// the line format only (never checked on input), breaks ignored, and a read returning as soon as
// one byte is there. Rates without a Bxxx constant go through termios2. Returns 0, or the errno
// of the call that failed.
int setRawLine(int fd, const LineSettings& settings);

// Sets only the line format of the terminal `fd` (the baud rate, data bits, stop bits and parity,
// with mark or space parity and hardware flow control off) and keeps every other setting of the
// program that uses it. Returns 0, or the errno of the call that failed.
int setLineFormat(int fd, const LineSettings& settings);

// What the driver of the terminal `fd` holds now; returns 0, or the errno of the call that failed.
int readHeldLine(int fd, HeldLine& held);

} // namespace keldora
