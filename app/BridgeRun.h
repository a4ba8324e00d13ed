#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "app/BridgeOptions.h"
#include "app/EventLog.h"
#include "platform/Ipv4Address.h"

class QTimer;

namespace keldora {

class BridgeSession;
class ReturnListener;
class PolicyPrompts;
class RepeatedLines;
class TrafficLog;
struct DeviceState;

// What every bridge of a run shares: where this computer's host name leads, and where the
// devices' bytes come back.
struct RunContext {
    std::function<std::optional<Ipv4Address>()> hostAddress;
    // The bridges of a file share one listener, opened before they start; none: a bridge
    // listens on its own.
    std::shared_ptr<ReturnListener> listener;
    std::uint16_t listenPort = kListenPort;
    std::optional<std::string> listenAddress;
};

// One bridge of a headless run: its session, with the window's questions answered by the
// run's policy, and the lines it tells. It lives on one thread and creates its session there.
// A bridge of a file whose start fails tries again, as the device watch does, so that one
// device that is not there yet never keeps the others from running.
class BridgeRun : public QObject {
    Q_OBJECT

public:
    BridgeRun(BridgeOptions options, RunContext context, EventLog log, bool startAgain,
              QObject* parent = nullptr);
    ~BridgeRun() override;
    BridgeRun(const BridgeRun&) = delete;
    BridgeRun& operator=(const BridgeRun&) = delete;

    const BridgeOptions& options() const { return options_; }

public slots:
    // Opens the traffic log and the port and connects to the device.
    void start();
    // Stop to the device, the port closed, the run's totals told; then ended(). Safe to call
    // twice.
    void stop();

signals:
    // The bridge has stopped for good: kExitStopped, kExitCouldNotStart or
    // kExitForwardingFailed.
    void ended(int status);

private:
    bool connectOnce();
    void finish(int status);
    void deviceChanged(const DeviceState& state);
    void logRefused();

    BridgeOptions options_;
    RunContext context_;
    EventLog log_;
    bool startAgain_;
    std::unique_ptr<TrafficLog> traffic_;
    std::unique_ptr<PolicyPrompts> prompts_;
    std::unique_ptr<BridgeSession> session_;
    std::unique_ptr<RepeatedLines> repeated_;
    QTimer* awayLine_ = nullptr;
    QTimer* startTimer_ = nullptr;
    QTimer* refusedLine_ = nullptr;
    std::chrono::milliseconds startWait_{0};
    qint64 lastRefusedLine_ = -1; // msecs since the epoch
    int refusedCount_ = 0;
    QString lastRefused_;
    bool ended_ = false;
};

} // namespace keldora
