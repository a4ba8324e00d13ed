#include "platform/HostName.h"

#include "platform/TcpSocket.h"

namespace keldora {

std::optional<Ipv4Address> hostNameAddress() {
    const std::optional<std::string> name = localHostName();
    if (!name)
        return std::nullopt;
    return lookUpIpv4(*name);
}

} // namespace keldora
