// The serial poll: every tick drains the local port and sends each chunk to the device.
#include "app/MainU.h"

#include <optional>

#include "bridge/Messages.h"
#include "device/CommandFrame.h"
#include "platform/SerialPort.h"

using namespace keldora;

namespace {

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
    if (!waiting || *waiting == 0)
        return;

    DataFrameBuffer frame{};
    for (;;) {
        const std::optional<std::size_t> read = portCall(portFailureReported_, [&] {
            return Com->read(std::span(frame).subspan(2, kMaxDataPayload));
        });
        if (!read || *read == 0)
            return;
        const std::size_t count = *read;
        frame[0] = kCmdData;
        frame[1] = static_cast<std::uint8_t>(count);
        const int frameLength = static_cast<int>(count) + 2;
        if (TcpCli.exchange(std::span(frame).first(frameLength), kAckData)) {
            ShowTraffic(frame, 2, frameLength - 1, false);
        } else if (askYesNo(kMsgStopTransmission)) {
            if (Working)
                DisconnectSequence();
            return;
        }
    }
}
