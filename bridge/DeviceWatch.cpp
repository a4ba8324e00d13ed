#include "bridge/DeviceWatch.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>

#include "bridge/ExchangeReason.h"
#include "bridge/QueuedCall.h"
#include "device/CommandFrame.h"

namespace keldora {

namespace {

// How soon a probe held back by the owner (a question open, a stop pending) is tried again.
constexpr std::chrono::milliseconds kHeldProbeRetry{200};

std::chrono::milliseconds since(const QDateTime& start) {
    return std::chrono::milliseconds(start.msecsTo(QDateTime::currentDateTimeUtc()));
}

QString reasonOf(const DeviceClient& client) {
    return exchangeFailureText(client.lastFailure(), client.lastSystemError(), client.timings());
}

} // namespace

DeviceWatch::DeviceWatch(std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), interval_(interval) {
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &DeviceWatch::due);
}

DeviceWatch::~DeviceWatch() {
    stop();
}

void DeviceWatch::start(const DeviceClient& client, const LineSettings& line) {
    Q_ASSERT(QThread::currentThread() == thread());
    stop();
    client_ = client;
    line_ = line;
    state_ = {};
    running_ = true;
    sinceExchange_.start();
    arm(interval_);
}

void DeviceWatch::stop() {
    running_ = false;
    probePending_ = false;
    timer_->stop();
    settle();
}

void DeviceWatch::arm(std::chrono::milliseconds wait) {
    if (running_ && interval_.count() > 0)
        timer_->start(wait);
}

void DeviceWatch::exchanged(const DeviceClient& client) {
    sinceExchange_.restart();
    if (!running_ || !state_.answers || !meansUnreachable(client.lastFailure()) ||
        interval_.count() == 0)
        return;
    goneAway(reasonOf(client));
}

void DeviceWatch::setUpByOwner(const DeviceClient& client) {
    sinceExchange_.restart();
    if (!running_ || state_.answers)
        return;
    cameBack(client.lastPeer());
    arm(interval_);
}

void DeviceWatch::cameBack(std::optional<Ipv4Address> peer) {
    probePending_ = false;
    state_.answers = true;
    state_.backAt = QDateTime::currentDateTimeUtc();
    state_.absence = since(state_.awaySince);
    state_.failedProbes = 0;
    emit back(line_, peer);
    emit changed(state_);
}

void DeviceWatch::goneAway(const QString& reason) {
    state_.answers = false;
    state_.awaySince = QDateTime::currentDateTimeUtc();
    state_.reason = reason;
    state_.failedProbes = 0;
    state_.retryInterval = interval_;
    emit changed(state_);
    // At once: a reply lost on the way is told from a device that went away by one probe.
    probePending_ = true;
    arm(std::chrono::milliseconds{0});
}

void DeviceWatch::due() {
    if (!running_ || isBusy())
        return;
    if (mayProbe_ && !mayProbe_()) {
        arm(kHeldProbeRetry);
        return;
    }
    if (state_.answers) {
        const std::chrono::milliseconds quiet{sinceExchange_.elapsed()};
        if (quiet < interval_) {
            arm(interval_ - quiet);
            return;
        }
    }
    launch();
}

void DeviceWatch::launch() {
    probePending_ = false;
    const bool setUp = !state_.answers;
    job_ = std::thread([this, client = client_, line = line_, setUp]() mutable {
        Result result;
        const std::array<std::uint8_t, 2> probe{kCmdData, 0};
        const auto step = [&](std::span<const std::uint8_t> frame, std::uint8_t ack,
                              const char* name) {
            if (client.exchange(frame, ack))
                return true;
            result.failure = client.lastFailure();
            result.systemError = client.lastSystemError();
            result.step = QString::fromLatin1(name);
            return false;
        };
        result.setUp = step(probe, kAckData, "") &&
                       (!setUp || (step(configureFrame(line), kAckConfigure, "Configure") &&
                                   step(startFrame(), kAckStart, "Start")));
        result.peer = client.lastPeer();
        {
            std::lock_guard lock(resultMutex_);
            result_ = result;
        }
        callOnOwnThread(this, &DeviceWatch::take);
    });
}

void DeviceWatch::settle() {
    if (job_.joinable())
        job_.join();
    take();
}

void DeviceWatch::take() {
    Q_ASSERT(QThread::currentThread() == thread());
    std::optional<Result> result;
    {
        std::lock_guard lock(resultMutex_);
        result = std::exchange(result_, std::nullopt);
    }
    // A call queued by a job that settle() already took finds nothing.
    if (!result)
        return;
    // The job has stored its result: it is ending.
    if (job_.joinable())
        job_.join();
    if (!running_) {
        emit idle();
        return;
    }
    sinceExchange_.restart();
    if (result->setUp) {
        if (!state_.answers)
            cameBack(result->peer);
        arm(interval_);
        emit idle();
        return;
    }
    QString reason = exchangeFailureText(result->failure, result->systemError, client_.timings());
    if (!result->step.isEmpty())
        reason = QStringLiteral("%1 not acknowledged: %2").arg(result->step, reason);
    if (state_.answers) {
        if (meansUnreachable(result->failure))
            goneAway(reason);
        else
            arm(interval_); // it answered, if not as asked: it is there
        emit idle();
        return;
    }
    ++state_.failedProbes;
    state_.reason = reason;
    if (state_.failedProbes > 1)
        state_.retryInterval = std::min(state_.retryInterval * 2, kLongestProbeInterval);
    arm(state_.retryInterval);
    emit changed(state_);
    emit idle();
}

} // namespace keldora
