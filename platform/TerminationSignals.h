#pragma once

#include <QObject>

#include <memory>

namespace keldora {

// Turns SIGINT, SIGTERM and SIGHUP into a signal on the thread that creates it, so that a run
// without a window can stop the way it was asked to, and ignores SIGPIPE meanwhile, so that a
// write to a pipe nobody reads fails instead of ending the process. One at a time per process.
// On Windows
// the console's events stand for them: Ctrl-C for SIGINT; Ctrl-Break, closing the console and
// the end of the session for SIGTERM, and so does a request to close the program's (hidden)
// window, which is how taskkill without /F asks.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    // Gives the signals their previous handling back.
    ~TerminationSignals() override;

    // A stop was asked for, whether or not terminationRequested() has been told yet: work that
    // blocks the owner's thread looks here before it starts the next step.
    static bool isPending();

signals:
    void terminationRequested(int signalNumber);

private:
    // The system's side: platform/TerminationSignals.cpp, platform/win32/TerminationSignals.cpp.
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace keldora
