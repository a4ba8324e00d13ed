#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include <poll.h>

namespace keldora::devsim {

using Clock = std::chrono::steady_clock;

// The descriptors and the earliest deadline of one round of the event loop.
class PollSet {
public:
    static constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();

    // Watches `fd` for `events` this round; the slot finds its result after wait().
    std::size_t add(int fd, short events);
    // Makes wait() return by `when` at the latest.
    void wakeAt(Clock::time_point when);
    // Waits for a watched event or the earliest deadline; false when poll() itself fails.
    bool wait();
    // What poll() reported for the slot; 0 for kNoSlot.
    short revents(std::size_t slot) const;

private:
    std::vector<pollfd> fds_;
    std::optional<Clock::time_point> due_;
};

} // namespace keldora::devsim
