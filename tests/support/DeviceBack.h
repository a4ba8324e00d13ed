#pragma once

#include <QTest>

#include <chrono>
#include <vector>

#include "bridge/BridgeSession.h"

namespace keldora::test {

// Longer than any test: only a failure starts a probe, so ticks a test runs itself never meet
// one; tests of the idle probe give a short interval.
inline constexpr std::chrono::milliseconds kQuietProbeInterval{600000};

// The empty Data frame with which the session probes the device.
inline const std::vector<std::uint8_t> kProbeFrame{0x03, 0x00};

// Waits until a session whose device stopped answering has probed it and set it up again.
inline bool waitForDeviceBack(const BridgeSession& session, int timeoutMs = 10000) {
    return QTest::qWaitFor([&] { return session.state().deviceState.answers; }, timeoutMs);
}

} // namespace keldora::test
