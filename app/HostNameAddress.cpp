#include "app/MainSeams.h"

#include "platform/TcpSocket.h"

namespace keldora {

std::string hostNameAddress()
{
    const std::optional<std::string> name = localHostName();
    if (!name)
        return {};
    const std::optional<Ipv4Address> address = lookUpIpv4(*name);
    return address ? address->toText() : std::string();
}

} // namespace keldora
