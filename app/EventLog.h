#pragma once

#include <QString>

#include <cstdio>

namespace keldora {

// Headless mode's event lines: whole lines with one call each, from whichever thread tells
// them, stamped with UTC and, for a bridge of a file, led by its name. A line that cannot be
// written (nobody reads the events any more) is dropped.
class EventLog {
public:
    explicit EventLog(std::FILE* events, QString name = {})
        : events_(events), name_(std::move(name)) {}

    void operator()(const QString& line) const;
    // The lines of the bridge `name`.
    EventLog named(const QString& name) const { return EventLog(events_, name); }

private:
    std::FILE* events_;
    QString name_;
};

} // namespace keldora
