#pragma once

#include <cstdio>
#include <functional>
#include <optional>

#include "app/CommandLine.h"
#include "platform/Ipv4Address.h"

namespace keldora {

// Forwards without a window until SIGINT, SIGTERM or SIGHUP (or until the device fails, with
// --stop-on-failure), then stops the device, closes the port and returns the exit status.
// Events go to `events` as lines stamped with UTC; a line that cannot be written is dropped
// and the run goes on (SIGPIPE is ignored meanwhile). Needs a running QCoreApplication's
// thread.
// `hostAddress` gives this computer's host-name address for the listener's rule.
int runHeadless(const HeadlessOptions& options, std::FILE* events,
                const std::function<std::optional<Ipv4Address>()>& hostAddress);

} // namespace keldora
