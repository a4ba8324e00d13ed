#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/SessionCounts.h"
#include "device/DeviceClient.h"
#include "platform/Ipv4Address.h"
#include "platform/LineSettings.h"
#include "ports/LocalSide.h"

namespace keldora {

// Everything a face of a session tells about it (the window's tooltips, headless mode's lines,
// the bridges of a file), as one value: the session's facts of the moment.
struct SessionState {
    bool working = false;
    // The device as typed at Connect (8-bit text), and the address the last command reached
    // (none when it was not reached).
    std::string device;
    std::optional<Ipv4Address> devicePeer;
    DeviceState deviceState;
    // The local port of the running session, or of the last one; open, or failed and tried again.
    LocalSide side;
    bool portOpen = false;
    bool waitingForPort = false;
    // The line in force on the device: the one of Connect, or the last that the local program
    // asked for and the device took.
    LineSettings line;
    // Where the device's bytes come back ("" for every local address), and the return
    // connections being served, those still being ended included.
    bool listening = false;
    std::string listenAddress;
    std::uint16_t listenPort = 0;
    std::size_t returnConnections = 0;
    // Why the last command failed (None when it was acknowledged), the system's error with it,
    // the first bytes of a reply that did not acknowledge, and the waits of every command.
    ExchangeFailure lastFailure = ExchangeFailure::None;
    int lastSystemError = 0;
    std::vector<std::uint8_t> lastReply;
    ExchangeTimings timings;
    // Bytes acknowledged by the device (sends by hand among them) and bytes it returned that
    // the port took, since Connect; and every byte's fate.
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    SessionCounts counts;
};

} // namespace keldora
