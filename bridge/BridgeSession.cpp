#include "bridge/BridgeSession.h"

#include <QTimer>

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "bridge/ManualPayload.h"
#include "bridge/Messages.h"
#include "bridge/QueuedCall.h"
#include "bridge/SessionPrompts.h"
#include "device/CommandFrame.h"
#include "device/ListenerAddress.h"
#include "platform/InputWatch.h"

namespace keldora {

namespace {

constexpr std::chrono::milliseconds kPollInterval{5};
// Empty ticks before the poll waits for input instead of ticking.
constexpr int kIdleTicksBeforeSleep = 20;
constexpr std::size_t kShowBatch = 8192; // acknowledged bytes collected before they are told
// How often a port that failed is tried again; a pair of virtual ports made again, or an
// adapter plugged in again, forwards within this time.
constexpr std::chrono::milliseconds kReopenInterval{200};

QByteArray bytesOf(std::span<const std::uint8_t> bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// Pseudo-terminal numbers are handed out again to whatever asks next (a terminal window, say),
// so a port opened as /dev/pts/N itself is not opened again; a link to one (socat's link=) is.
bool mayReopen(const std::string& path) {
    return path.rfind("/dev/pts/", 0) != 0;
}

} // namespace

BridgeSession::BridgeSession(SessionPrompts& prompts, SessionSetup setup, QObject* parent)
    : QObject(parent), prompts_(prompts), setup_(std::move(setup)),
      Com(std::make_unique<SerialPort>()), TcpSer(std::make_unique<ReturnChannel>(*Com)) {
    ComTim = new QTimer(this);
    ComTim->setObjectName(QStringLiteral("ComTim"));
    ComTim->setTimerType(Qt::PreciseTimer);
    ComTim->setInterval(kPollInterval);
    connect(ComTim, &QTimer::timeout, this, &BridgeSession::tick);
    reopenTimer_ = new QTimer(this);
    reopenTimer_->setInterval(kReopenInterval);
    connect(reopenTimer_, &QTimer::timeout, this, &BridgeSession::tryReopen);

    // Counted as they are told, wherever they are told from.
    connect(this, &BridgeSession::sent, this, [this](const QByteArray& bytes) {
        sentCount_ += static_cast<std::uint64_t>(bytes.size());
    });
    connect(this, &BridgeSession::received, this, [this](const QByteArray& bytes) {
        receivedCount_ += static_cast<std::uint64_t>(bytes.size());
    });

    TcpCli.setRemotePort(setup_.devicePort);
    TcpCli.setTimings(setup_.timings);

    TcpSer->setLocalPort(setup_.listenerPort);
    TcpSer->setNotify([this] { callOnOwnThread(this, &BridgeSession::showReceived); });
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

bool BridgeSession::connectBridge(const std::optional<std::string>& portPath,
                                  const LineSettings& line, const std::string& deviceAddress) {
    portPath_ = portPath.value_or(std::string());
    line_ = line;
    deviceAddress_ = deviceAddress;
    sentCount_ = 0;
    receivedCount_ = 0;
    // Connections of the last session end here, before the port opens for this one.
    TcpSer->beginSession();
    if (portPath) {
        try {
            Com->open(*portPath, line);
        } catch (const SerialPortError& error) {
            emit failed(SessionFailure::PortOpen, QString::fromLocal8Bit(error.what()));
            return false;
        }
    }

    TcpCli.setRemoteHost(deviceAddress);
    TcpCli.exchange(configureFrame(line), kAckConfigure, [this] { Working = true; });
    bool listening = false;
    if (Working) {
        Working = false;
        TcpCli.exchange(startFrame(), kAckStart, [this, &listening] {
            listening = startListener();
            Working = true;
        });
    }

    if (!Working) {
        emit failed(SessionFailure::Device, QString());
        if (Com->isOpen())
            Com->close();
        return false;
    }
    if (Com->isOpen())
        startPolling();
    else
        stopPolling();
    emit workingChanged(true);
    // Forwarding to the device works without the listener; the user learns why nothing
    // comes back.
    if (!listening)
        emit failed(SessionFailure::Listener,
                    listenerFailedMessage(setup_.listenerPort, TcpSer->errorCode()));
    return true;
}

bool BridgeSession::disconnectBridge() {
    TcpCli.exchange(stopFrame(), kAckStop, [this] {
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

    stopPolling();
    // The state is told even when the port fails to close; the error follows.
    std::exception_ptr closeError;
    try {
        closePort();
    } catch (...) {
        closeError = std::current_exception();
    }
    emit workingChanged(false);
    if (closeError)
        std::rethrow_exception(closeError);
    return true;
}

void BridgeSession::send(std::span<const std::uint8_t> payload) {
    // A line longer than one frame goes out as consecutive frames.
    for (const std::span<const std::uint8_t> chunk : splitIntoChunks(payload, kMaxDataPayload)) {
        DataFrameBuffer frame{};
        const std::size_t frameLength = buildDataFrame(frame, chunk);
        if (!TcpCli.exchange(std::span(frame).first(frameLength), kAckData)) {
            if (askStopTransmission() && Working)
                disconnectBridge();
            return;
        }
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
    if (mayReopen(portPath_))
        reopenTimer_->start();
    emit failed(SessionFailure::Port,
                QString::fromLocal8Bit(portPath_) + QStringLiteral(": ") + reason);
}

void BridgeSession::tryReopen() {
    if (!Working || Com->isOpen()) {
        reopenTimer_->stop();
        return;
    }
    try {
        Com->open(portPath_, line_);
    } catch (const SerialPortError&) {
        return; // not back yet
    }
    reopenTimer_->stop();
    startPolling();
    emit portBack(QString::fromLocal8Bit(portPath_));
}

void BridgeSession::tick() {
    // A box's own event loop keeps the timer running; ticks wait until it is answered.
    if (openQuestions_ > 0 || (mayTick_ && !mayTick_()))
        return;
    if (!Com->isOpen())
        return;

    const std::optional<std::size_t> waiting = portCall([this] { return Com->bytesWaiting(); });
    if (!waiting)
        return;
    if (*waiting == 0) {
        if (++idleTicks_ >= kIdleTicksBeforeSleep)
            sleepUntilInput();
        return;
    }
    idleTicks_ = 0;

    // Acknowledged chunks are told in batches: nothing repaints while a tick runs, so a view
    // looks the same, and a busy port pays a view's fixed cost per append once per batch. The
    // batch goes out before anything that lets the window be seen (a box) and at the tick's end.
    QByteArray acknowledged;
    const auto tellAcknowledged = [&] {
        if (acknowledged.isEmpty())
            return;
        emit sent(acknowledged);
        acknowledged.clear();
    };

    DataFrameBuffer frame{};
    while (Com->isOpen()) {
        const std::optional<std::size_t> read =
            portCall([&] { return Com->read(std::span(frame).subspan(2, kMaxDataPayload)); });
        if (!read || *read == 0)
            break;
        const std::size_t count = *read;
        frame[0] = kCmdData;
        frame[1] = static_cast<std::uint8_t>(count);
        const std::size_t frameLength = count + 2;
        if (TcpCli.exchange(std::span(frame).first(frameLength), kAckData)) {
            acknowledged.append(bytesOf(std::span(frame).subspan(2, count)));
            if (static_cast<std::size_t>(acknowledged.size()) >= kShowBatch)
                tellAcknowledged();
            continue;
        }
        tellAcknowledged();
        if (askStopTransmission()) {
            if (Working) {
                try {
                    disconnectBridge();
                } catch (const SerialPortError& error) {
                    emit failed(SessionFailure::Port, QString::fromLocal8Bit(error.what()));
                }
            }
            return;
        }
        // The chunk is dropped and the tick goes on.
    }
    tellAcknowledged();
}

void BridgeSession::shutdown() {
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

bool BridgeSession::isListening() const {
    return TcpSer->isListening();
}

std::string BridgeSession::listenAddress() const {
    return TcpSer->localAddress();
}

std::uint16_t BridgeSession::listenPort() const {
    return TcpSer->isListening() ? TcpSer->boundPort() : setup_.listenerPort;
}

bool BridgeSession::isWaitingForPort() const {
    return Working && reopenTimer_->isActive();
}

bool BridgeSession::askStopTransmission() {
    ++openQuestions_;
    const bool stop = prompts_.askStopTransmission();
    --openQuestions_;
    return stop;
}

bool BridgeSession::startListener() {
    // Only the device that answered may open return connections.
    const std::optional<Ipv4Address> device = TcpCli.lastPeer();
    TcpSer->setAllowedPeer(device);
    if (setup_.listenAddress) {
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
    inputWatch_ = std::make_unique<InputWatch>(*Com);
    connect(inputWatch_.get(), &InputWatch::inputArrived, this, [this] {
        idleTicks_ = 0;
        ComTim->start();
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
    ComTim->start();
}

void BridgeSession::stopPolling() {
    ComTim->stop();
    reopenTimer_->stop();
    // The watch looks at the port's handle: it goes before the port is closed.
    inputWatch_.reset();
}

void BridgeSession::sleepUntilInput() {
    if (!inputWatch_)
        return;
    ComTim->stop();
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

void BridgeSession::showReceived() {
    const std::vector<std::uint8_t> bytes = TcpSer->takeReceived();
    if (!bytes.empty())
        emit received(bytesOf(bytes));
}

} // namespace keldora
