#include "app/LiveLog.h"

#include <utility>

namespace keldora {

bool LiveLog::start(const QString& path, TrafficLog::Notice notice, QString& error) {
    auto log = std::make_shared<TrafficLog>(path, std::move(notice), limit_);
    if (!log->open()) {
        error = log->errorString();
        return false;
    }
    std::lock_guard lock(mutex_);
    log_ = std::move(log);
    path_ = path;
    return true;
}

void LiveLog::stop() {
    std::shared_ptr<TrafficLog> last;
    {
        std::lock_guard lock(mutex_);
        last = std::exchange(log_, nullptr);
        path_.clear();
    }
    // The file closes here, or after the write that still holds it.
}

QString LiveLog::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void LiveLog::write(const QByteArray& bytes, bool received) {
    std::shared_ptr<TrafficLog> log;
    {
        std::lock_guard lock(mutex_);
        log = log_;
    }
    if (log)
        log->write(bytes, received);
}

} // namespace keldora
