#include "platform/TermiosFlags.h"

#include <algorithm>
#include <array>

namespace keldora {

namespace {

struct StandardRate {
    std::uint32_t rate;
    speed_t speed;
};

constexpr std::array kStandardRates{
    StandardRate{50, B50},         StandardRate{75, B75},         StandardRate{110, B110},
    StandardRate{134, B134},       StandardRate{150, B150},       StandardRate{200, B200},
    StandardRate{300, B300},       StandardRate{600, B600},       StandardRate{1200, B1200},
    StandardRate{1800, B1800},     StandardRate{2400, B2400},     StandardRate{4800, B4800},
    StandardRate{9600, B9600},     StandardRate{19200, B19200},   StandardRate{38400, B38400},
    StandardRate{57600, B57600},   StandardRate{115200, B115200}, StandardRate{230400, B230400},
    StandardRate{460800, B460800}, StandardRate{921600, B921600},
};

} // namespace

speed_t standardSpeed(std::uint32_t rate) {
    const auto* found = std::find_if(kStandardRates.begin(), kStandardRates.end(),
                                     [rate](const StandardRate& r) { return r.rate == rate; });
    return found == kStandardRates.end() ? B0 : found->speed;
}

tcflag_t sizeFlag(int dataBits) {
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

} // namespace keldora
