#pragma once

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTest>

#include <cstdint>

namespace keldora::test {

// keldora-devsim as a process of its own on 127.0.0.2, its serial line a pseudo-terminal
// reached through the link `line`, returning bytes to 127.0.0.1:`returnPort`. Header only.
struct Simulator {
    QProcess process;
    QString log;
    std::uint16_t port = 0; // where it takes commands
    QString line;

    // False when it did not start listening within 10 s.
    bool start(const QString& program, const QString& linkPath, std::uint16_t returnPort) {
        line = linkPath;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program,
                      {QStringLiteral("--address"), QStringLiteral("127.0.0.2"),
                       QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--link"),
                       linkPath, QStringLiteral("--return-to"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--return-port"), QString::number(returnPort)});
        if (!process.waitForStarted())
            return false;
        const QRegularExpression listening(
            QStringLiteral("listening for commands on 127\\.0\\.0\\.2:(\\d+)"));
        QRegularExpressionMatch match;
        QDeadlineTimer deadline(10000);
        while (!(match = listening.match(read())).hasMatch() && !deadline.hasExpired())
            process.waitForReadyRead(100);
        port = static_cast<std::uint16_t>(match.captured(1).toUInt());
        return match.hasMatch();
    }

    // Everything it has logged so far.
    const QString& read() {
        log += QString::fromUtf8(process.readAllStandardOutput());
        return log;
    }

    ~Simulator() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished(5000);
        }
    }
};

} // namespace keldora::test
