#pragma once

// For the POSIX implementation of the platform layer only: the link that names a virtual port.
#include <string>

namespace keldora {

// Makes `link` a symbolic link to `target`, the user side of a pseudo-terminal. It is made only
// where nothing stands, or in place of a leftover link of this user's to a pseudo-terminal that
// no running Keldora of this user's holds (one that a Keldora which ended without removing it
// left behind, whether that pseudo-terminal is gone or its number has been given to another
// program since); and only in a folder where no other user can replace it: the user's own that
// not everyone may write to, or a sticky one such as /tmp. Anything else there is left untouched,
// a link to the pseudo-terminal of a running Keldora too. Throws SerialPortError ("link: why",
// naming the Keldora's process where one holds it) when the link is not made.
void makeVirtualPortLink(const std::string& link, const std::string& target);

// Removes `link` if it is still this user's link to `target`; whatever else is there now stays.
void removeVirtualPortLink(const std::string& link, const std::string& target);

} // namespace keldora
