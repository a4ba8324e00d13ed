// The serial poll: every tick drains the local port and sends each chunk to the device.
#include "app/MainU.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cstring>
#include <optional>
#include <vector>

#include "bridge/Messages.h"
#include "device/CommandFrame.h"
#include "platform/SerialPort.h"

using namespace keldora;

namespace {

constexpr std::size_t kShowBatch = 8192; // acknowledged bytes collected before they are shown
// Empty ticks (of 5 ms) before the poll waits for input instead of ticking.
constexpr int kIdleTicksBeforeSleep = 20;

// Runs one port operation; a failure that lasts is reported once, until the port works again.
template <typename Operation>
std::optional<std::size_t> portCall(bool& failureReported, Operation&& operation)
{
    try {
        const std::size_t result = operation();
        failureReported = false;
        return result;
    } catch (const SerialPortError&) {
        if (failureReported)
            return std::nullopt;
        failureReported = true;
        throw;
    }
}

} // namespace

void TMainFrm::ComTimTimer()
{
    // A box's own event loop keeps the timer running; ticks wait until it is answered.
    if (openBoxes_ > 0)
        return;

    const std::optional<std::size_t> waiting =
        portCall(portFailureReported_, [this] { return Com->bytesWaiting(); });
    if (!waiting)
        return;
    if (*waiting == 0) {
        if (++idleTicks_ >= kIdleTicksBeforeSleep)
            sleepUntilInput();
        return;
    }
    idleTicks_ = 0;

    // Acknowledged chunks are shown in batches: nothing repaints while a tick runs, so the views
    // look the same, and a busy port pays the views' fixed cost per append once per batch. The
    // batch is shown before anything that lets the window be seen (a box) and at the tick's end.
    std::vector<std::uint8_t> acknowledged;
    const auto showAcknowledged = [&] {
        if (acknowledged.empty())
            return;
        ShowTraffic(acknowledged, 0, static_cast<int>(acknowledged.size()) - 1, false);
        acknowledged.clear();
    };

    DataFrameBuffer frame{};
    try {
        for (;;) {
            const std::optional<std::size_t> read = portCall(portFailureReported_, [&] {
                return Com->read(std::span(frame).subspan(2, kMaxDataPayload));
            });
            if (!read || *read == 0)
                break;
            const std::size_t count = *read;
            frame[0] = kCmdData;
            frame[1] = static_cast<std::uint8_t>(count);
            const int frameLength = static_cast<int>(count) + 2;
            if (TcpCli.exchange(std::span(frame).first(frameLength), kAckData)) {
                const std::size_t held = acknowledged.size();
                acknowledged.resize(held + count);
                std::memcpy(acknowledged.data() + held, frame.data() + 2, count);
                if (acknowledged.size() >= kShowBatch)
                    showAcknowledged();
                continue;
            }
            showAcknowledged();
            if (askYesNo(kMsgStopTransmission)) {
                if (Working)
                    DisconnectSequence();
                return;
            }
        }
    } catch (...) {
        showAcknowledged();
        throw;
    }
    showAcknowledged();
}

void TMainFrm::startPolling()
{
    idleTicks_ = 0;
    ComWake = std::make_unique<QSocketNotifier>(Com->nativeHandle(), QSocketNotifier::Read);
    ComWake->setEnabled(false);
    connect(ComWake.get(), &QSocketNotifier::activated, this, [this] {
        ComWake->setEnabled(false);
        idleTicks_ = 0;
        ComTim->start();
        // The first tick runs at once rather than one interval later; it is queued because it
        // may end the poll and with it this notifier.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (ComTim->isActive())
                    guarded([this] { ComTimTimer(); });
            },
            Qt::QueuedConnection);
    });
    ComTim->start();
}

void TMainFrm::stopPolling()
{
    ComTim->stop();
    // The notifier watches the port's descriptor: it goes before the port is closed.
    ComWake.reset();
}

bool TMainFrm::isPolling() const
{
    return ComTim->isActive() || (ComWake && ComWake->isEnabled());
}

void TMainFrm::sleepUntilInput()
{
    // A failing port would wake the notifier at once: the timer keeps ticking then.
    if (!ComWake || portFailureReported_)
        return;
    ComTim->stop();
    ComWake->setEnabled(true);
}
