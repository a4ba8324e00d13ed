#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "device/DeviceClient.h"
#include "device/ReturnChannel.h"
#include "platform/Ipv4Address.h"
#include "platform/SerialPort.h"

class QTimer;

namespace keldora {

class InputWatch;
class SessionPrompts;

// What went wrong, for the face of the bridge to tell the user.
enum class SessionFailure {
    PortOpen, // the chosen port could not be opened; nothing was sent to the device
    Device,   // Configure or Start was not acknowledged; forwarding did not start
    Port,     // the open port failed while it was polled or closed (message: the port and
              // the system's text); it is opened again as soon as it is back
    Listener, // forwarding runs, but nothing can come back: the listener cannot listen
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
};

// One forwarding session between a local serial port and the bridge device: it owns the port,
// the command client, the return channel, the poll with its idle wake, and the working state.
// It runs on the thread that creates it; the return channel's workers hand their chunks to it.
class BridgeSession : public QObject {
    Q_OBJECT

public:
    explicit BridgeSession(SessionPrompts& prompts, SessionSetup setup = {},
                           QObject* parent = nullptr);
    // Ends everything as shutdown() does.
    ~BridgeSession() override;

    // Opens the port at `portPath` (none: no local port), configures and starts the device at
    // `deviceAddress` (8-bit text) and starts the listener. True when forwarding runs.
    // Failures are told through failed(), at the point where they happen.
    bool connectBridge(const std::optional<std::string>& portPath, const LineSettings& line,
                       const std::string& deviceAddress);
    // Stops the device, asks whether to end anyway when it does not acknowledge, then stops the
    // poll and closes the port. True when forwarding has ended. When the port fails to close,
    // workingChanged(false) has been told and the SerialPortError is thrown.
    bool disconnectBridge();
    // Sends a payload typed by the user: one Data exchange per 255 bytes, stopping at the first
    // one the device does not acknowledge. May end forwarding, and throw as disconnectBridge().
    void send(std::span<const std::uint8_t> payload);
    // One tick of the poll: drains the port, one Data exchange per chunk. Never throws.
    void tick();
    // The end of the program: the poll stops, the port closes, the listener stops and no
    // connection of the return channel is served any more. Throws when the port fails to close;
    // the rest is still done. Safe to call twice.
    void shutdown();

    bool isWorking() const { return Working; }
    // The poll is on: its timer runs, it waits for input on an idle port, or it waits for a
    // port that failed to come back.
    bool isPolling() const;
    // Where the return channel listens: its address ("" = all local addresses) and port (the
    // one it tried, when it could not listen).
    bool isListening() const;
    std::string listenAddress() const;
    std::uint16_t listenPort() const;
    // Bytes since the last Connect: acknowledged by the device, and returned by it.
    std::uint64_t sentCount() const { return sentCount_; }
    std::uint64_t receivedCount() const { return receivedCount_; }
    // The port failed while forwarding and is being tried again until it is back.
    bool isWaitingForPort() const;
    // The local port and the device of the last Connect ("" = no local port).
    std::string portPath() const { return portPath_; }
    std::string deviceAddress() const { return deviceAddress_; }

    // Ticks wait while `mayTick` says no (the window holds them while it asks a question).
    void setTickGate(std::function<bool()> mayTick) { mayTick_ = std::move(mayTick); }

    SerialPort& port() const { return *Com; }
    ReturnChannel& returnChannel() const { return *TcpSer; }
    const DeviceClient& deviceClient() const { return TcpCli; }
    QTimer* pollTimer() const { return ComTim; }

signals:
    // Bytes the device acknowledged, in the order sent.
    void sent(const QByteArray& bytes);
    // Bytes the device returned, in the order received.
    void received(const QByteArray& bytes);
    // Forwarding started or ended.
    void workingChanged(bool working);
    // Something failed; the session has done what it does about it.
    void failed(keldora::SessionFailure failure, const QString& message);
    // The port that failed is open again with the same settings; forwarding goes on.
    void portBack(const QString& path);
    // Return connections from an address other than the device's were closed at once:
    // `count` of them since the last time this was told, the last one from `peer`.
    void refused(const QString& peer, int count);

private:
    // Listens for the device that answered; false when it cannot.
    bool startListener();
    void stopListener();
    void startPolling();
    void stopPolling();
    void sleepUntilInput();
    void closePort();
    void endReturnChannel();
    void showReceived();
    void tellRefused();
    bool askStopTransmission();
    // Runs one port operation; a failure lets the port go and waits for it to come back.
    template <typename Operation> std::optional<std::size_t> portCall(Operation&& operation);
    void losePort(const QString& reason);
    void tryReopen();

    SessionPrompts& prompts_;
    // Refused connections counted on the accept thread, told on this one.
    std::mutex refusedMutex_;
    int refusedCount_ = 0;
    Ipv4Address lastRefused_;
    SessionSetup setup_;
    // Workers of the return channel use the port: it is declared first so that it goes last.
    std::unique_ptr<SerialPort> Com;
    std::unique_ptr<ReturnChannel> TcpSer;
    DeviceClient TcpCli;
    QTimer* ComTim = nullptr;
    QTimer* reopenTimer_ = nullptr;
    // The port and line of the running session, for opening the port again after a failure.
    std::string portPath_;
    LineSettings line_;
    std::string deviceAddress_;
    std::uint64_t sentCount_ = 0;
    std::uint64_t receivedCount_ = 0;
    // Wakes the poll when an idle port has input again, so an idle program does not tick.
    std::unique_ptr<InputWatch> inputWatch_;
    std::function<bool()> mayTick_;
    int idleTicks_ = 0;
    int openQuestions_ = 0;
    bool Working = false;
};

} // namespace keldora
