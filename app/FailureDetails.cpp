#include "app/FailureDetails.h"

#include <QStringList>

namespace keldora {

FailureDetails FailureDetails::exchange(const QString& what, const QString& reason,
                                        const QString& device, std::uint16_t port,
                                        const QByteArray& when) {
    return {reason, QStringLiteral("Device: %1, port %2").arg(device).arg(port), when,
            QStringLiteral("%1 the device at %2 (port %3)").arg(what, device).arg(port)};
}

FailureDetails FailureDetails::localPort(const QString& reason, const QString& portName,
                                         const QByteArray& when) {
    return {reason, QStringLiteral("Port: %1").arg(portName), when,
            QStringLiteral("Opening the port %1").arg(portName)};
}

QString FailureDetails::text() const {
    return QStringList{QStringLiteral("Reason: %1").arg(reason), place,
                       QStringLiteral("Time: %1 (UTC)").arg(QString::fromLatin1(when))}
        .join(u'\n');
}

QString FailureDetails::tipLine() const {
    return QStringLiteral("Last failure (%1 UTC): %2 failed: %3.")
        .arg(QString::fromLatin1(when), summary, reason);
}

} // namespace keldora
