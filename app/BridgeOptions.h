#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ports/LocalSide.h"
#include "device/DevicePorts.h"
#include "platform/LineSettings.h"

namespace keldora {

// One bridge of a headless run: a device and the local port forwarded to it.
struct BridgeOptions {
    QString name; // the bridges file's name for it, at the start of its lines; empty: the one
                  // bridge of the command line
    LocalSide side;
    LineSettings line;
    QString device = QStringLiteral("192.168.4.1");
    bool stopOnFailure = false;
    // With an RFC 2217 port: a new client takes the port from the one connected.
    bool networkTakeover = false;
    QString logFile; // empty: no traffic log
    std::uint16_t devicePort = kDevicePort;
    std::chrono::milliseconds probeInterval{2000};
};

// What headless mode runs: the bridges, and the one listener their devices' bytes come back to.
struct HeadlessOptions {
    std::vector<BridgeOptions> bridges;
    std::uint16_t listenPort = kListenPort;
    std::optional<std::string> listenAddress; // none: the program's own rule
    QString configFile;                       // the bridges file; empty: the command line
};

// An option that a bridge takes, the same on the command line (--NAME) and in the bridges file
// (NAME = value): its value's kind in the file, and how its text is read into the options.
struct BridgeOption {
    enum class Value { Flag, Text, Number };
    const char* name;
    const char* shortName; // "" for none
    const char* valueName; // for the help
    const char* help;
    Value value;
    // Reads `text` into `options`; gives what to do instead when the text will not do.
    std::optional<QString> (*apply)(const QString& text, BridgeOptions& options);
};

// The options of a bridge, in the order of the help.
std::span<const BridgeOption> bridgeOptions();

// The port text of `side`, as the event lines name it ("serial port /dev/ttyUSB0", "virtual
// port /tmp/ttyK", "RFC 2217 port 127.0.0.1:7000", "no serial port").
QString portPhrase(const LocalSide& side);

// The warning a run gives at its start when a bridge's RFC 2217 port listens beyond this
// computer; none for a loopback address or another kind of port.
std::optional<QString> networkPortWarning(const BridgeOptions& options);

} // namespace keldora
