#include "bridge/Messages.h"

namespace keldora {

QString listenerFailedMessage(std::uint16_t port, const std::error_code& error) {
    QString text =
        QStringLiteral("Could not listen on port %1 for data from Keldora device.").arg(port);
    QString reason = error ? QString::fromLocal8Bit(error.message()) : QString();
    if (!reason.isEmpty() && !reason.endsWith(QLatin1Char('.')))
        reason += QLatin1Char('.');
    if (error == std::errc::address_in_use)
        reason += QStringLiteral(" Another program may be using this port.");
    if (!reason.isEmpty())
        text += QStringLiteral("\r\n") + reason;
    return text;
}

} // namespace keldora
