/*
 * Turns a side's kind and name into an open port, or throws.
 */
#include "ports/LocalSide.h"

#include "ports/NetworkPort.h"
#include "platform/SerialPort.h"
#include "ports/VirtualPort.h"

namespace keldora {

std::unique_ptr<LocalPort> openLocalPort(const LocalSide& side, const LineSettings& line) {
    switch (side.kind) {
    case LocalSide::Kind::SerialPort: {
        auto port = std::make_unique<SerialPort>();
        // If this throws, the unique_ptr frees the port during unwinding.
        port->open(side.name, line);
        return port;
    }
    case LocalSide::Kind::NetworkPort:
        return openNetworkPort(side.name, line);
    case LocalSide::Kind::VirtualPort:
        return openVirtualPort(side.name, line);
    case LocalSide::Kind::None:
        break;
    }
    // Reached for None, and for a value outside the enumerators, so no null port is returned here.
    throw SerialPortError("no local port to open");
}

} // namespace keldora
