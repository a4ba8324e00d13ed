#include "PtyBaudRate.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace keldora::test {

std::uint32_t kernelBaudRate(int fd) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) < 0)
        throw std::runtime_error(std::string("TCGETS2: ") + std::strerror(errno));
    return tio.c_ospeed;
}

} // namespace keldora::test
