#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <mutex>

namespace keldora {

// The local time with milliseconds and the offset from UTC, as log lines start.
QByteArray logTimeStamp();

// The traffic of a run without a window, written as text: one line per 16 bytes with the
// time, the direction (> to the device, < from it), the bytes in hex and as characters.
// The file never grows past its limit: a full file becomes FILE.1 (replacing the one
// before) and a new FILE begins.
class TrafficLog {
public:
    static constexpr qint64 kDefaultLimit = 64 * 1024 * 1024;

    explicit TrafficLog(QString path, qint64 limit = kDefaultLimit);
    // Opens the file for appending; false with errorString() when it cannot.
    bool open();
    QString errorString() const { return file_.errorString(); }

    // Any thread: the sent bytes come from the session's thread, the received ones from the
    // return workers.
    void write(const QByteArray& bytes, bool received);

    // The lines that `bytes` give, without their time stamps' line starts: for tests.
    static QByteArray formatLines(const QByteArray& timeStamp, const QByteArray& bytes,
                                  bool received);

private:
    void rotate();

    QString path_;
    qint64 limit_;
    std::mutex mutex_; // guards the file
    QFile file_;
};

} // namespace keldora
