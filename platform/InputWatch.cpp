#include "platform/InputWatch.h"

#include <QSocketNotifier>

#include "platform/LocalPort.h"

namespace keldora {

// The port's descriptor becoming readable.
struct InputWatch::Watcher {
    explicit Watcher(NativeHandle fd) : notifier(fd, QSocketNotifier::Read) {}

    QSocketNotifier notifier;
};

InputWatch::InputWatch(LocalPort& port, QObject* parent)
    : QObject(parent), watcher_(std::make_unique<Watcher>(port.nativeHandle())) {
    QSocketNotifier& notifier = watcher_->notifier;
    notifier.setEnabled(false);
    connect(&notifier, &QSocketNotifier::activated, this, [this] {
        // One signal per enabling: the poll drains the port before it sleeps again.
        watcher_->notifier.setEnabled(false);
        emit inputArrived();
    });
}

InputWatch::~InputWatch() = default;

void InputWatch::setEnabled(bool enabled) {
    watcher_->notifier.setEnabled(enabled);
}

bool InputWatch::isEnabled() const {
    return watcher_->notifier.isEnabled();
}

} // namespace keldora
