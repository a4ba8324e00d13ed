#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <netinet/in.h>

#include "platform/UniqueFd.h"
#include "tools/devsim/AcceptBackoff.h"
#include "tools/devsim/Options.h"
#include "tools/devsim/PollSet.h"

namespace keldora::devsim {

class Log;

// What the device does with the commands it accepts.
class Device {
public:
    virtual ~Device() = default;
    virtual void configure(std::span<const std::uint8_t> frame) = 0;
    virtual void start(in_addr sender) = 0;
    virtual void stop() = 0;
    // Takes a Data payload; returns the count of bytes that the serial line must have
    // written before the reply goes out.
    virtual std::uint64_t data(std::span<const std::uint8_t> payload) = 0;
    virtual std::uint64_t serialWritten() const = 0;
};

// The command port: reads one frame per connection, has the device carry it out and replies,
// as the options say (misbehaving on purpose when they ask for it).
class CommandServer {
public:
    // Listens on the options' address and port; throws std::runtime_error.
    CommandServer(const Options& options, Device& device, const Log& log);
    ~CommandServer();
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    // The port actually bound.
    std::uint16_t port() const { return port_; }

    void prepare(PollSet& set);
    void dispatch(const PollSet& set, Clock::time_point now);

private:
    struct Connection;

    void accept(Clock::time_point now);
    void receive(Connection& c, Clock::time_point now);
    void frameComplete(Connection& c, Clock::time_point now);
    void advance(Connection& c, Clock::time_point now);
    void reply(Connection& c);

    const Options& options_;
    Device& device_;
    const Log& log_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::size_t listenerSlot_ = PollSet::kNoSlot;
    AcceptBackoff backoff_;
    std::uint64_t accepted_ = 0;
    std::vector<Connection> connections_;
};

} // namespace keldora::devsim
