#pragma once

#include <QString>

#include <cstdint>
#include <system_error>

namespace keldora {

// The texts of the program's message boxes; "\r\n" is the line break.
inline const QString kMsgOpenFailed = QStringLiteral("Could not open serial port.");
inline const QString kMsgConnectFailed = QStringLiteral("Connection to Keldora device failed.");
inline const QString kMsgDisconnectAnyway =
    QStringLiteral("Connection to Keldora device failed.\r\nDo you want to disconnect anyway?");
inline const QString kMsgStopTransmission =
    QStringLiteral("Connection to Keldora device failed.\r\nDo you want to stop transmission?");

// Connect succeeded but the listener for the device's data could not listen on `port`:
// names the port and the system's reason, and another program as the likely cause when the
// port is in use.
QString listenerFailedMessage(std::uint16_t port, const std::error_code& error);

} // namespace keldora
