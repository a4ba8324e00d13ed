#include "app/TrafficLog.h"

#include <QDateTime>

#include <algorithm>

namespace keldora {

namespace {

constexpr qsizetype kBytesPerLine = 16;

} // namespace

QByteArray logTimeStamp() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs).toLatin1();
}

TrafficLog::TrafficLog(QString path, qint64 limit)
    : path_(std::move(path)), limit_(limit), file_(path_) {}

bool TrafficLog::open() {
    return file_.open(QIODevice::WriteOnly | QIODevice::Append);
}

QByteArray TrafficLog::formatLines(const QByteArray& timeStamp, const QByteArray& bytes,
                                   bool received) {
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray text;
    for (qsizetype start = 0; start < bytes.size(); start += kBytesPerLine) {
        const qsizetype count = std::min(kBytesPerLine, bytes.size() - start);
        text += timeStamp;
        text += received ? " < " : " > ";
        QByteArray chars;
        for (qsizetype i = 0; i < kBytesPerLine; ++i) {
            if (i < count) {
                const auto byte = static_cast<unsigned char>(bytes.at(start + i));
                text += kHex[byte >> 4];
                text += kHex[byte & 0x0F];
                text += ' ';
                chars += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
            } else {
                text += "   ";
            }
        }
        text += "| ";
        text += chars;
        text += '\n';
    }
    return text;
}

void TrafficLog::write(const QByteArray& bytes, bool received) {
    const std::lock_guard lock(mutex_);
    if (!file_.isOpen() || bytes.isEmpty())
        return;
    const QByteArray lines = formatLines(logTimeStamp(), bytes, received);
    if (file_.size() + lines.size() > limit_ && file_.size() > 0)
        rotate();
    file_.write(lines);
    file_.flush();
}

void TrafficLog::rotate() {
    file_.close();
    const QString older = path_ + QStringLiteral(".1");
    QFile::remove(older);
    QFile::rename(path_, older);
    file_.setFileName(path_);
    file_.open(QIODevice::WriteOnly | QIODevice::Append);
}

} // namespace keldora
