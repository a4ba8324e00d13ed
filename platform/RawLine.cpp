#include "platform/RawLine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <termios.h>

#include "platform/Termios2.h"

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

// The termios speed constant of a baud rate; B0 when the rate has none and needs termios2.
speed_t standardSpeed(std::uint32_t rate) {
    const auto* found = std::find_if(kStandardRates.begin(), kStandardRates.end(),
                                     [rate](const StandardRate& r) { return r.rate == rate; });
    return found == kStandardRates.end() ? B0 : found->speed;
}

// The character size flag (CS5..CS8) for 5 to 8 data bits; CS8 for anything else.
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

int dataBitsOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

std::optional<Parity> parityOf(tcflag_t cflag) {
    switch (cflag & (PARENB | PARODD)) {
    case 0:
        return Parity::None;
    case PARENB | PARODD:
        return Parity::Odd;
    case PARENB:
        return Parity::Even;
    default:
        return std::nullopt;
    }
}

// The format bits of `settings` in place of the old ones; flow control by the modem lines off.
void applyFormat(termios& tio, const LineSettings& settings) {
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    tio.c_cflag |= sizeFlag(settings.dataBits);
    if (settings.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    if (settings.parity != Parity::None)
        tio.c_cflag |= PARENB;
    if (settings.parity == Parity::Odd)
        tio.c_cflag |= PARODD;
}

// Sets `tio` with the baud rate of `settings`; rates without a Bxxx constant go through termios2.
int applyWithRate(int fd, termios& tio, const LineSettings& settings) {
    const speed_t speed = standardSpeed(settings.baudRate);
    if (::cfsetspeed(&tio, speed == B0 ? B38400 : speed) < 0 || ::tcsetattr(fd, TCSANOW, &tio) < 0)
        return errno;
    return speed == B0 ? termios2::setBaudRate(fd, settings.baudRate) : 0;
}

} // namespace

int setRawLine(int fd, const LineSettings& settings) {
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0)
        return errno;
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~(INPCK | PARMRK | IGNPAR | IXON | IXOFF | IXANY);
    // A break would otherwise show up as a NUL byte in the data.
    tio.c_iflag |= IGNBRK;
    applyFormat(tio, settings);
    tio.c_cflag |= CLOCAL | CREAD;
    // With VMIN 1 a read of an empty queue on a non-blocking descriptor says EAGAIN, so 0 can
    // only mean a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return applyWithRate(fd, tio, settings);
}

int setLineFormat(int fd, const LineSettings& settings) {
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0)
        return errno;
    applyFormat(tio, settings);
    return applyWithRate(fd, tio, settings);
}

int readHeldLine(int fd, HeldLine& held) {
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0)
        return errno;
    if (const int error = termios2::baudRate(fd, held.baudRate))
        return error;
    held.dataBits = dataBitsOf(tio.c_cflag);
    held.stopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
    held.parity = parityOf(tio.c_cflag);
    held.flowControl = (tio.c_cflag & CRTSCTS) != 0 || (tio.c_iflag & (IXON | IXOFF)) != 0;
    return 0;
}

} // namespace keldora
