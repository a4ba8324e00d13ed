#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

#include "app/TrafficLog.h"

namespace keldora {

// The window's traffic log, started and stopped while forwarding runs: a TrafficLog, the same
// as headless mode's --log, that both directions write to from their own threads. A write that
// meets a stop goes to the log it began with, which closes once the last write is done.
class LiveLog {
public:
    explicit LiveLog(qint64 limit = TrafficLog::kDefaultLimit) : limit_(limit) {}

    // Logs to `path` from now on, in place of any log before; false with `error` when the file
    // is refused or cannot be opened, and then the log before goes on. `notice` as TrafficLog's.
    bool start(const QString& path, TrafficLog::Notice notice, QString& error);
    void stop();
    // The file logged to; empty while nothing is logged.
    QString path() const;
    // Any thread.
    void write(const QByteArray& bytes, bool received);

private:
    const qint64 limit_;
    mutable std::mutex mutex_;
    std::shared_ptr<TrafficLog> log_;
    QString path_;
};

} // namespace keldora
