#pragma once

#include <algorithm>
#include <chrono>

namespace keldora {

// The time left until `deadline` in whole milliseconds, rounded up: 0 once it has passed, and at
// most 2^31 - 1 ms, which every system's timed wait takes as a time and never as "forever".
inline std::chrono::milliseconds millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(0x7fffffff));
}

} // namespace keldora
