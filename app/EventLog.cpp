#include "app/EventLog.h"

#include "app/TrafficLog.h"

namespace keldora {

void EventLog::operator()(const QString& line) const {
    const QString text = name_.isEmpty() ? line : name_ + QStringLiteral(": ") + line;
    std::fprintf(events_, "%s keldora: %s\n", logTimeStamp().constData(),
                 text.toLocal8Bit().constData());
    std::fflush(events_);
}

} // namespace keldora
