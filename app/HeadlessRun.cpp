#include "app/HeadlessRun.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

#include "app/TrafficLog.h"
#include "bridge/BridgeSession.h"
#include "bridge/SessionPrompts.h"
#include "platform/TerminationSignals.h"
#include "views/AnsiCodec.h"

namespace keldora {

namespace {

constexpr std::chrono::milliseconds kRefusedLineGap{1000};

const char* parityLetter(Parity parity) {
    switch (parity) {
    case Parity::Odd:
        return "O";
    case Parity::Even:
        return "E";
    case Parity::None:
        break;
    }
    return "N";
}

// The questions of the window, answered by the run's policy.
class PolicyPrompts final : public SessionPrompts {
public:
    PolicyPrompts(bool stopOnFailure, std::function<void(const QString&)> log)
        : stopOnFailure_(stopOnFailure), log_(std::move(log)) {}

    bool askStopTransmission() override {
        if (stopOnFailure_) {
            log_(QStringLiteral(
                "the device did not acknowledge a chunk: stopping (--stop-on-failure)"));
            failedForwarding = true;
            return true;
        }
        log_(QStringLiteral(
            "the device did not acknowledge a chunk: chunk dropped, forwarding goes on"));
        return false;
    }

    bool askDisconnectAnyway() override {
        log_(QStringLiteral("the device did not acknowledge Stop: stopping anyway"));
        return true;
    }

    bool failedForwarding = false;

private:
    bool stopOnFailure_;
    std::function<void(const QString&)> log_;
};

} // namespace

int runHeadless(const HeadlessOptions& options, std::FILE* events,
                const std::function<std::optional<Ipv4Address>()>& hostAddress) {
    const auto log = [events](const QString& line) {
        std::fprintf(events, "%s keldora: %s\n", logTimeStamp().constData(),
                     line.toLocal8Bit().constData());
        std::fflush(events);
    };

    std::unique_ptr<TrafficLog> traffic;
    if (!options.logFile.isEmpty()) {
        traffic = std::make_unique<TrafficLog>(options.logFile);
        if (!traffic->open()) {
            log(QStringLiteral("cannot write the traffic log %1: %2")
                    .arg(options.logFile, traffic->errorString()));
            return kExitCouldNotStart;
        }
    }

    PolicyPrompts prompts(options.stopOnFailure, log);
    SessionSetup setup;
    setup.devicePort = options.devicePort;
    setup.listenerPort = options.listenPort;
    setup.listenAddress = options.listenAddress;
    setup.hostNameAddress = hostAddress;
    BridgeSession session(prompts, std::move(setup));
    TerminationSignals termination;
    QEventLoop loop;

    QObject::connect(&session, &BridgeSession::sent, [&](const QByteArray& bytes) {
        if (traffic)
            traffic->write(bytes, false);
    });
    // On the return workers, as the port takes the bytes.
    if (traffic) {
        session.setReturnSink([&traffic](std::span<const std::uint8_t> bytes) {
            traffic->write(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                      static_cast<qsizetype>(bytes.size())),
                           true);
        });
    }
    QObject::connect(
        &session, &BridgeSession::failed, [&](SessionFailure failure, const QString& message) {
            switch (failure) {
            case SessionFailure::PortOpen:
                log(QStringLiteral("could not open serial port %1: %2")
                        .arg(options.portName, message));
                break;
            case SessionFailure::Device:
                log(QStringLiteral("connection to the device at %1 failed").arg(options.device));
                break;
            case SessionFailure::Line:
                log(message);
                break;
            case SessionFailure::Listener:
                log(QString(message).replace(QStringLiteral("\r\n"), QStringLiteral(" ")));
                break;
            case SessionFailure::Port:
                log(QStringLiteral("serial port failed: %1; waiting for it to come back")
                        .arg(message));
                break;
            }
        });
    // Refused connections make one line a second at most, however many strangers knock.
    QElapsedTimer sinceRefusedLine;
    QTimer refusedLine;
    refusedLine.setSingleShot(true);
    int refusedCount = 0;
    QString lastRefused;
    const auto logRefused = [&] {
        if (refusedCount == 0)
            return;
        log(refusedCount == 1
                ? QStringLiteral("return connection from %1 refused: not the device")
                      .arg(lastRefused)
                : QStringLiteral("%1 return connections refused, the last from %2: not the device")
                      .arg(refusedCount)
                      .arg(lastRefused));
        refusedCount = 0;
        sinceRefusedLine.start();
    };
    QObject::connect(&refusedLine, &QTimer::timeout, logRefused);
    QObject::connect(&session, &BridgeSession::refused, [&](const QString& peer, int count) {
        refusedCount += count;
        lastRefused = peer;
        if (!sinceRefusedLine.isValid() || sinceRefusedLine.hasExpired(kRefusedLineGap.count()))
            logRefused();
        else if (!refusedLine.isActive())
            refusedLine.start(kRefusedLineGap -
                              std::chrono::milliseconds(sinceRefusedLine.elapsed()));
    });
    QObject::connect(&session, &BridgeSession::portBack, [&](const QString& path) {
        log(QStringLiteral("serial port %1 is back: forwarding again").arg(path));
    });
    QObject::connect(&session, &BridgeSession::workingChanged, [&](bool working) {
        if (!working)
            loop.exit(prompts.failedForwarding ? kExitForwardingFailed : kExitStopped);
    });
    std::optional<int> stopSignal;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, [&](int number) {
        if (stopSignal)
            return;
        stopSignal = number;
        loop.exit(kExitStopped);
    });

    const LineSettings& line = options.line;
    const bool connected = session.connectBridge(
        options.portPath ? LocalSide::serialPort(*options.portPath) : LocalSide::none(), line,
        textToAnsi(options.device).toStdString());
    if (!connected)
        return kExitCouldNotStart;
    log(QStringLiteral("connected to %1 (port %2), serial port %3 at %4 %5%6%7")
            .arg(options.device)
            .arg(options.devicePort)
            .arg(options.portName)
            .arg(line.baudRate)
            .arg(line.dataBits)
            .arg(QLatin1String(parityLetter(line.parity)))
            .arg(line.stopBits));
    if (session.isListening()) {
        const std::string address = session.listenAddress();
        log(QStringLiteral("listening on %1 port %2 for the device's bytes")
                .arg(address.empty() ? QStringLiteral("all local addresses,")
                                     : QString::fromStdString(address))
                .arg(session.listenPort()));
    }

    const int status = stopSignal ? kExitStopped : loop.exec();
    if (session.isWorking()) {
        log(stopSignal ? QStringLiteral("signal %1: stopping").arg(*stopSignal)
                       : QStringLiteral("stopping"));
        try {
            session.disconnectBridge();
        } catch (const SerialPortError& error) {
            log(QStringLiteral("serial port %1 failed to close: %2")
                    .arg(options.portName, QString::fromLocal8Bit(error.what())));
        }
    }
    try {
        session.shutdown();
    } catch (const SerialPortError&) {
        // Reported above when it happened at the disconnect.
    }
    logRefused();
    log(QStringLiteral("stopped"));
    return status;
}

} // namespace keldora
