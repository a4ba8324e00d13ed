#pragma once

// The device of the end-to-end benchmarks: keldora-devsim as a process of its own on
// 127.0.0.2, and the loopback helpers around it.
#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>

#include "bench/EndToEnd.h"
#include "platform/Socket.h"

namespace keldora::bench {

inline constexpr char kDeviceHost[] = "127.0.0.2";
inline constexpr char kLoopback[] = "127.0.0.1";
inline constexpr int kStartLimitMs = 10000;
inline constexpr int kStopLimitMs = 10000;

// Started processes end with the benchmark, even when it is killed.
inline void endWithParent(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t freeLoopbackPort() {
    UniqueFd fd = openTcpSocket(false);
    in_addr loopback{};
    ::inet_pton(AF_INET, kLoopback, &loopback);
    const sockaddr_in local = ipv4Endpoint(loopback, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        throw std::runtime_error("no free loopback port");
    return ntohs(bound.sin_port);
}

// Whether some program listens on 127.0.0.1:port, read from the kernel's table so that no
// connection is made (a relay that serves one connection would take it).
inline bool loopbackListening(std::uint16_t port) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string slot, local, remote, state;
    std::string line;
    std::getline(table, line);
    while (table >> slot >> local >> remote >> state) {
        if (local == wanted && state == "0A")
            return true;
        std::getline(table, line);
    }
    return false;
}

// One command exchange as the device sees it: connect, send the frame, read the reply byte,
// wait for the close. Returns the reply, or nothing when any step failed.
inline std::optional<std::uint8_t> rawExchange(const sockaddr_in& endpoint,
                                               std::span<const std::uint8_t> frame) {
    UniqueFd socket = openTcpSocket(false);
    std::uint8_t reply = 0;
    const auto size = static_cast<ssize_t>(frame.size());
    if (!socket ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) !=
            0 ||
        ::send(socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != size ||
        ::recv(socket.get(), &reply, 1, 0) != 1)
        return std::nullopt;
    std::uint8_t rest = 0;
    while (::recv(socket.get(), &rest, 1, 0) > 0) {
    }
    return reply;
}

// keldora-devsim on 127.0.0.2 at a port the system chose, quiet, its serial line a
// pseudo-terminal named by a link in a folder of its own, its return connections going to
// 127.0.0.1:returnPort; `more` are further options ("--latency", "10").
class Simulator {
public:
    explicit Simulator(std::uint16_t returnPort, const QStringList& more = {}) {
        if (!dir_.isValid())
            throw std::runtime_error("no temporary folder for the simulator");
        endWithParent(process_);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{QStringLiteral("--address"),     QString::fromLatin1(kDeviceHost),
                              QStringLiteral("--port"),        QStringLiteral("0"),
                              QStringLiteral("--link"),        linePath(),
                              QStringLiteral("--return-to"),   QString::fromLatin1(kLoopback),
                              QStringLiteral("--return-port"), QString::number(returnPort),
                              QStringLiteral("--quiet")};
        process_.start(QStringLiteral(KELDORA_DEVSIM_PATH), arguments + more);
        if (!process_.waitForStarted(kStartLimitMs))
            throw std::runtime_error("keldora-devsim did not start: " +
                                     process_.errorString().toStdString());
        const QRegularExpression listening(
            QStringLiteral("listening for commands on 127\\.0\\.0\\.2:(\\d+)"));
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartLimitMs);
        while (Clock::now() < deadline) {
            process_.waitForReadyRead(100);
            log_ += QString::fromUtf8(process_.readAll());
            if (const auto match = listening.match(log_); match.hasMatch()) {
                port_ = static_cast<std::uint16_t>(match.captured(1).toUInt());
                break;
            }
            if (process_.state() == QProcess::NotRunning)
                break;
        }
        if (port_ == 0)
            throw std::runtime_error("keldora-devsim did not listen: " + log_.toStdString());
        ::inet_pton(AF_INET, kDeviceHost, &address_);
    }
    ~Simulator() { stop(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    std::uint16_t port() const { return port_; }
    sockaddr_in endpoint() const { return ipv4Endpoint(address_, port_); }
    // The far end of its serial line, where the far device's program sits.
    QString linePath() const { return dir_.filePath(QStringLiteral("line")); }

    // The time stamp of the first line of its log from `from` on that ends with `text`, on the
    // system clock (the simulator stamps its lines in UTC to the millisecond), and the
    // offset just past that line; nothing when no such line comes within `limit`.
    struct Stamped {
        std::chrono::system_clock::time_point at;
        qsizetype next = 0;
    };
    std::optional<Stamped> waitForLogLine(const QString& text, qsizetype from,
                                          std::chrono::milliseconds limit) {
        const QRegularExpression line(
            QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3})Z ") +
                QRegularExpression::escape(text) + QStringLiteral("$"),
            QRegularExpression::MultilineOption);
        const auto deadline = Clock::now() + limit;
        for (;;) {
            log_ += QString::fromUtf8(process_.readAll());
            if (const auto match = line.match(log_, from); match.hasMatch()) {
                QDateTime stamp = QDateTime::fromString(match.captured(1),
                                                        QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
                stamp.setTimeSpec(Qt::UTC);
                if (!stamp.isValid())
                    return std::nullopt;
                return Stamped{std::chrono::system_clock::time_point(
                                   std::chrono::milliseconds(stamp.toMSecsSinceEpoch())),
                               match.capturedEnd()};
            }
            if (Clock::now() >= deadline || process_.state() == QProcess::NotRunning)
                return std::nullopt;
            process_.waitForReadyRead(20);
        }
    }
    // How much of its log has been read so far.
    qsizetype logSize() {
        log_ += QString::fromUtf8(process_.readAll());
        return log_.size();
    }

    // Ends it as Ctrl-C does; true when it exited with status 0. Safe to call twice.
    bool stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(kStopLimitMs)) {
                process_.kill();
                process_.waitForFinished(kStopLimitMs);
                return false;
            }
        }
        return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString log_;
    std::uint16_t port_ = 0;
    in_addr address_{};
};

} // namespace keldora::bench
