/*
 * Thins out repeated lines with one single-shot timer for each kind. tell() logs a line or counts
 * it while the timer runs; the timer's end and flush() both go through close(), which tells what
 * was held.
 */
#include "app/RepeatedLines.h"

#include <QTimer>

#include <utility>

namespace keldora {

RepeatedLines::RepeatedLines(std::function<void(const QString&)> log,
                             std::chrono::milliseconds window, QObject* parent)
    : QObject(parent), log_(std::move(log)), window_(window) {}

RepeatedLines::~RepeatedLines() = default;

void RepeatedLines::tell(const QString& kind, const QString& line) {
    Kind& entry = kinds_[kind];
    if (entry.window == nullptr) {
        entry.window = new QTimer(this);
        entry.window->setSingleShot(true);
        connect(entry.window, &QTimer::timeout, this, [this, kind] { close(kinds_[kind]); });
    }
    if (entry.window->isActive()) {
        ++entry.held;
        entry.last = line;
        return;
    }
    log_(line);
    entry.window->start(window_);
}

void RepeatedLines::close(Kind& kind) {
    // A window that ends with nothing held is not started again, so the next line of its kind is
    // logged at once.
    if (kind.held == 0)
        return;
    log_(kind.held == 1
             ? kind.last
             : QStringLiteral("%1 (%2 times in the last minute)").arg(kind.last).arg(kind.held));
    kind.held = 0;
    // The next one waits a window again, so a steady failure makes a line a window.
    kind.window->start(window_);
}

void RepeatedLines::flush() {
    for (auto& [name, kind] : kinds_) {
        // close() may start the timer again, so the stop has to come after it.
        close(kind);
        if (kind.window != nullptr)
            kind.window->stop();
    }
}

} // namespace keldora
