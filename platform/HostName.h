#pragma once

#include <optional>

#include "platform/Ipv4Address.h"

namespace keldora {

// The first IPv4 address of this computer's own host name, as the system's resolver gives it
// (on Debian and Ubuntu /etc/hosts usually maps the name to 127.0.1.1); none when the name
// does not resolve.
std::optional<Ipv4Address> hostNameAddress();

} // namespace keldora
