#pragma once

// errno in one place, for the POSIX half of the platform layer and the Linux-only tools and tests.
#include <cerrno>
#include <string>

namespace keldora {

// The system's message for an errno value.
std::string systemErrorText(int error);

// Repeats a system call that a signal interrupted before it did anything.
template <typename Call> auto retryOnEintr(Call&& call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

} // namespace keldora
