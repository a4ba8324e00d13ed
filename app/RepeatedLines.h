#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>

class QTimer;

namespace keldora {

inline constexpr std::chrono::milliseconds kRepeatWindow{60000};

// Event lines of one kind at most once a window: the first is told at once; those that follow
// within the window are counted, and the last of them is told with the count when the window
// ends. A failure that repeats fifty times a second then costs one line a minute.
class RepeatedLines : public QObject {
    Q_OBJECT

public:
    explicit RepeatedLines(std::function<void(const QString&)> log,
                           std::chrono::milliseconds window = kRepeatWindow,
                           QObject* parent = nullptr);
    ~RepeatedLines() override;
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    void tell(const QString& kind, const QString& line);
    // Tells what was counted and not told yet (at the end of a run).
    void flush();

private:
    struct Kind {
        QTimer* window = nullptr;
        int held = 0;
        QString last;
    };
    void close(Kind& kind);

    std::function<void(const QString&)> log_;
    std::chrono::milliseconds window_;
    std::map<QString, Kind> kinds_;
};

} // namespace keldora
