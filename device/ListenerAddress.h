#pragma once

#include <optional>

#include "platform/Ipv4Address.h"

namespace keldora {

// The local address for the return-channel listener; none means every local address.
//
// The host name's first IPv4 address is kept wherever the device can reach it. When that
// address is a loopback one (Debian and Ubuntu map the host name to 127.0.1.1) and the device
// is not on this computer, the device could never connect to it, so the listener takes every
// local address instead, as it does when the name does not resolve; the listener's peer check
// still turns away everyone but the device. A device on a loopback address (the simulator)
// keeps the host name's address.
std::optional<Ipv4Address> listenerAddressFor(std::optional<Ipv4Address> hostNameAddress,
                                              Ipv4Address device);

} // namespace keldora
