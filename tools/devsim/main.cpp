// keldora-devsim: the Keldora bridge device, simulated on this computer's loopback.
#include <csignal>
#include <cstdio>
#include <exception>
#include <span>

#include <pthread.h>

#include "tools/devsim/Options.h"
#include "tools/devsim/Simulator.h"

using namespace keldora::devsim;

namespace {

constexpr char kProgram[] = "keldora-devsim";
constexpr int kCannotStart = 1;
constexpr int kWrongOption = 2;

} // namespace

int main(int argc, char** argv) {
    const CommandLine line =
        parseCommandLine(std::span(argv, static_cast<std::size_t>(argc)).subspan(1));
    if (line.action == CommandLine::Action::Help) {
        std::fputs(helpText(kProgram).c_str(), stdout);
        return 0;
    }
    if (line.action == CommandLine::Action::Version) {
        std::printf("%s %s\n", kProgram, KELDORA_VERSION);
        return 0;
    }
    if (line.action == CommandLine::Action::Fail) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, line.error.c_str(), kProgram);
        return kWrongOption;
    }

    // Taken from a signalfd in the event loop, so that every exit runs the destructors.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader that went away shows as EPIPE where it matters.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        Simulator simulator(line.options);
        return simulator.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
        return kCannotStart;
    }
}
