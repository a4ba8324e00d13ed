#include "tools/devsim/AcceptBackoff.h"

#include <cerrno>
#include <string>

#include "platform/Socket.h"
#include "tools/devsim/Log.h"

namespace keldora::devsim {

namespace {

std::string timesText(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " time" : " times");
}

} // namespace

bool AcceptBackoff::isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void AcceptBackoff::failed(int error, Clock::time_point now) {
    pausedUntil_ = now + kPause;
    failing_ = true;
    recoveryUnreported_ = false;
    ++unreported_;
    if (!mayReport(now))
        return;
    report("accepting a command connection failed: " + systemErrorText(error) + " (" +
               timesText(unreported_) + " since the last report); trying again every " +
               std::to_string(kPause.count()) + " ms",
           now);
}

void AcceptBackoff::full(Clock::time_point now) {
    pausedUntil_ = now + kPause;
}

void AcceptBackoff::succeeded() {
    if (!failing_)
        return;
    failing_ = false;
    recoveryUnreported_ = true;
}

bool AcceptBackoff::prepare(PollSet& set, Clock::time_point now) const {
    if (recoveryUnreported_)
        set.wakeAt(*lastReport_ + kReportInterval);
    if (now < pausedUntil_) {
        set.wakeAt(pausedUntil_);
        return false;
    }
    return true;
}

void AcceptBackoff::dispatch(Clock::time_point now) {
    if (!recoveryUnreported_ || !mayReport(now))
        return;
    recoveryUnreported_ = false;
    report("accepting command connections again" +
               (unreported_ > 0 ? " (failed " + timesText(unreported_) + " since the last report)"
                                : std::string()),
           now);
}

bool AcceptBackoff::mayReport(Clock::time_point now) const {
    return !lastReport_ || now - *lastReport_ >= kReportInterval;
}

void AcceptBackoff::report(const std::string& text, Clock::time_point now) {
    log_.info(text);
    lastReport_ = now;
    unreported_ = 0;
}

} // namespace keldora::devsim
