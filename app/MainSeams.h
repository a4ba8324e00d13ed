#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device/DeviceClient.h"
#include "device/ReturnChannel.h"
#include "platform/Ipv4Address.h"

class QWidget;

namespace keldora {

class UserPrompts;

// The files that the window asks the user for.
enum class FileChoice {
    TrafficLog, // "Log traffic to file…"
    FileToSend, // "Send file…"
};

// What the window reaches outside itself. Each empty member means the real thing;
// tests fill them with fakes.
struct MainSeams {
    std::shared_ptr<UserPrompts> prompts;      // message boxes
    std::function<QStringList()> readPortList; // names of the system's serial ports
    // The desktop's opener of web addresses: tells, later, whether it could open the address.
    // The address is text, since a device address typed with a space is no valid URL.
    std::function<void(const QString& address, std::function<void(bool opened)> told)> openUrl;
    // This computer's host name, resolved (none when it does not resolve); the listener's
    // address follows from it and the device's address.
    std::function<std::optional<Ipv4Address>()> hostNameAddress;
    QString settingsFile; // an INI file instead of the user's settings
    // Where Connect makes the link of Keldora's virtual port; empty: defaultVirtualPortLink().
    std::string virtualPortLink;
    // The program was asked to end (a signal) and the window is about to close: no new
    // exchange starts meanwhile. Empty: never.
    std::function<bool()> stopRequested;
    ExchangeTimings timings; // waits of every command exchange
    std::uint16_t devicePort = kDevicePort;
    std::uint16_t listenerPort = kListenPort;
    // How long forwarding may be quiet before the device is probed.
    std::chrono::milliseconds probeInterval{2000};
    // Asks for a file; an empty answer cancels.
    std::function<QString(QWidget* parent, FileChoice choice)> chooseFile;
    // The size at which the window's traffic log rotates; 0: headless mode's.
    qint64 trafficLogLimit = 0;
    // Where the port list's network port entry serves; empty: kWindowNetworkPort.
    std::string networkPortEndpoint;
    // A file send that takes longer than this shows its progress.
    std::chrono::milliseconds progressDelay{500};
};

} // namespace keldora
