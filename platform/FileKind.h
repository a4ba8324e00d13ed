#pragma once

// For the POSIX implementation of the platform layer only.
#include <sys/stat.h>

namespace keldora {

// What a file of the kind `mode` gives is, in a message: "a FIFO".
inline const char* fileKindName(mode_t mode) {
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISLNK(mode))
        return "a link";
    return "not a file";
}

} // namespace keldora
