#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace keldora {

// UTC with milliseconds, as every log line of Keldora's starts: 2024-05-01T11:45:07.123Z.
QByteArray logTimeStamp();

// The traffic of a run without a window, written as text: one line per 16 bytes with the
// time, the direction (> to the device, < from it), the bytes in hex and as characters.
//
// The file is a regular file (created when missing), or a link to one where the link and the
// file both belong to this user; "-" stands for standard output. Anything else (a FIFO, a
// device, a folder, another user's link) is refused at open(), and nothing is opened that
// could wait. The file never grows past its limit: a full file becomes FILE.1 (replacing a
// regular file there) and a new FILE begins; when FILE.1 is something else or cannot be
// replaced, FILE is emptied instead. A log reached through a link rotates where the link
// leads. Standard output is not rotated.
//
// write() may be called from any thread; a mutex keeps each call's lines together and the
// rotation whole.
class TrafficLog {
public:
    static constexpr qint64 kDefaultLimit = qint64{64} * 1024 * 1024;
    // A line for the run's events: a rotation that emptied the file, and the first failed
    // write, after which nothing more is written. Called on the thread that wrote.
    using Notice = std::function<void(const QString& line)>;

    explicit TrafficLog(QString path, Notice notice = {}, qint64 limit = kDefaultLimit);
    // Opens the file for appending; false with errorString() when it is refused or cannot be
    // opened.
    bool open();
    QString errorString() const;

    // Any thread: the sent bytes come from the session's thread, the received ones from the
    // return workers.
    void write(const QByteArray& bytes, bool received);

    // The lines that `bytes` give, each starting with `timeStamp`.
    static QByteArray formatLines(const QByteArray& timeStamp, const QByteArray& bytes,
                                  bool received);

private:
    // Makes room for the next lines; false when the file can no longer be written.
    bool rotate(QStringList& notices);
    bool openTarget();
    void stop(QStringList& notices, const QString& reason);

    const QString path_; // as given, for messages
    const Notice notice_;
    const qint64 limit_;
    mutable std::mutex mutex_;
    std::string target_; // the file written: the end of a link; empty for standard output
    QFile file_;
    qint64 size_ = 0;
    QString error_;
};

} // namespace keldora
