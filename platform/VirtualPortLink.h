#pragma once

// For the POSIX implementation of the platform layer only: the link that names a virtual port.
#include <string>

namespace keldora {

// Makes `link` a symbolic link to `target`, the user side of a pseudo-terminal. It is made only
// where nothing stands, or in place of a dead link of this user's to a pseudo-terminal that no
// longer exists (one that a Keldora which ended without removing it left behind); and only in a
// folder where no other user can replace it: the user's own that not everyone may write to, or a
// sticky one such as /tmp. Anything else there is left untouched. Throws SerialPortError ("link:
// why") when the link is not made.
void makeVirtualPortLink(const std::string& link, const std::string& target);

// Removes `link` if it is still this user's link to `target`; whatever else is there now stays.
void removeVirtualPortLink(const std::string& link, const std::string& target);

} // namespace keldora
