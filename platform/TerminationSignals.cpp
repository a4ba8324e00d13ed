#include "platform/TerminationSignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "platform/UniqueFd.h"

namespace keldora {

namespace {

// The handler may only write to a pipe; the notifier reads it on the owner's thread.
volatile std::sig_atomic_t gWakeFd = -1;
volatile std::sig_atomic_t gRequested = 0;

extern "C" void onTerminationSignal(int signalNumber) {
    const int savedErrno = errno;
    gRequested = 1;
    const auto number = static_cast<unsigned char>(signalNumber);
    if (gWakeFd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(gWakeFd, &number, 1);
    }
    errno = savedErrno;
}

// SIGHUP too: closing the terminal or the ssh session that started a run must stop it the way
// SIGTERM does, with Stop sent to the device.
constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

} // namespace

struct TerminationSignals::State {
    UniqueFd readEnd;
    UniqueFd writeEnd;
    std::array<struct sigaction, kSignals.size()> previous{};
    struct sigaction previousPipe {};
    std::unique_ptr<QSocketNotifier> notifier;
};

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent), state_(std::make_unique<State>()) {
    std::array<int, 2> pipe{-1, -1};
    if (::pipe2(pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    state_->readEnd = UniqueFd(pipe[0]);
    state_->writeEnd = UniqueFd(pipe[1]);
    gRequested = 0;
    gWakeFd = state_->writeEnd.get();

    struct sigaction action {};
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &action, &state_->previous[i]);
    // A reader of standard error (or of a log on standard output) that goes away must not end
    // the run unannounced: the write fails instead, and forwarding goes on.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &state_->previousPipe);

    state_->notifier =
        std::make_unique<QSocketNotifier>(state_->readEnd.get(), QSocketNotifier::Read);
    connect(state_->notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char number = 0;
        while (::read(state_->readEnd.get(), &number, 1) == 1)
            emit terminationRequested(number);
    });
}

bool TerminationSignals::requested() {
    return gRequested != 0;
}

TerminationSignals::~TerminationSignals() {
    if (!state_->writeEnd)
        return;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &state_->previous[i], nullptr);
    ::sigaction(SIGPIPE, &state_->previousPipe, nullptr);
    gWakeFd = -1;
    state_->notifier.reset();
}

} // namespace keldora
