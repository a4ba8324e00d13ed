#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device/DeviceClient.h"
#include "device/ReturnChannel.h"

namespace keldora {

class UserPrompts;

// What the window reaches outside itself. Each empty member means the real thing;
// tests fill them with fakes.
struct MainSeams {
    std::shared_ptr<UserPrompts> prompts;       // message boxes
    std::function<QStringList()> readPortList;  // names of the system's serial ports
    std::function<bool(const QUrl&)> openUrl;   // the system's default handler for web links;
                                                // false when it could not open the address
    std::function<std::string()> listenerAddress; // the listener's local address ("" = all)
    QString settingsFile;                       // an INI file instead of the user's settings
    ExchangeTimings timings;                    // waits of every command exchange
    std::uint16_t devicePort = kDevicePort;
    std::uint16_t listenerPort = kListenPort;
};

// The listener's address: the first IPv4 address of this computer's host name, as dotted
// text, or empty (every local address) when the name does not resolve.
std::string hostNameAddress();

} // namespace keldora
