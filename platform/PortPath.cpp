#include "platform/PortPath.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "platform/SerialPort.h"

namespace keldora {

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISREG(mode))
        return "a regular file";
    return "not a device";
}

} // namespace

void requireCharacterDevice(const std::string& path) {
    struct stat found {};
    // stat() follows a link, as socat's link= makes one, to what it names.
    if (::stat(path.c_str(), &found) != 0) {
        std::array<char, 256> buffer{};
        // GNU strerror_r may return a static string instead of filling the buffer.
        throw SerialPortError(path + ": " + ::strerror_r(errno, buffer.data(), buffer.size()));
    }
    if (!S_ISCHR(found.st_mode))
        throw SerialPortError(path + ": " + kindOf(found.st_mode) + ", not a serial port");
}

} // namespace keldora
