#pragma once

#include <memory>
#include <string>

#include "platform/LineSettings.h"
#include "platform/LocalPort.h"

namespace keldora {

// Keldora's own serial port, where the system has pseudo-terminals (Linux): Keldora holds the
// master side, and the program that uses the remote line opens a link to the user side as it
// would a serial port. Keldora keeps the user side open too, so that program may close and open
// the link again at will without a hang-up on Keldora's side; an exclusive flag (TIOCEXCL) that
// the program sets is cleared once it has closed the link, as a real port's would end.

// This build can make one.
bool virtualPortAvailable();

// Where the window makes the link: $XDG_RUNTIME_DIR/keldora/ttyKeldora where that folder is
// this user's own (it is made, mode 0700), so that no other user can take the name; else
// /tmp/ttyKeldora-USER after this user's name (or number), or, where another user's file stands
// there, the first of /tmp/ttyKeldora-USER-2 ... -9 that is free. Empty where there is no
// virtual port.
std::string defaultVirtualPortLink();
// The same rule with the runtime folder (none: "") and the shared folder given.
std::string chooseVirtualPortLink(const std::string& runtimeFolder,
                                  const std::string& sharedFolder);

// Makes a pseudo-terminal, sets it raw with `line`, makes `link` a symbolic link to its user side
// (see makeVirtualPortLink() for where it may be made) and returns it open as a local port. Its
// close removes the link. It follows the line that the program on the link sets: the baud rate
// and the stop bits, which a pseudo-terminal keeps (it always runs 8 data bits without parity,
// whatever it is told, so data bits and parity stay those of `line`). A setting the device has
// no frame for (mark or space parity, hardware flow control, a baud rate of 0) is set back to
// the line in force on the pseudo-terminal and told once by takeLineRefusal(). Throws
// SerialPortError, and then holds nothing.
std::unique_ptr<LocalPort> openVirtualPort(const std::string& link, const LineSettings& line);

} // namespace keldora
