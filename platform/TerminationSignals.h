#pragma once

#include <QObject>

#include <memory>

namespace keldora {

// Turns SIGINT, SIGTERM and SIGHUP into a signal on the thread that creates it, so that the
// program (the window or a run without one) can stop the way it was asked to, and ignores SIGPIPE
// meanwhile, so that a write to a pipe nobody reads fails instead of ending the process. One at a
// time per process. On Windows the console's events stand for them: Ctrl-C for SIGINT;
// Ctrl-Break, closing the console and the end of the session for SIGTERM, and so does a request
// to close the program's (hidden) window, which is how taskkill without /F asks.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    // Gives the signals their previous handling back.
    ~TerminationSignals() override;

    // A signal has come since this was made, told by terminationRequested() or not yet: set by
    // the handler itself, so that the owner can hold back new work while the event loop is busy
    // elsewhere.
    static bool requested();

signals:
    void terminationRequested(int signalNumber);

private:
    // The system's side: platform/TerminationSignals.cpp, platform/win32/TerminationSignals.cpp.
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace keldora
