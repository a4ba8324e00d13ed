#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace keldora {

// Turns SIGINT and SIGTERM into a signal on the thread that creates it, so that a run
// without a window can stop the way it was asked to. One at a time per process.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    // Gives the two signals their previous handling back.
    ~TerminationSignals() override;

signals:
    void terminationRequested(int signalNumber);

private:
    struct State;
    std::unique_ptr<State> state_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace keldora
