#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/LineSettings.h"
#include "platform/LocalPort.h"

namespace keldora {

// What a session forwards on this computer's side.
struct LocalSide {
    enum class Kind {
        None,        // no local port: the device is configured and bytes are sent by hand
        SerialPort,  // the serial port at `name`, a device path
        NetworkPort, // a network serial port (RFC 2217) served on `name`, "ADDRESS:PORT"
        VirtualPort, // Keldora's own pseudo-terminal, with `name` the link to make to it (Linux)
    };
    Kind kind = Kind::None;
    std::string name;

    static LocalSide none() { return {}; }
    static LocalSide serialPort(std::string path) { return {Kind::SerialPort, std::move(path)}; }

    // A port that failed may be opened again at the same path when it is back. Only a serial
    // port may, and not a pseudo-terminal named by its own number (/dev/pts/N): the system hands
    // that number out again to whatever asks next (a terminal window, say), while a link to one
    // (socat's link=) is made again with the pair.
    bool mayReopen() const { return kind == Kind::SerialPort && name.rfind("/dev/pts/", 0) != 0; }

    friend bool operator==(const LocalSide&, const LocalSide&) = default;
};

// Opens the local port for a side other than None with the line's settings; throws
// SerialPortError, and then holds nothing.
using LocalPortOpener =
    std::function<std::unique_ptr<LocalPort>(const LocalSide& side, const LineSettings& line)>;

// The kinds this build knows.
std::unique_ptr<LocalPort> openLocalPort(const LocalSide& side, const LineSettings& line);

} // namespace keldora
