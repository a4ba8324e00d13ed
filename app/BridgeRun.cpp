/*
 * Runs one bridge without a window: it opens the optional traffic log, creates the session,
 * connects it to the device and turns the session's signals into event lines. PolicyPrompts
 * answers the session's questions and remembers whether a failure ended the run, which decides the
 * exit status. A failed first connection is either final or tried again from a timer with growing
 * waits. Whatever ends the run goes through finish(), which closes the session, writes the lines
 * still held back and the totals, and emits ended() once. As start() itself can end the run,
 * ended() has to be connected before it is called.
 */
#include "app/BridgeRun.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/CommandLine.h"
#include "app/RepeatedLines.h"
#include "app/TrafficLog.h"
#include "bridge/BridgeSession.h"
#include "bridge/DeviceWatch.h"
#include "bridge/ExchangeReason.h"
#include "bridge/LineChoices.h"
#include "bridge/SessionPrompts.h"
#include "platform/TerminationSignals.h"
#include "ports/NetworkPort.h"
#include "ports/PortText.h"
#include "views/AnsiCodec.h"

namespace keldora {

namespace {

// Shortest time between two lines about refused return connections; refusals in between are
// counted into the next line.
constexpr std::chrono::milliseconds kRefusedLineGap{1000};
// While the device does not answer, a line says so at most this often.
constexpr std::chrono::milliseconds kAwayLineGap{60000};

// One decimal, rounded: 1500 ms gives "1.5" and 61234 ms gives "61.2".
QString seconds(std::chrono::milliseconds wait) {
    return QString::number(static_cast<double>(wait.count()) / 1000.0, 'f', 1);
}

// The cast cuts off the fraction: 2500 ms gives "2", and anything below 1000 ms gives "0".
QString wholeSeconds(std::chrono::milliseconds wait) {
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

// Why the last exchange of `session` was not acknowledged, for an event line.
QString failureReason(const BridgeSession& session) {
    // One snapshot supplies the failure, the system error and the timings, so the three belong to
    // the same moment.
    const SessionState state = session.state();
    return exchangeFailureText(state.lastFailure, state.lastSystemError, state.timings);
}

QString totalsLine(const SessionCounts& counts) {
    return QStringLiteral("totals: from the port %1 bytes read, %2 acknowledged, %3 dropped in %4 "
                          "pieces; from the device %5 bytes returned, %6 written to the port, %7 "
                          "not written")
        .arg(counts.portRead)
        .arg(counts.acknowledged)
        .arg(counts.dropped)
        .arg(counts.droppedPieces)
        .arg(counts.returned)
        .arg(counts.written)
        .arg(counts.notWritten);
}

// QByteArray copies the bytes here, so the result does not depend on the span's buffer afterwards.
QByteArray bytesOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())};
}

// Serves the RFC 2217 port with event lines for its clients; other kinds open as they are.
LocalPortOpener portOpener(const EventLog& log, bool takeover) {
    // The opener is kept in the session's setup and called after portOpener() has returned, so it
    // holds its own copies of the log and the flag. The event callbacks below copy the log for the
    // same reason.
    return [log, takeover](const LocalSide& side, const LineSettings& line) {
        if (side.kind != LocalSide::Kind::NetworkPort)
            return openLocalPort(side, line);
        const auto client = [](const std::string& name) {
            return QStringLiteral("RFC 2217 client ") + QString::fromStdString(name);
        };
        // The callbacks are matched by position. The first two take the same arguments, as do the
        // refusal and the takeover, so swapping such a pair would still compile and put the wrong
        // line in the log.
        NetworkPortEvents events{
            [log, client](const std::string& name) {
                log(client(name) + QStringLiteral(" connected"));
            },
            [log, client](const std::string& name) { log(client(name) + QStringLiteral(" left")); },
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
                log(client(name) + QStringLiteral(" closed: it took nothing for %1 s")
                                       .arg(static_cast<double>(waited.count()) / 1000.0));
            }};
        std::unique_ptr<NetworkPort> port =
            openNetworkPort(side.name, line, std::move(events), takeover);
        // Logged only once the port is open, and with the endpoint the port itself reports rather
        // than the text it was asked for.
        log(QStringLiteral("serving RFC 2217 on %1, one client at a time%2")
                .arg(QString::fromStdString(port->endpoint().toText()),
                     takeover ? QStringLiteral(" (a new client takes over)") : QString()));
        // The conversion is spelled out because both returns of a lambda without a stated return
        // type must have the same type.
        return std::unique_ptr<LocalPort>(std::move(port));
    };
}

} // namespace

// The questions of the window, answered by the run's policy.
class PolicyPrompts final : public SessionPrompts {
public:
    PolicyPrompts(bool stopOnFailure, QString device, EventLog log)
        : stopOnFailure_(stopOnFailure), device_(std::move(device)), log_(std::move(log)) {}

    // The session's constructor takes the prompts, so the session can be handed over only
    // afterwards. Until then the pointer is null, and the answers below allow for that. The
    // prompts do not own the session.
    void setSession(const BridgeSession* session) { session_ = session; }

    // A device that does not answer is left to the watch, which probes it at once: the run ends
    // when that probe fails too (see stopBecauseAway()), not at one lost reply.
    bool askStopTransmission() override {
        // False keeps forwarding with the chunk dropped. Only a failure that does not mean the
        // device is unreachable, with the option set, gets as far as stopping here.
        if (!stopOnFailure_ || session_ == nullptr ||
            meansUnreachable(session_->state().lastFailure))
            return false;
        log_(QStringLiteral("the device at %1 did not acknowledge a chunk (%2): stopping "
                            "(--stop-on-failure)")
                 .arg(device_, failureReason(*session_)));
        failedForwarding_ = true;
        return true;
    }

    // The answer is yes whatever the policy, since nobody is there to ask; a device that does not
    // confirm Stop cannot hold up the end of the run. It does not count as failed forwarding.
    bool askDisconnectAnyway() override {
        log_(QStringLiteral("the device at %1 did not acknowledge Stop (%2): stopping anyway")
                 .arg(device_, session_ != nullptr ? failureReason(*session_) : QString()));
        return true;
    }

    // With --stop-on-failure, a device that does not answer a probe either ends the run.
    bool stopBecauseAway(const DeviceState& state) {
        // With failedProbes at 0 the device has only just been found silent, so the run goes on;
        // the next report with a count of 1 or more ends it if the option is set.
        if (!stopOnFailure_ || state.answers || state.failedProbes == 0)
            return false;
        log_(QStringLiteral("the device at %1 does not answer (%2): stopping (--stop-on-failure)")
                 .arg(device_, state.reason));
        failedForwarding_ = true;
        return true;
    }

    // A chunk the device did not acknowledge, or a device gone, ended the run.
    bool failedForwarding() const { return failedForwarding_; }

private:
    // Once set it stays set. The workingChanged handler in start() reads it to choose between
    // kExitForwardingFailed and kExitStopped.
    bool failedForwarding_ = false;
    bool stopOnFailure_;
    QString device_;
    EventLog log_;
    const BridgeSession* session_ = nullptr;
};

BridgeRun::BridgeRun(BridgeOptions options, RunContext context, EventLog log, bool startAgain,
                     QObject* parent)
    : QObject(parent), options_(std::move(options)), context_(std::move(context)),
      log_(std::move(log)), startAgain_(startAgain) {}

// Left to the member order, repeated_ would be destroyed before session_, since it is declared
// after it, although the session's signal handlers use it.
BridgeRun::~BridgeRun() {
    // The session's workers may still call the traffic log: the session goes first.
    session_.reset();
}

// The order matters. repeated_ and the prompts must exist before the session that reports through
// them, and the traffic log before the return sink that keeps a pointer to it. The signal handlers
// and timers are set up before the first connectOnce(), because a failing attempt tells its reason
// through them.
void BridgeRun::start() {
    repeated_ = std::make_unique<RepeatedLines>(log_, kRepeatWindow, this);
    if (!options_.logFile.isEmpty()) {
        traffic_ = std::make_unique<TrafficLog>(options_.logFile, log_);
        if (!traffic_->open()) {
            log_(QStringLiteral("cannot write the traffic log %1: %2")
                     .arg(options_.logFile, traffic_->errorString()));
            // This ends the run even when startAgain_ is set: only a failed connection is tried
            // again. No session exists yet, so finish() just emits ended().
            finish(kExitCouldNotStart);
            return;
        }
    }
    if (const std::optional<QString> warning = networkPortWarning(options_))
        log_(*warning);

    prompts_ = std::make_unique<PolicyPrompts>(options_.stopOnFailure, options_.device, log_);
    SessionSetup setup;
    setup.openPort = portOpener(log_, options_.networkTakeover);
    setup.devicePort = options_.devicePort;
    setup.listenerPort = context_.listenPort;
    setup.listenAddress = context_.listenAddress;
    setup.hostNameAddress = context_.hostAddress;
    setup.listener = context_.listener;
    setup.probeInterval = options_.probeInterval;
    // Unattended, a run that cannot hear the device ends at once (and a service is restarted).
    setup.listenBeforeConfigure = true;
    // The session gets a reference to the prompts, so they must outlive it; being declared before
    // session_, they are destroyed after it.
    session_ = std::make_unique<BridgeSession>(*prompts_, std::move(setup));
    prompts_->setSession(session_.get());
    session_->setStopRequest([] { return TerminationSignals::requested(); });

    connect(session_.get(), &BridgeSession::sent, this, [this](const QByteArray& bytes) {
        if (traffic_)
            traffic_->write(bytes, false);
    });
    // On the return workers, as the port takes the bytes.
    if (traffic_) {
        // The sink holds a plain pointer, taken once. The traffic log must therefore stay in place
        // until the session and its workers are gone.
        session_->setReturnSink([traffic = traffic_.get()](std::span<const std::uint8_t> bytes) {
            traffic->write(bytesOf(bytes), true);
        });
    }
    connect(session_.get(), &BridgeSession::failed, this,
            [this](SessionFailure failure, const QString& message) {
                // A failed start is told under the key "start" for both the port and the device,
                // as it can come back with each new attempt. The other failures go straight to the
                // log.
                switch (failure) {
                case SessionFailure::PortOpen:
                    // The virtual port's message begins with its link.
                    repeated_->tell(
                        QStringLiteral("start"),
                        options_.side.kind == LocalSide::Kind::VirtualPort
                            ? QStringLiteral("could not make the virtual port: %1").arg(message)
                            : QStringLiteral("could not open %1: %2")
                                  .arg(portPhrase(options_.side), message));
                    break;
                case SessionFailure::Device:
                    repeated_->tell(QStringLiteral("start"),
                                    QStringLiteral("connection to the device at %1 (port %2) "
                                                   "failed: %3")
                                        .arg(options_.device, QString::number(options_.devicePort),
                                             failureReason(*session_)));
                    break;
                // The device and the reason are added by recognising the start of the message, so
                // a change to that wording where the message is made must be repeated here.
                // Without a recorded failure there is no reason to add, and the message stands as
                // it is.
                case SessionFailure::Line:
                    // A line the device did not take: the line names the device and why, so
                    // that one whose device is off learns it from the first line.
                    log_(message.startsWith(QLatin1String("the device did not acknowledge")) &&
                                 session_->state().lastFailure != ExchangeFailure::None
                             ? QStringLiteral("%1 (the device at %2: %3)")
                                   .arg(message, options_.device, failureReason(*session_))
                             : message);
                    break;
                case SessionFailure::Listener: {
                    // Line breaks inside the reason become spaces, so that the event stays on one
                    // line.
                    const QString reason =
                        QString(message).replace(QStringLiteral("\r\n"), QStringLiteral(" "));
                    // While the session is working the reason is enough; the address and port are
                    // added only when listening failed at the start.
                    if (session_->isWorking()) {
                        log_(reason);
                        break;
                    }
                    const std::string address = session_->state().listenAddress;
                    // An empty address stands for every local one. The comma belongs to that text,
                    // so that the line reads "cannot listen on all local addresses, port ...".
                    log_(QStringLiteral("cannot listen on %1 port %2 for the device's bytes: %3")
                             .arg(address.empty() ? QStringLiteral("all local addresses,")
                                                  : QString::fromStdString(address))
                             .arg(session_->state().listenPort)
                             .arg(reason));
                    break;
                }
                case SessionFailure::Port:
                    log_(QStringLiteral("serial port failed: %1; waiting for it to come back")
                             .arg(message));
                    break;
                }
            });
    refusedLine_ = new QTimer(this);
    refusedLine_->setSingleShot(true);
    connect(refusedLine_, &QTimer::timeout, this, &BridgeRun::logRefused);
    // Refused connections make one line a second at most, however many strangers knock.
    connect(session_.get(), &BridgeSession::refused, this, [this](const QString& peer, int count) {
        // Example with the gap of 1000 ms: a refusal at 0 ms is logged at once, one at 300 ms
        // starts the timer for the remaining 700 ms, and one at 600 ms finds it running and is
        // only counted. At 1000 ms a single line tells of two refusals and names the last peer. A
        // lastRefusedLine_ of -1 means that no line was written yet.
        refusedCount_ += count;
        lastRefused_ = peer;
        const qint64 since = QDateTime::currentMSecsSinceEpoch() - lastRefusedLine_;
        if (lastRefusedLine_ < 0 || since >= kRefusedLineGap.count())
            logRefused();
        else if (!refusedLine_->isActive())
            refusedLine_->start(kRefusedLineGap - std::chrono::milliseconds(since));
    });
    connect(session_.get(), &BridgeSession::chunkDropped, this,
            [this](std::size_t bytes, const QString& reason) {
                const SessionState state = session_->state();
                // Without a reply it is open whether the chunk or only its acknowledgement was
                // lost, so the line says that the device may have the bytes.
                const bool mayHaveTaken = state.lastFailure == ExchangeFailure::NoReply;
                repeated_->tell(
                    QStringLiteral("chunk"),
                    QStringLiteral("the device at %1 did not acknowledge a chunk of %2 bytes "
                                   "(%3%4): chunk dropped, %5 bytes dropped since Connect, "
                                   "forwarding goes on")
                        .arg(options_.device)
                        .arg(bytes)
                        .arg(reason, mayHaveTaken ? QStringLiteral("; the device may have taken it")
                                                  : QString())
                        .arg(state.counts.dropped));
            });
    connect(session_.get(), &BridgeSession::returnLost, this,
            [this](const QString& peer, std::uint64_t bytes, const QString& reason) {
                repeated_->tell(QStringLiteral("return"),
                                QStringLiteral("return connection from %1 ended with %2 bytes "
                                               "the port did not take (%3); %4 not written "
                                               "since Connect")
                                    .arg(peer)
                                    .arg(bytes)
                                    .arg(reason)
                                    .arg(session_->state().counts.notWritten));
            });
    // Started by deviceChanged() when the device falls silent and stopped when it is back. In
    // between it repeats the notice with the time the silence began and the bytes dropped since.
    awayLine_ = new QTimer(this);
    awayLine_->setInterval(kAwayLineGap);
    connect(awayLine_, &QTimer::timeout, this, [this] {
        const SessionState now = session_->state();
        const DeviceState& state = now.deviceState;
        if (state.answers)
            return;
        log_(QStringLiteral("the device at %1 still does not answer since %2 (%3); %4 bytes "
                            "dropped meanwhile")
                 .arg(options_.device, state.awaySince.toString(QStringLiteral("HH:mm:ss")),
                      state.reason)
                 .arg(now.counts.droppedWhileAway));
    });
    connect(session_.get(), &BridgeSession::deviceChanged, this, &BridgeRun::deviceChanged);
    connect(session_.get(), &BridgeSession::lineChanged, this, [this](const LineSettings& line) {
        log_(QStringLiteral("the program on %1 set the line: the device now runs at %2")
                 .arg(options_.side.kind == LocalSide::Kind::VirtualPort
                          ? QString::fromStdString(options_.side.name)
                          : localSideText(options_.side),
                      lineSettingsText(line)));
    });
    connect(session_.get(), &BridgeSession::portBack, this, [this](const QString& path) {
        log_(QStringLiteral("serial port %1 is back: forwarding again").arg(path));
    });
    // Queued, so that finish(), which disconnects and shuts down the session, runs after the
    // session has returned from emitting the signal and not in the middle of it.
    connect(
        session_.get(), &BridgeSession::workingChanged, this,
        [this](bool working) {
            if (!working)
                finish(prompts_->failedForwarding() ? kExitForwardingFailed : kExitStopped);
        },
        Qt::QueuedConnection);

    startTimer_ = new QTimer(this);
    startTimer_->setSingleShot(true);
    connect(startTimer_, &QTimer::timeout, this, [this] {
        // Each failed attempt has already set the next wait in startWait_, so the single-shot
        // timer is simply started again with it.
        if (!ended_ && !connectOnce())
            startTimer_->start(startWait_);
    });
    if (connectOnce())
        return;
    // A requested stop also makes connectOnce() fail, so it is looked at first: the run then ends
    // as stopped, not as one that could not start.
    if (TerminationSignals::requested()) {
        log_(QStringLiteral("stopped before forwarding started: a stop was asked for"));
        finish(kExitStopped);
    } else if (!startAgain_) {
        finish(kExitCouldNotStart);
    } else if (!ended_) {
        // Reached only while the run has not ended, as a timer started after finish() would
        // connect a bridge that has already reported its end.
        startTimer_->start(startWait_);
    }
}

// One attempt to connect; the caller decides what a failure means. The first failure sets the wait
// to the larger of the bridge's probe interval and kProbeInterval, so a probe interval of 0 does
// not make the attempts follow without a pause. Each further failure doubles it, up to
// kLongestProbeInterval: 10 s would be followed by 20 s and 40 s if the limit allows. A requested
// stop leaves the wait as it was.
bool BridgeRun::connectOnce() {
    if (TerminationSignals::requested())
        return false;
    if (!session_->connectBridge(options_.side, options_.line,
                                 textToAnsi(options_.device).toStdString())) {
        // A bridge of a file tries again, as a device that went away is probed.
        startWait_ = startWait_.count() == 0 ? std::max(options_.probeInterval, kProbeInterval)
                                             : std::min(startWait_ * 2, kLongestProbeInterval);
        return false;
    }
    log_(QStringLiteral("connected to %1 (port %2), %3 at %4")
             .arg(options_.device)
             .arg(options_.devicePort)
             .arg(portPhrase(options_.side), lineSettingsText(options_.line)));
    // A shared listener is told once for every bridge.
    if (session_->state().listening && !context_.listener) {
        const std::string address = session_->state().listenAddress;
        log_(QStringLiteral("listening on %1 port %2 for the device's bytes")
                 .arg(address.empty() ? QStringLiteral("all local addresses,")
                                      : QString::fromStdString(address))
                 .arg(session_->state().listenPort));
    }
    return true;
}

// Called for the first silence, for later failed probes and for the return of the device. Failed
// probes after the first report write nothing here unless they end the run; awayLine_ covers the
// time until the device is back.
void BridgeRun::deviceChanged(const DeviceState& state) {
    if (state.answers) {
        awayLine_->stop();
        log_(QStringLiteral("device at %1 back after %2 s: line %3 set, forwarding started")
                 .arg(options_.device, seconds(state.absence),
                      lineSettingsText(session_->state().line)));
        return;
    }
    if (prompts_->stopBecauseAway(state)) {
        // Queued for the same reason as the workingChanged handler: finish() must not take the
        // session down while it is still emitting deviceChanged.
        QMetaObject::invokeMethod(
            this, [this] { finish(kExitForwardingFailed); }, Qt::QueuedConnection);
        return;
    }
    if (state.failedProbes == 0) {
        log_(QStringLiteral("the device at %1 does not answer (%2); trying again every %3 s")
                 .arg(options_.device, state.reason, wholeSeconds(state.retryInterval)));
        awayLine_->start();
    }
}

void BridgeRun::logRefused() {
    // finish() calls this too, when often nothing is waiting. Setting the count back to 0 below
    // keeps a refusal from being told twice.
    if (refusedCount_ == 0)
        return;
    log_(refusedCount_ == 1
             ? QStringLiteral("return connection from %1 refused: not the device").arg(lastRefused_)
             : QStringLiteral("%1 return connections refused, the last from %2: not the device")
                   .arg(refusedCount_)
                   .arg(lastRefused_));
    refusedCount_ = 0;
    lastRefusedLine_ = QDateTime::currentMSecsSinceEpoch();
}

void BridgeRun::stop() {
    finish(kExitStopped);
}

void BridgeRun::finish(int status) {
    if (ended_)
        return;
    // Set before anything is closed: disconnecting can bring workingChanged and with it another
    // call of finish(), which then returns at once. The first status is the one reported.
    ended_ = true;
    // The timer is still null when the run ends before start() has created it, as after a failed
    // traffic log.
    if (startTimer_ != nullptr)
        startTimer_->stop();
    if (session_) {
        if (session_->isWorking()) {
            // A port that fails to close is logged and no more, so the shutdown, the totals and
            // ended() still follow.
            try {
                session_->disconnectBridge();
            } catch (const SerialPortError& error) {
                log_(QStringLiteral("%1 failed to close: %2")
                         .arg(portPhrase(options_.side), QString::fromLocal8Bit(error.what())));
            }
        }
        try {
            session_->shutdown();
        } catch (const SerialPortError&) {
            // Reported above when it happened at the disconnect.
        }
        // Refusals and repeated lines held back are written after the shutdown and before the
        // totals, which makes the totals the last line finish() writes and lets them count what
        // the shutdown still moved.
        logRefused();
        if (repeated_)
            repeated_->flush();
        log_(totalsLine(session_->state().counts));
    }
    emit ended(status);
}

} // namespace keldora
