#pragma once

#include <QObject>

#include <memory>

namespace keldora {

class LocalPort;

// Tells when an open local port has input, so an idle poll can stop ticking until then.
// Create it after the port is opened and destroy it before the port is closed. It watches the
// port's descriptor on POSIX systems and waits for the port's receive event on Windows.
class InputWatch : public QObject {
    Q_OBJECT

public:
    explicit InputWatch(LocalPort& port, QObject* parent = nullptr);
    ~InputWatch() override;

    // A disabled watch says nothing; enable it to be told of the next input.
    void setEnabled(bool enabled);
    bool isEnabled() const;

signals:
    void inputArrived();

private:
    // The system's way of watching: platform/InputWatch.cpp, platform/win32/InputWatch.cpp.
    struct Watcher;
    std::unique_ptr<Watcher> watcher_;
};

} // namespace keldora
