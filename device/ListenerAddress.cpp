#include "device/ListenerAddress.h"

namespace keldora {

std::optional<Ipv4Address> listenerAddressFor(std::optional<Ipv4Address> hostNameAddress,
                                              Ipv4Address device) {
    if (!hostNameAddress || hostNameAddress->isAny())
        return std::nullopt;
    if (hostNameAddress->isLoopback() && !device.isLoopback())
        return std::nullopt;
    return hostNameAddress;
}

} // namespace keldora
