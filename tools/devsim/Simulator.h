#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <netinet/in.h>

#include "platform/UniqueFd.h"
#include "tools/devsim/CommandServer.h"
#include "tools/devsim/Log.h"
#include "tools/devsim/Options.h"
#include "tools/devsim/ReturnLink.h"
#include "tools/devsim/SerialLine.h"

namespace keldora::devsim {

// The simulated bridge device: its command port, its serial line and its way back to the
// program, served by one event loop.
class Simulator final : public Device {
public:
    // Sets everything up; throws std::runtime_error. SIGINT, SIGTERM and SIGHUP must already be
    // blocked, since the loop takes them from a signalfd.
    explicit Simulator(const Options& options);
    ~Simulator() override;

    // Serves until one of those signals arrives; returns the exit status.
    int run();

    void configure(std::span<const std::uint8_t> frame) override;
    void start(in_addr sender) override;
    void stop() override;
    std::uint64_t data(std::span<const std::uint8_t> payload) override;
    std::uint64_t serialWritten() const override { return serialWritten_; }

private:
    void readSerial(Clock::time_point now);
    void writeSerial();
    void logStart();
    void finish();

    const Options& options_;
    Log log_;
    UniqueFd signals_;
    std::optional<in_addr> hostNameAddress_;
    SerialLine line_;
    CommandServer commands_;
    ReturnLink link_;

    bool forwarding_ = false;
    bool inputEnded_ = false;
    bool outputFailed_ = false;
    // Data payloads on their way out of the serial line.
    std::vector<std::uint8_t> serialOut_;
    std::size_t serialOutHead_ = 0;
    std::uint64_t serialQueued_ = 0;
    std::uint64_t serialWritten_ = 0;
    // For the totals at the stop.
    std::uint64_t lineRead_ = 0;
    std::uint64_t lineDropped_ = 0;    // read while not forwarding
    std::uint64_t payloadDropped_ = 0; // Data payloads outside forwarding or after a failure
    std::uint64_t payloadFailed_ = 0;  // queued when the line's output failed
};

// Where return connections go after a Start from `sender`: --return-to alone when given,
// else the sender and, when both are loopback addresses, the host name's address.
std::vector<sockaddr_in> returnTargets(in_addr sender, const Options& options,
                                       std::optional<in_addr> hostAddress);

} // namespace keldora::devsim
