#include "app/HeadlessRun.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>

#include "app/TrafficLog.h"
#include "bridge/BridgeSession.h"
#include "bridge/LineChoices.h"
#include "bridge/SessionPrompts.h"
#include "platform/NetworkPort.h"
#include "platform/TcpSocket.h"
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

QString seconds(std::chrono::milliseconds wait) {
    return QString::number(static_cast<double>(wait.count()) / 1000.0);
}

// Why the last exchange of `session` was not acknowledged, for an event line.
QString failureReason(const BridgeSession& session) {
    const auto system = [&session] {
        return QString::fromLocal8Bit(socketErrorText(session.lastExchangeError()));
    };
    switch (session.lastExchangeFailure()) {
    case ExchangeFailure::None:
        break;
    case ExchangeFailure::NoAddress:
        return QStringLiteral("the address gives no IPv4 address to connect to");
    case ExchangeFailure::NoSocket:
        return QStringLiteral("no socket: %1").arg(system());
    case ExchangeFailure::Refused:
        return QStringLiteral("connection refused");
    case ExchangeFailure::ConnectFailed:
        return QStringLiteral("no connection: %1").arg(system());
    case ExchangeFailure::ConnectTimedOut:
        return QStringLiteral("no connection within %1 s")
            .arg(seconds(session.exchangeTimings().connectWait));
    case ExchangeFailure::NoReply:
        return QStringLiteral("no reply within %1 s")
            .arg(seconds(session.exchangeTimings().replyWait));
    case ExchangeFailure::Closed:
        return QStringLiteral("the device closed the connection without a reply");
    case ExchangeFailure::ConnectionLost:
        return QStringLiteral("the connection failed before a reply: %1").arg(system());
    case ExchangeFailure::WrongReply:
        return QStringLiteral("wrong reply");
    }
    return QStringLiteral("acknowledged");
}

QString signalName(int number) {
    switch (number) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
#ifdef SIGHUP
    case SIGHUP:
        return QStringLiteral("SIGHUP");
#endif
    default:
        break;
    }
    return QStringLiteral("signal %1").arg(number);
}

// The questions of the window, answered by the run's policy.
class PolicyPrompts final : public SessionPrompts {
public:
    // `device` names the device in the lines; `why` tells why the exchange behind a question
    // failed.
    PolicyPrompts(bool stopOnFailure, QString device, std::function<void(const QString&)> log,
                  std::function<QString()> why)
        : stopOnFailure_(stopOnFailure), device_(std::move(device)), log_(std::move(log)),
          why_(std::move(why)) {}

    bool askStopTransmission() override {
        if (stopOnFailure_) {
            log_(QStringLiteral("the device at %1 did not acknowledge a chunk (%2): stopping "
                                "(--stop-on-failure)")
                     .arg(device_, why_()));
            failedForwarding_ = true;
            return true;
        }
        log_(QStringLiteral("the device at %1 did not acknowledge a chunk (%2): chunk dropped, "
                            "forwarding goes on")
                 .arg(device_, why_()));
        return false;
    }

    bool askDisconnectAnyway() override {
        log_(QStringLiteral("the device at %1 did not acknowledge Stop (%2): stopping anyway")
                 .arg(device_, why_()));
        return true;
    }

    // A chunk the device did not acknowledge ended the run.
    bool failedForwarding() const { return failedForwarding_; }

private:
    bool failedForwarding_ = false;
    bool stopOnFailure_;
    QString device_;
    std::function<void(const QString&)> log_;
    std::function<QString()> why_;
};

} // namespace

int runHeadless(const HeadlessOptions& options, std::FILE* events,
                const std::function<std::optional<Ipv4Address>()>& hostAddress) {
    // First, so that neither a signal nor a reader of the events that went away can end the
    // run unannounced from here on.
    TerminationSignals termination;
    // Whole lines with one call each, from whichever thread tells them; a line that cannot be
    // written (nobody reads the events any more) is dropped.
    const auto log = [events](const QString& line) {
        std::fprintf(events, "%s keldora: %s\n", logTimeStamp().constData(),
                     line.toLocal8Bit().constData());
        std::fflush(events);
    };

    std::unique_ptr<TrafficLog> traffic;
    if (!options.logFile.isEmpty()) {
        traffic = std::make_unique<TrafficLog>(options.logFile, log);
        if (!traffic->open()) {
            log(QStringLiteral("cannot write the traffic log %1: %2")
                    .arg(options.logFile, traffic->errorString()));
            return kExitCouldNotStart;
        }
    }

    // The session comes later; its client tells why an exchange failed once it is there.
    const BridgeSession* running = nullptr;
    PolicyPrompts prompts(options.stopOnFailure, options.device, log,
                          [&running] { return running ? failureReason(*running) : QString(); });
    SessionSetup setup;
    if (options.networkPort) {
        if (const std::optional<QString> warning = networkPortWarning(options))
            log(*warning);
        setup.openPort = [log, takeover = options.networkTakeover](const LocalSide& side,
                                                                   const LineSettings& line) {
            if (side.kind != LocalSide::Kind::NetworkPort)
                return openLocalPort(side, line);
            const auto client = [](const std::string& name) {
                return QStringLiteral("RFC 2217 client ") + QString::fromStdString(name);
            };
            NetworkPortEvents events{
                [log, client](const std::string& name) {
                    log(client(name) + QStringLiteral(" connected"));
                },
                [log, client](const std::string& name) {
                    log(client(name) + QStringLiteral(" left"));
                },
                [log, client](const std::string& name, const std::string& current) {
                    log(client(name) + QStringLiteral(" refused: %1 is connected")
                                           .arg(QString::fromStdString(current)));
                },
                [log, client](const std::string& name, std::chrono::seconds silence) {
                    log(client(name) +
                        QStringLiteral(" gone: no answer for %1 s").arg(silence.count()));
                },
                [log, client](const std::string& name, const std::string& previous) {
                    log(client(name) + QStringLiteral(" took the port from %1, which is closed")
                                           .arg(QString::fromStdString(previous)));
                },
                [log, client](const std::string& name, std::chrono::milliseconds waited) {
                    log(client(name) +
                        QStringLiteral(" closed: it took nothing for %1 s").arg(seconds(waited)));
                }};
            std::unique_ptr<NetworkPort> port =
                openNetworkPort(side.name, line, std::move(events), takeover);
            log(QStringLiteral("serving RFC 2217 on %1, one client at a time%2")
                    .arg(QString::fromStdString(port->endpoint().toText()),
                         takeover ? QStringLiteral(" (a new client takes over)") : QString()));
            return std::unique_ptr<LocalPort>(std::move(port));
        };
    }
    setup.devicePort = options.devicePort;
    setup.listenerPort = options.listenPort;
    setup.listenAddress = options.listenAddress;
    setup.hostNameAddress = hostAddress;
    BridgeSession session(prompts, std::move(setup));
    running = &session;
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
                // The virtual port's message begins with its link.
                log(options.virtualPortLink
                        ? QStringLiteral("could not make the virtual port: %1").arg(message)
                        : QStringLiteral("could not open serial port %1: %2")
                              .arg(options.portName, message));
                break;
            case SessionFailure::Device:
                log(QStringLiteral("connection to the device at %1 (port %2) failed: %3")
                        .arg(options.device, QString::number(options.devicePort),
                             failureReason(session)));
                break;
            case SessionFailure::Line:
                // A line the device did not take: the line names the device and why, so that
                // one whose device is off learns it from the first line.
                log(message.startsWith(QLatin1String("the device did not acknowledge")) &&
                            session.lastExchangeFailure() != ExchangeFailure::None
                        ? QStringLiteral("%1 (the device at %2: %3)")
                              .arg(message, options.device, failureReason(session))
                        : message);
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
    QObject::connect(&session, &BridgeSession::lineChanged, [&](const LineSettings& changed) {
        log(QStringLiteral("the program on %1 set the line: the device now runs at %2")
                .arg(options.portName, lineSettingsText(changed)));
    });
    QObject::connect(&session, &BridgeSession::portBack, [&](const QString& path) {
        log(QStringLiteral("serial port %1 is back: forwarding again").arg(path));
    });
    QObject::connect(&session, &BridgeSession::workingChanged, [&](bool working) {
        if (!working)
            loop.exit(prompts.failedForwarding() ? kExitForwardingFailed : kExitStopped);
    });
    std::optional<int> stopSignal;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, [&](int number) {
        if (stopSignal)
            return;
        stopSignal = number;
        loop.exit(kExitStopped);
    });

    const LineSettings& line = options.line;
    LocalSide side;
    if (options.networkPort)
        side = {LocalSide::Kind::NetworkPort, *options.networkPort};
    else if (options.virtualPortLink)
        side = {LocalSide::Kind::VirtualPort, *options.virtualPortLink};
    else if (options.portPath)
        side = LocalSide::serialPort(*options.portPath);
    const bool connected =
        session.connectBridge(side, line, textToAnsi(options.device).toStdString());
    if (!connected)
        return kExitCouldNotStart;
    log(QStringLiteral("connected to %1 (port %2), %3 %4 at %5 %6%7%8")
            .arg(options.device)
            .arg(options.devicePort)
            .arg(options.virtualPortLink ? QStringLiteral("virtual port")
                                         : QStringLiteral("serial port"))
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
        log(stopSignal ? QStringLiteral("%1: stopping").arg(signalName(*stopSignal))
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
