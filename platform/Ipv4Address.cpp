#include "platform/Ipv4Address.h"

#include <arpa/inet.h>

namespace keldora {

std::optional<Ipv4Address> Ipv4Address::fromText(std::string_view dotted) {
    const std::string text(dotted);
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return Ipv4Address(ntohl(address.s_addr));
}

std::string Ipv4Address::toText() const {
    in_addr address{};
    address.s_addr = htonl(value_);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace keldora
