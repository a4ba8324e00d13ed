/*
 * Gathers descriptors and the earliest deadline, then turns them into one poll() call whose
 * results are read back by slot.
 */
#include "tools/devsim/PollSet.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace keldora::devsim {

std::size_t PollSet::add(int fd, short events) {
    fds_.push_back({fd, events, 0});
    return fds_.size() - 1;
}

void PollSet::wakeAt(Clock::time_point when) {
    due_ = due_ ? std::min(*due_, when) : when;
}

bool PollSet::wait() {
    int timeout = -1;
    if (due_) {
        // Rounded up: 0.4 ms cut to 0 would make poll() return before the deadline, again and
        // again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - Clock::now());
        timeout =
            static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
    }
    const int rc = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), timeout);
    if (rc < 0 && errno != EINTR)
        return false;
    // After a signal no slot may report an event, so the round passes as an empty one.
    if (rc < 0) {
        for (pollfd& entry : fds_)
            entry.revents = 0;
    }
    return true;
}

short PollSet::revents(std::size_t slot) const {
    return slot < fds_.size() ? fds_[slot].revents : 0;
}

} // namespace keldora::devsim
