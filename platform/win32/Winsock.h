#pragma once

namespace keldora::win32 {

// Starts winsock for the process on first use; false when it cannot be started.
bool socketsReady();

} // namespace keldora::win32
