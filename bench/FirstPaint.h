#pragma once

// What the start-up and memory benchmarks read in a window's process: the moment its first
// frame is painted, on a clock that every process of the machine shares, and its peak memory.
// Qt Widgets only, so that the bare anchor program links nothing of Keldora.
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

namespace keldora::bench {

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine.
inline std::int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The process's peak resident memory so far (VmHWM), in kB; 0 when it cannot be read.
inline long peakMemoryKb() {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (!file)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            kb = std::atol(line + 6);
            break;
        }
    }
    std::fclose(file);
    return kb;
}

// Calls `done` once the widget's first paint has ended: the paint event of a window comes
// first, and its children paint in the same pass, before the next queued call runs.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* window, std::function<void()> done) : done_(std::move(done)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && done_) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, std::exchange(done_, {}));
        }
        return false;
    }

private:
    std::function<void()> done_;
};

} // namespace keldora::bench
