#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "device/DevicePorts.h"
#include "platform/LineSettings.h"

namespace keldora {

struct SavedSettings;

// Exit statuses of the program; the window ends with 0.
inline constexpr int kExitStopped = 0;          // stopped by a signal (or the window closed)
inline constexpr int kExitCouldNotStart = 1;    // the port or the device failed at Connect
inline constexpr int kExitBadOptions = 2;       // an unknown option or a value out of range
inline constexpr int kExitForwardingFailed = 3; // --stop-on-failure ended forwarding

// What headless mode forwards with: each value from its option, else from the saved settings,
// else the window's first-start default.
struct HeadlessOptions {
    std::optional<std::string> portPath; // none: no local port ("None")
    QString portName;                    // as given, for the log
    // --rfc2217 ADDRESS:PORT: the line served as a network serial port in place of a local port.
    std::optional<std::string> networkPort;
    // --rfc2217-takeover: a new client takes the network serial port from the one connected.
    bool networkTakeover = false;
    // --virtual-port: the link of Keldora's own virtual port, in place of portPath.
    std::optional<std::string> virtualPortLink;
    LineSettings line;
    QString device = QStringLiteral("192.168.4.1");
    bool stopOnFailure = false;
    QString logFile; // empty: no traffic log
    std::uint16_t devicePort = kDevicePort;
    std::uint16_t listenPort = kListenPort;
    std::optional<std::string> listenAddress; // none: the program's own rule
};

struct CommandLine {
    enum class Mode { Window, Headless, Help, Version, Error };
    Mode mode = Mode::Window;
    HeadlessOptions headless;
    QString text; // the help or version text, or the error message
};

// The warning a run gives at its start when --rfc2217 listens beyond this computer; none for a
// loopback address or without --rfc2217.
std::optional<QString> networkPortWarning(const HeadlessOptions& options);

// Reads the program's arguments (the first is the program itself). `loadSaved` gives headless
// mode the defaults of options it is not given; it is called only for headless mode.
// Needs a QCoreApplication (for the help text).
CommandLine parseCommandLine(const QStringList& arguments,
                             const std::function<SavedSettings()>& loadSaved);

} // namespace keldora
