#pragma once

#include <cstdint>

namespace keldora {

// What the system hands out for an open port or socket: a descriptor on POSIX systems, a
// HANDLE or SOCKET on Windows. Every one of them fits this type, and -1 is never a valid one
// (INVALID_HANDLE_VALUE and INVALID_SOCKET are -1 here too).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kInvalidNativeHandle = -1;

} // namespace keldora
