#include "ports/VirtualPort.h"

namespace keldora {

// Windows has no pseudo-terminals that a serial port program could open; a pair of virtual
// ports comes from a driver such as com0com there.
bool virtualPortAvailable() {
    return false;
}

std::string defaultVirtualPortLink() {
    return {};
}

std::string chooseVirtualPortLink(const std::string&, const std::string&) {
    return {};
}

std::unique_ptr<LocalPort> openVirtualPort(const std::string& link, const LineSettings&) {
    throw SerialPortError(link + ": Keldora's virtual port needs Linux");
}

} // namespace keldora
