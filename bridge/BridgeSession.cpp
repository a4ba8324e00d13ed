#include "bridge/BridgeSession.h"

#include <QThread>
#include <QTimer>

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "bridge/DeviceWatch.h"
#include "bridge/ExchangeReason.h"
#include "bridge/LineChoices.h"
#include "bridge/ManualPayload.h"
#include "bridge/Messages.h"
#include "bridge/QueuedCall.h"
#include "bridge/SessionPrompts.h"
#include "device/CommandFrame.h"
#include "device/DeviceClient.h"
#include "device/ListenerAddress.h"
#include "device/ReturnChannel.h"
#include "platform/InputWatch.h"
#include "ports/LocalEnd.h"

namespace keldora {

namespace {

constexpr std::chrono::milliseconds kPollInterval{5};
// Empty ticks before the poll waits for input instead of ticking.
constexpr int kIdleTicksBeforeSleep = 20;
// Acknowledged bytes are told once the oldest has waited kShowDelay, or when the port has
// nothing more, or when this many have gathered: a busy port then pays the views' fixed cost of
// an append and a repaint once per batch, and the views still follow within a glance.
constexpr qsizetype kShowBatchLimit = qsizetype{1024} * 1024;
constexpr std::chrono::milliseconds kShowDelay{50};
// How often a port that failed is tried again; a pair of virtual ports made again, or an
// adapter plugged in again, forwards within this time.
constexpr std::chrono::milliseconds kReopenInterval{200};
// How soon a line that the local program sets reaches the device when no byte flows.
constexpr std::chrono::milliseconds kLineWatchInterval{100};

QByteArray bytesOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())};
}

} // namespace

BridgeSession::BridgeSession(SessionPrompts& prompts, SessionSetup setup, QObject* parent)
    : QObject(parent), prompts_(prompts), setup_(std::move(setup)),
      Com(std::make_unique<LocalEnd>()), TcpSer(std::make_unique<ReturnChannel>(*Com)) {
    if (!setup_.openPort)
        setup_.openPort = &openLocalPort;
    ComTim = new QTimer(this);
    ComTim->setObjectName(QStringLiteral("ComTim"));
    ComTim->setTimerType(Qt::PreciseTimer);
    ComTim->setInterval(kPollInterval);
    connect(ComTim, &QTimer::timeout, this, &BridgeSession::tick);
    reopenTimer_ = new QTimer(this);
    reopenTimer_->setInterval(kReopenInterval);
    connect(reopenTimer_, &QTimer::timeout, this, &BridgeSession::tryReopen);
    lineWatch_ = new QTimer(this);
    lineWatch_->setInterval(kLineWatchInterval);
    connect(lineWatch_, &QTimer::timeout, this, &BridgeSession::followLine);

    TcpCli.setRemotePort(setup_.devicePort);
    TcpCli.setTimings(setup_.timings);

    watch_ = new DeviceWatch(setup_.probeInterval, this);
    watch_->setGate(
        [this] { return openQuestions_ == 0 && (!mayTick_ || mayTick_()) && !stopRequested(); });
    connect(watch_, &DeviceWatch::changed, this, [this](const DeviceState& state) {
        if (!state.answers && state.failedProbes == 0)
            counts_.droppedWhileAway = 0;
        emit deviceChanged(state);
        tellState();
    });
    connect(watch_, &DeviceWatch::back, this,
            [this](const LineSettings&, std::optional<Ipv4Address> peer) {
                // A device that came back on another address returns its bytes from there.
                if (peer)
                    TcpSer->setAllowedPeer(peer);
            });

    TcpSer->setLocalPort(setup_.listenerPort);
    if (setup_.listener)
        TcpSer->useListener(setup_.listener);
    setReturnSink({});
    // Told on this thread; a connection that loses bytes ends, so these come at most as fast
    // as the device opens connections.
    TcpSer->setUndeliveredNotify(
        [this](Ipv4Address peer, std::uint64_t bytes, const std::string& reason) {
            callOnOwnThread(this, [this, peer, bytes, why = QString::fromStdString(reason)] {
                emit returnLost(QString::fromStdString(peer.toText()), bytes, why);
            });
        });
    // A flood of strangers costs one queued call until this thread has told the last ones.
    TcpSer->setRefusedNotify([this](Ipv4Address peer) {
        std::lock_guard lock(refusedMutex_);
        lastRefused_ = peer;
        if (refusedCount_++ == 0)
            callOnOwnThread(this, &BridgeSession::tellRefused);
    });
}

BridgeSession::~BridgeSession() {
    try {
        shutdown();
    } catch (const SerialPortError&) {
        // The program is ending; the port is released whatever its close reported.
    }
}

bool BridgeSession::connectBridge(const LocalSide& side, const LineSettings& line,
                                  const std::string& deviceAddress) {
    Q_ASSERT(QThread::currentThread() == thread());
    side_ = side;
    line_ = line;
    sentCount_ = 0;
    receivedCount_ = 0;
    counts_ = {};
    // Connections of the last session end here, before the port opens for this one.
    TcpSer->beginSession();
    if (side.kind != LocalSide::Kind::None) {
        try {
            Com->adopt(setup_.openPort(side, line));
        } catch (const SerialPortError& error) {
            emit failed(SessionFailure::PortOpen, QString::fromLocal8Bit(error.what()));
            return false;
        }
    }

    TcpCli.setRemoteHost(deviceAddress);
    bool listening = false;
    if (setup_.listenBeforeConfigure) {
        listening = startListener(resolveDeviceAddress(deviceAddress));
        if (!listening) {
            emit failed(SessionFailure::Listener,
                        listenerFailedMessage(setup_.listenerPort, TcpSer->errorCode()));
            if (Com->isOpen())
                Com->close();
            return false;
        }
    }
    if (!stopRequested())
        exchange(configureFrame(line), kAckConfigure, [this] { Working = true; });
    // A stop asked for meanwhile is served before the device starts forwarding.
    if (stopRequested()) {
        Working = false;
        stopListener();
        if (Com->isOpen())
            Com->close();
        return false;
    }
    if (Working) {
        Working = false;
        exchange(startFrame(), kAckStart, [this, &listening] {
            if (setup_.listenBeforeConfigure)
                TcpSer->setAllowedPeer(TcpCli.lastPeer());
            else
                listening = startListener(TcpCli.lastPeer());
            Working = true;
        });
    }

    if (!Working) {
        stopListener();
        emit failed(SessionFailure::Device, QString());
        if (Com->isOpen())
            Com->close();
        return false;
    }
    watch_->start(TcpCli, line_);
    if (Com->isOpen())
        startPolling();
    else
        stopPolling();
    emit workingChanged(true);
    tellState();
    // Forwarding to the device works without the listener; the user learns why nothing
    // comes back.
    if (!listening)
        emit failed(SessionFailure::Listener,
                    listenerFailedMessage(setup_.listenerPort, TcpSer->errorCode()));
    return true;
}

bool BridgeSession::disconnectBridge() {
    Q_ASSERT(QThread::currentThread() == thread());
    // A probe in progress ends first: exchanges never overlap.
    watch_->settle();
    exchange(stopFrame(), kAckStop, [this] {
        stopListener();
        Working = false;
    });
    if (Working) {
        ++openQuestions_;
        const bool anyway = prompts_.askDisconnectAnyway();
        --openQuestions_;
        if (anyway) {
            stopListener();
            Working = false;
        }
    }
    if (Working)
        return false;

    watch_->stop();
    stopPolling();
    // The state is told even when the port fails to close; the error follows.
    std::exception_ptr closeError;
    try {
        closePort();
    } catch (...) {
        closeError = std::current_exception();
    }
    emit workingChanged(false);
    tellState();
    if (closeError)
        std::rethrow_exception(closeError);
    return true;
}

void BridgeSession::send(std::span<const std::uint8_t> payload) {
    Q_ASSERT(QThread::currentThread() == thread());
    // The poll's untold bytes went to the device first.
    tellSent();
    watch_->settle();
    // A device that stopped answering is set up again before it is sent anything.
    if (!watch_->answers() && !setUpAgain()) {
        if (askStopTransmission() && Working)
            disconnectBridge();
        return;
    }
    // A line longer than one frame goes out as consecutive frames.
    for (const std::span<const std::uint8_t> chunk : splitIntoChunks(payload, kMaxDataPayload)) {
        DataFrameBuffer frame{};
        const std::size_t frameLength = buildDataFrame(frame, chunk);
        if (!exchange(std::span(frame).first(frameLength), kAckData)) {
            if (askStopTransmission() && Working)
                disconnectBridge();
            return;
        }
        sentCount_ += chunk.size();
        emit sent(bytesOf(chunk));
    }
}

template <typename Operation>
std::optional<std::size_t> BridgeSession::portCall(Operation&& operation) {
    try {
        return operation();
    } catch (const SerialPortError& error) {
        losePort(QString::fromLocal8Bit(error.what()));
        return std::nullopt;
    }
}

void BridgeSession::losePort(const QString& reason) {
    // The port is let go at once, so that the same path can be opened again when it is back
    // (an adapter plugged in again, a new pair of virtual ports with the same names).
    stopPolling();
    try {
        closePort();
    } catch (const SerialPortError&) {
        // A port that failed may fail to close too; it is released all the same.
    }
    if (side_.mayReopen())
        reopenTimer_->start();
    emit failed(SessionFailure::Port,
                QString::fromLocal8Bit(side_.name) + QStringLiteral(": ") + reason);
    tellState();
}

void BridgeSession::tryReopen() {
    if (!Working || Com->isOpen()) {
        reopenTimer_->stop();
        return;
    }
    try {
        Com->adopt(setup_.openPort(side_, line_));
    } catch (const SerialPortError&) {
        return; // not back yet
    }
    reopenTimer_->stop();
    startPolling();
    emit portBack(QString::fromLocal8Bit(side_.name));
    tellState();
}

void BridgeSession::tick() {
    Q_ASSERT(QThread::currentThread() == thread());
    // A box's own event loop keeps the timer running; ticks wait until it is answered. A stop
    // that was asked for goes before the next exchange.
    if (openQuestions_ > 0 || (mayTick_ && !mayTick_()) || stopRequested())
        return;
    if (!Com->isOpen())
        return;
    // Input waits while a probe has the device, or is about to have it; the poll need not spin
    // meanwhile.
    if (watch_->isBusy() || watch_->isProbePending()) {
        if (ComTim->isActive() && ComTim->intervalAsDuration() != kPollInterval)
            ComTim->start(kPollInterval);
        return;
    }
    followLine();
    if (!Working || !Com->isOpen())
        return;

    // The last tick already asked when it found more.
    const std::optional<std::size_t> waiting =
        std::exchange(backlog_, false) ? std::optional<std::size_t>{1}
                                       : portCall([this] { return Com->bytesWaiting(); });
    if (!waiting)
        return;
    if (*waiting == 0) {
        tellSent();
        if (++idleTicks_ >= kIdleTicksBeforeSleep)
            sleepUntilInput();
        return;
    }
    idleTicks_ = 0;

    DataFrameBuffer frame{};
    const std::optional<std::size_t> read =
        portCall([&] { return Com->read(std::span(frame).subspan(2, kMaxDataPayload)); });
    if (!read || *read == 0) {
        tellSent();
        return;
    }
    const std::size_t count = *read;
    counts_.portRead += count;
    if (!watch_->answers()) {
        // The device is probed until it answers and is set up again; a chunk sent meanwhile
        // would at best be taken by a device that no longer forwards.
        dropChunk(count);
    } else {
        frame[0] = kCmdData;
        frame[1] = static_cast<std::uint8_t>(count);
        if (!exchange(std::span(frame).first(count + 2), kAckData)) {
            tellSent();
            dropChunk(count);
            emit chunkDropped(count,
                              exchangeFailureText(TcpCli.lastFailure(), TcpCli.lastSystemError(),
                                                  TcpCli.timings()));
            if (askStopTransmission() && Working) {
                try {
                    disconnectBridge();
                } catch (const SerialPortError& error) {
                    emit failed(SessionFailure::Port, QString::fromLocal8Bit(error.what()));
                }
            }
            // Otherwise the chunk is dropped and forwarding goes on.
            return;
        }
        if (untold_.isEmpty())
            untoldSince_.start();
        untold_.append(bytesOf(std::span(frame).subspan(2, count)));
        sentCount_ += count;
        counts_.acknowledged += count;
    }

    // What arrived meanwhile goes out in the next tick, which runs as soon as the events that
    // waited for this exchange have been served.
    const std::optional<std::size_t> after =
        Com->isOpen() ? portCall([this] { return Com->bytesWaiting(); }) : std::nullopt;
    const bool more = after.value_or(0) > 0; // a port that failed meanwhile has no more
    backlog_ = more;
    if (!more || untold_.size() >= kShowBatchLimit || untoldSince_.hasExpired(kShowDelay.count()))
        tellSent();
    if (ComTim->isActive()) {
        const std::chrono::milliseconds interval =
            more ? std::chrono::milliseconds{0} : kPollInterval;
        if (ComTim->intervalAsDuration() != interval)
            ComTim->start(interval);
    }
}

void BridgeSession::dropChunk(std::size_t count) {
    counts_.dropped += count;
    ++counts_.droppedPieces;
    if (!watch_->answers())
        counts_.droppedWhileAway += count;
}

bool BridgeSession::exchange(std::span<const std::uint8_t> frame, std::uint8_t expected,
                             const std::function<void()>& onAck) {
    const bool acknowledged = TcpCli.exchange(frame, expected, onAck);
    watch_->exchanged(TcpCli);
    return acknowledged;
}

bool BridgeSession::setUpAgain() {
    if (!TcpCli.exchange(configureFrame(line_), kAckConfigure) ||
        !TcpCli.exchange(startFrame(), kAckStart)) {
        watch_->exchanged(TcpCli);
        return false;
    }
    watch_->setUpByOwner(TcpCli);
    return true;
}

void BridgeSession::followLine() {
    Q_ASSERT(QThread::currentThread() == thread());
    // A line asked for while the device does not answer waits for its set-up.
    if (openQuestions_ > 0 || (mayTick_ && !mayTick_()) || !Working || stopRequested() ||
        watch_->isBusy() || !watch_->answers())
        return;
    const std::optional<LineSettings> wanted = Com->takeLineRequest();
    if (const std::optional<std::string> refusal = Com->takeLineRefusal())
        emit failed(SessionFailure::Line,
                    QStringLiteral("%1; the line stays %2")
                        .arg(QString::fromLocal8Bit(*refusal), lineSettingsText(line_)));
    if (!wanted)
        return;
    if (*wanted == line_) {
        Com->lineInForce(line_);
        return;
    }
    // As Disconnect and Connect do, without closing the port or stopping the listener.
    tellSent();
    const auto refused = [&](const QString& step) {
        Com->lineInForce(line_);
        emit failed(SessionFailure::Line,
                    QStringLiteral("the device did not acknowledge %1 for the line %2; the line "
                                   "stays %3")
                        .arg(step, lineSettingsText(*wanted), lineSettingsText(line_)));
    };
    if (!exchange(stopFrame(), kAckStop))
        return refused(QStringLiteral("Stop"));
    if (!exchange(configureFrame(*wanted), kAckConfigure)) {
        exchange(startFrame(), kAckStart);
        return refused(QStringLiteral("Configure"));
    }
    if (!exchange(startFrame(), kAckStart)) {
        line_ = *wanted;
        watch_->setLine(line_);
        Com->lineInForce(line_);
        emit failed(SessionFailure::Line,
                    QStringLiteral("the device did not acknowledge Start after the line %1")
                        .arg(lineSettingsText(line_)));
        return;
    }
    line_ = *wanted;
    watch_->setLine(line_);
    Com->lineInForce(line_);
    emit lineChanged(line_);
    tellState();
}

void BridgeSession::tellSent() {
    if (untold_.isEmpty())
        return;
    const QByteArray bytes = std::exchange(untold_, {});
    emit sent(bytes);
}

void BridgeSession::shutdown() {
    Q_ASSERT(QThread::currentThread() == thread());
    watch_->stop();
    stopPolling();
    std::exception_ptr closeError;
    try {
        closePort();
    } catch (...) {
        closeError = std::current_exception();
    }
    endReturnChannel();
    if (closeError)
        std::rethrow_exception(closeError);
}

bool BridgeSession::isPolling() const {
    return ComTim->isActive() || (inputWatch_ && inputWatch_->isEnabled()) ||
           reopenTimer_->isActive();
}

bool BridgeSession::askStopTransmission() {
    ++openQuestions_;
    const bool stop = prompts_.askStopTransmission();
    --openQuestions_;
    return stop;
}

bool BridgeSession::startListener(std::optional<Ipv4Address> device) {
    // Only the device may open return connections.
    TcpSer->setAllowedPeer(device);
    if (setup_.listener) {
        // Its owner chose where it listens.
    } else if (setup_.listenAddress) {
        TcpSer->setLocalAddress(*setup_.listenAddress);
    } else {
        const std::optional<Ipv4Address> local =
            listenerAddressFor(setup_.hostNameAddress ? setup_.hostNameAddress() : std::nullopt,
                               device.value_or(Ipv4Address{}));
        TcpSer->setLocalAddress(local ? local->toText() : std::string());
    }
    return TcpSer->start();
}

void BridgeSession::stopListener() {
    TcpSer->stop();
}

void BridgeSession::startPolling() {
    idleTicks_ = 0;
    ComTim->start(kPollInterval);
    Com->lineInForce(line_);
    // A serial port's line changes only here: nothing to watch while no byte flows.
    if (Com->followsLine())
        lineWatch_->start();
    // A port with nothing to wait on is polled throughout.
    if (Com->nativeHandle() == kInvalidNativeHandle)
        return;
    inputWatch_ = std::make_unique<InputWatch>(*Com);
    connect(inputWatch_.get(), &InputWatch::inputArrived, this, [this] {
        idleTicks_ = 0;
        ComTim->start(kPollInterval);
        // The first tick runs at once rather than one interval later; it is queued because it
        // may end the poll and with it the watch.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (ComTim->isActive())
                    tick();
            },
            Qt::QueuedConnection);
    });
}

void BridgeSession::stopPolling() {
    tellSent();
    backlog_ = false;
    ComTim->stop();
    lineWatch_->stop();
    reopenTimer_->stop();
    // The watch looks at the port's handle: it goes before the port is closed.
    inputWatch_.reset();
}

void BridgeSession::sleepUntilInput() {
    if (!inputWatch_)
        return;
    ComTim->stop();
    ComTim->setInterval(kPollInterval);
    inputWatch_->setEnabled(true);
}

void BridgeSession::closePort() {
    if (Com->isOpen())
        Com->close();
}

void BridgeSession::endReturnChannel() {
    // The port is closed first, so no worker waits out a write time-out; then no connection
    // is accepted or served, and nothing more is handed over.
    TcpSer->stop();
    TcpSer->endConnections();
    TcpSer->fence();
}

void BridgeSession::tellRefused() {
    int count = 0;
    Ipv4Address peer;
    {
        std::lock_guard lock(refusedMutex_);
        count = std::exchange(refusedCount_, 0);
        peer = lastRefused_;
    }
    if (count > 0)
        emit refused(QString::fromStdString(peer.toText()), count);
}

void BridgeSession::setReturnSink(ReturnSink sink) {
    Q_ASSERT(QThread::currentThread() == thread());
    TcpSer->setSink([this, sink = std::move(sink)](std::span<const std::uint8_t> bytes) {
        receivedCount_ += bytes.size();
        if (sink)
            sink(bytes);
    });
}

SessionState BridgeSession::state() const {
    SessionState state;
    state.working = Working;
    state.device = TcpCli.remoteHost();
    state.devicePeer = TcpCli.lastPeer();
    state.deviceState = watch_->state();
    state.side = side_;
    state.portOpen = Com->isOpen();
    state.waitingForPort = Working && reopenTimer_->isActive();
    state.line = line_;
    state.listening = TcpSer->isListening();
    state.listenAddress = TcpSer->localAddress();
    state.listenPort = TcpSer->isListening() ? TcpSer->boundPort() : setup_.listenerPort;
    state.returnConnections = TcpSer->connectionCount();
    state.lastFailure = TcpCli.lastFailure();
    state.lastSystemError = TcpCli.lastSystemError();
    state.lastReply = TcpCli.lastReply();
    state.timings = TcpCli.timings();
    state.sent = sentCount_;
    state.received = receivedCount_.load();
    state.counts = counts();
    return state;
}

void BridgeSession::tellState() {
    emit stateChanged(state());
}

SessionCounts BridgeSession::counts() const {
    SessionCounts counts = counts_;
    const ReturnCounts returned = TcpSer->counts();
    counts.returned = returned.received;
    counts.written = returned.delivered;
    counts.notWritten = returned.notWritten;
    return counts;
}

} // namespace keldora
