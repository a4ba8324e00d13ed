#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace keldora {

class SerialPort;

// Tells when an open serial port has input, so an idle poll can stop ticking until then.
// Create it after the port is opened and destroy it before the port is closed.
class InputWatch : public QObject {
    Q_OBJECT

public:
    explicit InputWatch(SerialPort& port, QObject* parent = nullptr);
    ~InputWatch() override;

    // A disabled watch says nothing; enable it to be told of the next input.
    void setEnabled(bool enabled);
    bool isEnabled() const;

signals:
    void inputArrived();

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace keldora
