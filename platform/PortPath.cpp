#include "platform/PortPath.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "platform/FileKind.h"
#include "platform/SerialPort.h"

namespace keldora {

void requireCharacterDevice(const std::string& path) {
    struct stat found {};
    // stat() follows a link, as socat's link= makes one, to what it names.
    if (::stat(path.c_str(), &found) != 0) {
        std::array<char, 256> buffer{};
        // GNU strerror_r may return a static string instead of filling the buffer.
        throw SerialPortError(path + ": " + ::strerror_r(errno, buffer.data(), buffer.size()));
    }
    if (!S_ISCHR(found.st_mode))
        throw SerialPortError(path + ": " + fileKindName(found.st_mode) + ", not a serial port");
}

} // namespace keldora
