#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/devsim/PollSet.h"

namespace keldora::devsim {

class Log;

// Keeps a listener from spinning when accept() fails for lack of descriptors or memory: the
// pending connection stays queued and the listener stays readable, so each failure pauses
// accepting for a while, and the failures are summed up in at most one log line a second.
class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kPause{150};
    static constexpr std::chrono::seconds kReportInterval{1};

    explicit AcceptBackoff(const Log& log) : log_(log) {}

    // Whether accept() failed with an error that only time (closed descriptors) cures.
    static bool isShortage(int error);

    // An accept() that failed with such an error at `now`, while a connection was waiting.
    void failed(int error, Clock::time_point now);
    // Such an error right after accepting: the last descriptor is taken, but no one may be
    // waiting (accept() takes a descriptor before it looks for a connection), so this only
    // pauses accepting.
    void full(Clock::time_point now);
    // An accept() that worked.
    void succeeded();

    // Whether the listener is watched this round; wakes the round for what is due.
    bool prepare(PollSet& set, Clock::time_point now) const;
    // Writes the line that has become due, if any.
    void dispatch(Clock::time_point now);

private:
    bool mayReport(Clock::time_point now) const;
    void report(const std::string& text, Clock::time_point now);

    const Log& log_;
    Clock::time_point pausedUntil_{};
    std::optional<Clock::time_point> lastReport_;
    std::uint64_t unreported_ = 0;
    bool failing_ = false;
    bool recoveryUnreported_ = false;
};

} // namespace keldora::devsim
