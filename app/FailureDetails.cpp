#include "app/FailureDetails.h"

#include <QStringList>

namespace keldora {

FailureDetails FailureDetails::exchange(const QString& what, const QString& reason,
                                        const QString& device, std::uint16_t port,
                                        const QByteArray& when, const QString& reply) {
    return {reason, QStringLiteral("Device: %1, port %2").arg(device).arg(port), when,
            QStringLiteral("%1 the device at %2 (port %3)").arg(what, device).arg(port), reply};
}

FailureDetails FailureDetails::localPort(const QString& reason, const QString& portName,
                                         const QByteArray& when) {
    return {reason, QStringLiteral("Port: %1").arg(portName), when,
            QStringLiteral("Opening the port %1").arg(portName), QString()};
}

QString FailureDetails::text() const {
    QStringList lines{QStringLiteral("Reason: %1").arg(reason)};
    if (!reply.isEmpty())
        lines << QStringLiteral("Reply: %1").arg(reply);
    lines << place << QStringLiteral("Time: %1 (UTC)").arg(QString::fromLatin1(when));
    return lines.join(u'\n');
}

QString FailureDetails::tipLine() const {
    return QStringLiteral("Last failure (%1 UTC): %2 failed: %3.")
        .arg(QString::fromLatin1(when), summary,
             reply.isEmpty() ? reason : QStringLiteral("%1 %2").arg(reason, reply));
}

} // namespace keldora
