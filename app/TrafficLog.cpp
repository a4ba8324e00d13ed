#include "app/TrafficLog.h"

#include <QDateTime>
#include <QStringList>
#include <system_error>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/PlainFile.h"

namespace keldora {

namespace {

constexpr qsizetype kBytesPerLine = 16;
// Standard output's descriptor, on both systems.
constexpr int kStandardOutput = 1;

QString systemText(int error) {
    return QString::fromLocal8Bit(std::generic_category().message(error).c_str());
}

} // namespace

QByteArray logTimeStamp() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1();
}

TrafficLog::TrafficLog(QString path, Notice notice, qint64 limit)
    : path_(std::move(path)), notice_(std::move(notice)), limit_(limit) {}

bool TrafficLog::open() {
    std::lock_guard lock(mutex_);
    if (path_ == QLatin1String("-")) {
        if (file_.open(kStandardOutput, QIODevice::WriteOnly | QIODevice::Unbuffered,
                       QFileDevice::DontCloseHandle))
            return true;
        error_ = file_.errorString();
        return false;
    }
    const ReplaceTarget target = replaceTarget(QFile::encodeName(path_).toStdString());
    switch (target.state) {
    case PlainFileState::Regular:
    case PlainFileState::Missing:
        target_ = target.path;
        return openTarget();
    case PlainFileState::Refused:
        error_ = QString::fromLocal8Bit(refusalReason(QFile::encodeName(path_).toStdString()));
        return false;
    case PlainFileState::Failed:
        break;
    }
    error_ = systemText(errno);
    return false;
}

QString TrafficLog::errorString() const {
    std::lock_guard lock(mutex_);
    return error_;
}

bool TrafficLog::openTarget() {
    const int fd = openForAppending(target_);
    if (fd < 0) {
        error_ = errno == EEXIST ? QStringLiteral("not a regular file") : systemText(errno);
        return false;
    }
    if (!file_.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        error_ = file_.errorString();
        return false;
    }
    size_ = file_.size();
    return true;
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
    if (bytes.isEmpty())
        return;
    QStringList notices;
    {
        std::lock_guard lock(mutex_);
        if (!file_.isOpen())
            return;
        // Stamped under the lock, so that the lines of both directions stay in time order.
        const QByteArray lines = formatLines(logTimeStamp(), bytes, received);
        const bool bounded = !target_.empty();
        qsizetype done = 0;
        while (file_.isOpen() && done < lines.size()) {
            // Whole lines, as many as the file has room for.
            qsizetype end = done;
            while (end < lines.size()) {
                const qsizetype next = lines.indexOf('\n', end) + 1;
                if (bounded && size_ + (next - done) > limit_)
                    break;
                end = next;
            }
            if (end == done) {
                if (size_ > 0) {
                    if (!rotate(notices))
                        break;
                    continue;
                }
                // A single line longer than the whole limit still goes in, alone.
                end = lines.indexOf('\n', done) + 1;
            }
            errno = 0;
            const qint64 written = file_.write(lines.constData() + done, end - done);
            if (written != end - done) {
                // QFile's own text for a descriptor it was handed is "Unknown error".
                stop(notices, errno != 0 ? systemText(errno) : file_.errorString());
                break;
            }
            size_ += written;
            done = end;
        }
    }
    if (notice_) {
        for (const QString& notice : notices)
            notice_(notice);
    }
}

bool TrafficLog::rotate(QStringList& notices) {
    file_.close();
    const std::string older = target_ + ".1";
    QString olderProblem;
    if (!isMissingOrSmallRegular(older, std::numeric_limits<std::size_t>::max()))
        olderProblem = QString::fromLocal8Bit(refusalReason(older));
    else if (!renameReplacing(target_, older))
        olderProblem = systemText(errno);

    if (!openTarget()) {
        stop(notices, error_);
        return false;
    }
    if (olderProblem.isEmpty())
        return true;
    // The file stays where it is and starts again, so that it keeps its bound all the same.
    if (!file_.resize(0)) {
        stop(notices, file_.errorString());
        return false;
    }
    size_ = 0;
    notices << QStringLiteral("the traffic log %1 was emptied at its limit: %2 cannot be "
                              "replaced (%3)")
                   .arg(QString::fromLocal8Bit(target_), QString::fromLocal8Bit(older),
                        olderProblem);
    return true;
}

void TrafficLog::stop(QStringList& notices, const QString& reason) {
    file_.close();
    notices << QStringLiteral("cannot write the traffic log %1: %2; no more traffic is logged, "
                              "forwarding goes on")
                   .arg(path_, reason);
}

} // namespace keldora
