#pragma once

#include "app/MainSeams.h"

namespace keldora {

// Shows the window and runs the event loop until the window closes; returns the loop's exit
// status. SIGINT, SIGTERM and SIGHUP (on Windows the console's events and a request to close
// the program) close the window as the user does: the settings are saved, a running session
// is disconnected (Stop to the device, the port closed, the virtual port's link removed). A
// signal that comes during an exchange is taken up right after it; no poll tick, send or
// Connect starts in between.
int runWindow(MainSeams seams = {});

} // namespace keldora
