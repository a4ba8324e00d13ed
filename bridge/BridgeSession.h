#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "bridge/SessionCounts.h"
#include "bridge/SessionState.h"
#include "device/DeviceClient.h"
#include "device/DevicePorts.h"
#include "platform/Ipv4Address.h"
#include "platform/LineSettings.h"
#include "ports/LocalSide.h"

class QTimer;

namespace keldora {

class DeviceWatch;
class InputWatch;
class LocalEnd;
class ReturnChannel;
class ReturnListener;
class SessionPrompts;

// What went wrong, for the face of the bridge to tell the user.
enum class SessionFailure {
    PortOpen, // the chosen port could not be opened; nothing was sent to the device
    Device,   // Configure or Start was not acknowledged; forwarding did not start
    Port,     // the open port failed while it was polled or closed (message: the port and
              // the system's text); it is opened again as soon as it is back
    Listener, // forwarding runs, but nothing can come back: the listener cannot listen
    Line,     // the device did not take the line that the local program asked for (message:
              // which line and which command failed), or the port turned down a setting the
              // device has no frame for (message: which); the line in force is told again
};

// What a session reaches outside itself: the device's and the listener's ports, the waits of
// every exchange, and where the listener listens.
struct SessionSetup {
    ExchangeTimings timings;
    std::uint16_t devicePort = kDevicePort;
    std::uint16_t listenerPort = kListenPort;
    // This computer's host name, resolved (none when it does not resolve), asked at every
    // Start; the listener's address follows from it and the device's address.
    std::function<std::optional<Ipv4Address>()> hostNameAddress;
    // A local address to listen on in place of the one that rule gives ("" = all addresses).
    std::optional<std::string> listenAddress;
    // Opens the local port of a Connect; none: openLocalPort().
    LocalPortOpener openPort;
    // How long forwarding may run without an exchange before the device is probed; 0: never.
    std::chrono::milliseconds probeInterval{2000};
    // The process's one listener for the devices' bytes, shared with other sessions and opened
    // by the owner; none: the session listens on its own (listenerPort, listenAddress).
    std::shared_ptr<ReturnListener> listener;
    // Listen for the device's bytes before the device is configured, and fail the Connect when
    // that cannot be done (a run that cannot hear the device is of no use unattended); otherwise
    // the listener starts when the device acknowledges Start and a failure is only told.
    bool listenBeforeConfigure = false;
};

// One forwarding session between a local serial port and the bridge device: it owns the port,
// the command client, the return channel, the poll with its idle wake, and the working state.
// It runs on the thread that creates it. A tick of the poll runs one exchange at most, so the
// thread serves its other events between any two exchanges; the bytes the device returns go
// from the return channel's workers straight to the return sink, never waiting for this thread.
class BridgeSession : public QObject {
    Q_OBJECT

public:
    explicit BridgeSession(SessionPrompts& prompts, SessionSetup setup = {},
                           QObject* parent = nullptr);
    // Ends everything as shutdown() does.
    ~BridgeSession() override;

    // Opens the local side's port (none for LocalSide::none()), configures and starts the
    // device at `deviceAddress` (8-bit text) and starts the listener. True when forwarding runs.
    // Failures are told through failed(), at the point where they happen.
    bool connectBridge(const LocalSide& side, const LineSettings& line,
                       const std::string& deviceAddress);
    // Stops the device, asks whether to end anyway when it does not acknowledge, then stops the
    // poll and closes the port. True when forwarding has ended. When the port fails to close,
    // workingChanged(false) has been told and the SerialPortError is thrown.
    bool disconnectBridge();
    // Sends a payload typed by the user: one Data exchange per 255 bytes, stopping at the first
    // one the device does not acknowledge. May end forwarding, and throw as disconnectBridge().
    void send(std::span<const std::uint8_t> payload);
    // One tick of the poll: reads one chunk of up to 255 bytes and sends it in one Data
    // exchange. When the port has more, the next tick follows as soon as the events that waited
    // meanwhile have been served. Never throws.
    void tick();
    // The end of the program: the poll stops, the port closes, the listener stops and no
    // connection of the return channel is served any more. Throws when the port fails to close;
    // the rest is still done. Safe to call twice.
    void shutdown();

    bool isWorking() const { return Working; }
    // The poll is on: its timer runs, it waits for input on an idle port, or it waits for a
    // port that failed to come back.
    bool isPolling() const;
    // Ticks and probes wait while `mayTick` says no (the window holds them while it asks a
    // question).
    void setTickGate(std::function<bool()> mayTick) { mayTick_ = std::move(mayTick); }
    // While `pending` says yes, a stop has been asked for (a signal, say) that the owner's event
    // loop has not served yet: no new exchange starts, and Connect does not send Start.
    void setStopRequest(std::function<bool()> pending) { stopPending_ = std::move(pending); }
    // Where the bytes go that the device returned and the port took (all of them without a
    // port): called on a return worker, one call at a time, in the port's order. It must not
    // wait for this thread. Set it while forwarding does not run.
    using ReturnSink = std::function<void(std::span<const std::uint8_t> bytes)>;
    void setReturnSink(ReturnSink sink);

    // The session's facts of the moment, as one value; stateChanged() tells when they change
    // (but for the counts, which change with every byte).
    SessionState state() const;
    // The port had more input than the last exchange took: the next tick follows at once. A
    // fact of its own, since the window asks it each time it lays returned bytes out.
    bool hasPortBacklog() const { return backlog_; }

signals:
    // Bytes the device acknowledged, in the order sent.
    void sent(const QByteArray& bytes);
    // Forwarding started or ended.
    void workingChanged(bool working);
    // The state changed: forwarding, the port, the device or the listener.
    void stateChanged(const keldora::SessionState& state);
    // Something failed; the session has done what it does about it.
    void failed(keldora::SessionFailure failure, const QString& message);
    // The port that failed is open again with the same settings; forwarding goes on.
    void portBack(const QString& path);
    // The local program asked for another line and the device took it (Stop, Configure, Start).
    void lineChanged(const keldora::LineSettings& line);
    // A chunk read from the port was not acknowledged (`reason`) and is dropped.
    void chunkDropped(std::size_t bytes, const QString& reason);
    // The device stopped answering, a probe failed, or it is back and set up again.
    void deviceChanged(const keldora::DeviceState& state);
    // A return connection from `peer` ended with `bytes` that the port did not take (`reason`).
    void returnLost(const QString& peer, std::uint64_t bytes, const QString& reason);
    // Return connections from an address other than the device's were closed at once:
    // `count` of them since the last time this was told, the last one from `peer`.
    void refused(const QString& peer, int count);

private:
    SessionCounts counts() const;
    void tellState();
    // One command exchange of this thread, told to the device watch.
    bool exchange(std::span<const std::uint8_t> frame, std::uint8_t expected,
                  const std::function<void()>& onAck = {});
    bool stopRequested() const { return stopPending_ && stopPending_(); }
    // Configures and starts a device that stopped answering, before a send; true when it
    // answers again.
    bool setUpAgain();
    void dropChunk(std::size_t count);
    // Listens for `device`; false when it cannot.
    bool startListener(std::optional<Ipv4Address> device);
    void stopListener();
    void startPolling();
    void stopPolling();
    void sleepUntilInput();
    void closePort();
    void endReturnChannel();
    void tellSent();
    void tellRefused();
    bool askStopTransmission();
    // Runs one port operation; a failure lets the port go and waits for it to come back.
    template <typename Operation> std::optional<std::size_t> portCall(Operation&& operation);
    void losePort(const QString& reason);
    void tryReopen();
    // Sets the device's line to one the local port asks for, if it asks.
    void followLine();

    SessionPrompts& prompts_;
    // Refused connections counted on the accept thread, told on this one.
    std::mutex refusedMutex_;
    int refusedCount_ = 0;
    Ipv4Address lastRefused_;
    SessionSetup setup_;
    // Workers of the return channel use the port: it is declared first so that it goes last.
    std::unique_ptr<LocalEnd> Com;
    std::unique_ptr<ReturnChannel> TcpSer;
    DeviceClient TcpCli;
    QTimer* ComTim = nullptr;
    QTimer* reopenTimer_ = nullptr;
    // Looks for a line that the local program asked for while the poll sleeps.
    QTimer* lineWatch_ = nullptr;
    // The local side and line of the running session, for opening the port again after a
    // failure.
    LocalSide side_;
    LineSettings line_;
    // Wakes the poll when an idle port has input again, so an idle program does not tick.
    std::unique_ptr<InputWatch> inputWatch_;
    std::function<bool()> mayTick_;
    std::function<bool()> stopPending_;
    DeviceWatch* watch_ = nullptr;
    SessionCounts counts_;
    ReturnSink returnSink_;
    // Acknowledged bytes not told yet, and since when the oldest of them waits.
    QByteArray untold_;
    QElapsedTimer untoldSince_;
    std::uint64_t sentCount_ = 0;
    std::atomic<std::uint64_t> receivedCount_{0};
    int idleTicks_ = 0;
    bool backlog_ = false;
    int openQuestions_ = 0;
    bool Working = false;
};

} // namespace keldora
