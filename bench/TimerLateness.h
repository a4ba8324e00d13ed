#pragma once

// How late the event loop of the user-interface thread is: a 10 ms precise timer on that
// thread notes, for each tick, by how much it came later than its period after the tick before.
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "bench/EndToEnd.h"

namespace keldora::bench {

inline constexpr std::chrono::milliseconds kLatenessPeriod{10};

struct TimerLateness {
    TimerLateness() {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(kLatenessPeriod);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            if (last)
                milliseconds.push_back(
                    std::max(0.0, millisecondsBetween(*last, now) -
                                      static_cast<double>(kLatenessPeriod.count())));
            last = now;
        });
    }
    void start() {
        last.reset();
        timer.start();
    }
    void stop() { timer.stop(); }

    QTimer timer;
    std::optional<Clock::time_point> last;
    std::vector<double> milliseconds;
};

} // namespace keldora::bench
