#pragma once

#include <QString>

#include <cstdint>

#include "bridge/SessionCounts.h"

namespace keldora {

// What the window's tooltips tell about the forwarding session.
struct BridgeFacts {
    bool working = false;
    QString device;              // the device's address as typed at Connect
    QString port;                // the local port's path; empty: "None"
    bool virtualPort = false;    // `port` is the link of Keldora's own virtual port
    QString followedLine;        // the line a program on the port set ("9600 8N1"); empty: none
    bool portOpen = false;       // the local port is open
    bool waitingForPort = false; // it failed and is tried again until it is back
    bool listening = false;
    QString listenAddress; // empty: every local address
    std::uint16_t listenPort = 0;
    std::uint64_t sent = 0; // bytes since Connect
    std::uint64_t received = 0;
    std::uint64_t dropped = 0; // read from the port and not acknowledged
    std::uint64_t droppedPieces = 0;
    std::uint64_t notWritten = 0; // returned by the device and not taken by the port
    DeviceState deviceState;
    QString lastFailure; // what failed last and why, until the next Connect; empty: nothing
};

enum class TipPlace {
    ConnectButton, // the whole state
    SentViews,     // where the sent bytes go and come from
    ReceivedViews, // where the received bytes come from and go
};

// The tooltip of a control, one fact a line.
QString stateTip(const BridgeFacts& facts, TipPlace place);

} // namespace keldora
