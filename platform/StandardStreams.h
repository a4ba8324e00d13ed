#pragma once

namespace keldora {

// Puts /dev/null in place of a standard input, output or error that the program was started
// without (a service manager or a shell's 2>&- may close them): the next file, socket or port
// opened would otherwise take its number, and event lines meant for standard error would go
// into it. POSIX only; call it first thing in main().
void openMissingStandardStreams();

} // namespace keldora
