#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/SessionCounts.h"
#include "device/DeviceClient.h"
#include "platform/LineSettings.h"

class QTimer;

namespace keldora {

inline constexpr std::chrono::milliseconds kProbeInterval{2000};
inline constexpr std::chrono::milliseconds kLongestProbeInterval{30000};

// Watches the device while forwarding runs. The session tells it how each of its exchanges
// went; when none has run for the probe interval, the watch sends the smallest command there
// is (an empty Data frame) so that a device that goes away while the line is quiet is noticed
// too. Once the device does not answer, it is probed at once and then at an interval that
// doubles up to kLongestProbeInterval; when it answers again it is configured with the line in
// force and started again, since a device that rebooted forwards nothing until then.
// Probes and that set-up run on a thread of their own, so they never hold the owner's thread;
// the owner starts no exchange of its own while one runs (isBusy(), settle()).
class DeviceWatch : public QObject {
    Q_OBJECT

public:
    // `interval` 0 sends no probes; failed exchanges still count.
    explicit DeviceWatch(std::chrono::milliseconds interval = kProbeInterval,
                         QObject* parent = nullptr);
    // Waits for a probe in progress.
    ~DeviceWatch() override;
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Forwarding started with `client` (its address, port and waits) and `line`: the device
    // answers.
    void start(const DeviceClient& client, const LineSettings& line);
    // Forwarding ends: a probe in progress is waited for and its result dropped.
    void stop();
    // The line in force changed (the program on the port set another one).
    void setLine(const LineSettings& line) { line_ = line; }
    // Probes wait while `mayProbe` says no (a question is open, a stop is pending).
    void setGate(std::function<bool()> mayProbe) { mayProbe_ = std::move(mayProbe); }

    // One of the owner's exchanges ended as `client` tells.
    void exchanged(const DeviceClient& client);
    // The device came back through one of the owner's exchanges and the owner set it up.
    void setUpByOwner(const DeviceClient& client);

    const DeviceState& state() const { return state_; }
    bool answers() const { return state_.answers; }
    // A probe or a set-up runs on the watch's thread.
    bool isBusy() const { return job_.joinable(); }
    // The device has just stopped answering and the probe that tells a lost reply from a
    // device that went away has not run yet: input waits for it rather than being dropped.
    bool isProbePending() const { return probePending_; }
    // Waits for the probe in progress, if any, and takes its result.
    void settle();

signals:
    // The device stopped answering, a probe failed, or it is back and set up again.
    void changed(const keldora::DeviceState& state);
    // It is back: configured with `line` and started; `peer` is the address that answered.
    void back(const keldora::LineSettings& line, std::optional<keldora::Ipv4Address> peer);
    // A probe or set-up ended, whatever its result: the owner's exchanges may go on.
    void idle();

private:
    struct Result {
        bool setUp = false; // the device answered (and was set up when it had to be)
        ExchangeFailure failure = ExchangeFailure::None;
        int systemError = 0;
        QString step; // the command that failed, for the reason
        std::optional<Ipv4Address> peer;
    };

    void due();
    void launch();
    void take();
    void goneAway(const QString& reason);
    // It answers again and is set up: told as back, with the address that answered.
    void cameBack(std::optional<Ipv4Address> peer);
    void arm(std::chrono::milliseconds wait);

    std::chrono::milliseconds interval_;
    QTimer* timer_ = nullptr;
    QElapsedTimer sinceExchange_;
    std::function<bool()> mayProbe_;
    DeviceClient client_;
    LineSettings line_;
    DeviceState state_;
    bool running_ = false;
    bool probePending_ = false;

    std::thread job_;
    std::mutex resultMutex_;
    std::optional<Result> result_;
};

} // namespace keldora
