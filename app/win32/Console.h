#pragma once

namespace keldora {

// keldora.exe is a window program, so Windows gives it no console: started from one, what it
// prints for --help, --version and --headless would go nowhere. This takes the console of the
// program that started it for the streams that have no place to go; streams redirected to a
// file or a pipe stay as they are.
void useParentConsole();

} // namespace keldora
