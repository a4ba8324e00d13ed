#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>

namespace keldora {

// Whether the device answers while forwarding runs, as the exchanges and the probes found it.
struct DeviceState {
    bool answers = true;
    // While it does not answer: since when (UTC), why, and how long until the next probe.
    QDateTime awaySince;
    QString reason;
    std::chrono::milliseconds retryInterval{0};
    // Probes that failed since it stopped answering.
    int failedProbes = 0;
    // When it last came back and was set up again (UTC; null when it never went away), and
    // how long it had been away.
    QDateTime backAt;
    std::chrono::milliseconds absence{0};
};

// Every byte of a session, counted since Connect. The bytes read from the local port are
// acknowledged by the device or dropped (as pieces of up to 255 bytes); the bytes the device
// returned are written to the port (shown only, without one) or not written.
struct SessionCounts {
    std::uint64_t portRead = 0;
    std::uint64_t acknowledged = 0;
    std::uint64_t dropped = 0;
    std::uint64_t droppedPieces = 0;
    // Dropped since the device last stopped answering.
    std::uint64_t droppedWhileAway = 0;
    std::uint64_t returned = 0;
    std::uint64_t written = 0;
    std::uint64_t notWritten = 0;
};

} // namespace keldora
