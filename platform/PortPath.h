#pragma once

#include <string>

namespace keldora {

// Lets the serial port at `path` be opened only when it is a character device, or a link to
// one; throws SerialPortError ("path: why") for anything else. It looks without opening
// anything, so that a FIFO, a folder or a file at the port's path can neither hold the caller
// up nor release a program that waits for a reader of it.
void requireCharacterDevice(const std::string& path);

} // namespace keldora
