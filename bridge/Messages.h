#pragma once

#include <QString>

namespace keldora {

// The texts of the program's message boxes; "\r\n" is the line break.
inline const QString kMsgOpenFailed = QStringLiteral("Could not open serial port.");
inline const QString kMsgConnectFailed = QStringLiteral("Connection to Keldora device failed.");
inline const QString kMsgDisconnectAnyway =
    QStringLiteral("Connection to Keldora device failed.\r\nDo you want to disconnect anyway?");
inline const QString kMsgStopTransmission =
    QStringLiteral("Connection to Keldora device failed.\r\nDo you want to stop transmission?");

} // namespace keldora
