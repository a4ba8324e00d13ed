#include "platform/InputWatch.h"

#include <QSocketNotifier>

#include "platform/SerialPort.h"

namespace keldora {

InputWatch::InputWatch(SerialPort& port, QObject* parent)
    : QObject(parent),
      notifier_(std::make_unique<QSocketNotifier>(port.nativeHandle(), QSocketNotifier::Read))
{
    notifier_->setEnabled(false);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        // One signal per enabling: the poll drains the port before it sleeps again.
        notifier_->setEnabled(false);
        emit inputArrived();
    });
}

InputWatch::~InputWatch() = default;

void InputWatch::setEnabled(bool enabled)
{
    notifier_->setEnabled(enabled);
}

bool InputWatch::isEnabled() const
{
    return notifier_->isEnabled();
}

} // namespace keldora
