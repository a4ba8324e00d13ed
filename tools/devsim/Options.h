#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace keldora::devsim {

inline constexpr char kDefaultAddress[] = "127.0.0.2";
inline constexpr std::chrono::milliseconds kDefaultReturnIdle{50};

// How the device answers a command connection, on purpose wrongly for tests and demos.
// The command itself still takes effect, except with `refuse`.
struct Misbehaviour {
    bool refuse = false;     // close at once, before reading the frame
    bool silent = false;     // never reply; hold the connection until the client closes it
    bool wrongReply = false; // reply 00 in place of the acknowledging byte
    bool keepOpen = false;   // reply, then hold the connection until the client closes it
    bool reset = false;      // abort the connection with a reset in place of the reply
    std::chrono::milliseconds delay{0}; // before the reply (or the silence, or the reset)
};

struct Options {
    in_addr address{};
    std::uint16_t port = 2321;
    std::uint16_t returnPort = 2321;
    std::optional<in_addr> returnTo;
    std::chrono::milliseconds returnIdle = kDefaultReturnIdle;
    // One way over the simulated link, for command connections and return connections alike.
    std::chrono::milliseconds latency{0};
    // The next return connection opens without waiting for the last to close.
    bool returnParallel = false;
    bool stdio = false;
    std::string link;
    bool quiet = false;
    Misbehaviour misbehaviour;
    // Command codes that the misbehaviour applies to; empty for every command.
    std::vector<std::uint8_t> only;

    // The misbehaviour for one command code (the plain behaviour outside `only`).
    Misbehaviour misbehaviourFor(std::uint8_t code) const;
};

struct CommandLine {
    enum class Action { Run, Help, Version, Fail };
    Action action = Action::Run;
    Options options;
    std::string error; // with Fail
};

// Reads the arguments after the program name.
CommandLine parseCommandLine(std::span<char* const> arguments);

std::string helpText(const std::string& program);

} // namespace keldora::devsim
