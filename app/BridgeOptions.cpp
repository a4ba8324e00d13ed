/*
 * Turns the texts of a bridge's options into BridgeOptions, and words its port and its network
 * warning for the event lines. The option table ties each option's name, help and value kind to
 * one apply function; a reader of options takes the table from bridgeOptions(), finds an entry by
 * name and calls its apply. An apply function gives nothing when it took the text and otherwise
 * the message to show. It writes its field only after the text has passed, so a refusal leaves the
 * options as they were.
 */
#include "app/BridgeOptions.h"

#include <limits>

#include "ports/PortText.h"
#include "ports/NetworkPort.h"

namespace keldora {

namespace {

// Probes further apart than an hour would leave a rebooted device unforwarding for that long.
constexpr int kLongestProbeIntervalSeconds = 3600;

// The refusal lies in the optional holding a value, so even an empty `why` would count as one.
std::optional<QString> applyPort(const QString& text, BridgeOptions& options) {
    QString why;
    const std::optional<LocalSide> side = localSideFromText(text, &why);
    if (!side)
        return why;
    options.side = *side;
    return std::nullopt;
}

std::optional<QString> applyDevice(const QString& text, BridgeOptions& options) {
    if (text.isEmpty())
        return QStringLiteral("give the device's address");
    options.device = text;
    return std::nullopt;
}

std::optional<QString> applyRate(const QString& text, BridgeOptions& options) {
    bool ok = false;
    // Read as 64 bits and compared before the cast: 4294967296 is turned down here, where a bare
    // cast to 32 bits would make it 0.
    const qulonglong rate = text.toULongLong(&ok);
    if (!ok || rate == 0 || rate > std::numeric_limits<std::uint32_t>::max())
        return QStringLiteral("give the baud rate as a whole number from 1 to 4294967295");
    options.line.baudRate = static_cast<std::uint32_t>(rate);
    return std::nullopt;
}

std::optional<QString> applyBits(const QString& text, BridgeOptions& options) {
    bool ok = false;
    const int bits = text.toInt(&ok);
    if (!ok || bits < 5 || bits > 8)
        return QStringLiteral("give 5, 6, 7 or 8");
    options.line.dataBits = bits;
    return std::nullopt;
}

std::optional<QString> applyStopBits(const QString& text, BridgeOptions& options) {
    // The text itself is compared, not its number, so "01" is refused and toInt() below cannot
    // fail.
    if (text == QLatin1String("1") || text == QLatin1String("2")) {
        options.line.stopBits = text.toInt();
        return std::nullopt;
    }
    if (text == QLatin1String("1.5"))
        return QStringLiteral("the device takes 1 or 2 stop bits only");
    return QStringLiteral("give 1 or 2");
}

std::optional<QString> applyParity(const QString& text, BridgeOptions& options) {
    // Lower case first, so that "Even" and "E" are read like "even" and "e". A match returns
    // nothing in its branch and reaches the end of the function.
    const QString parity = text.toLower();
    // picocom's n, o and e as well.
    if (parity == QLatin1String("none") || parity == QLatin1String("n"))
        options.line.parity = Parity::None;
    else if (parity == QLatin1String("odd") || parity == QLatin1String("o"))
        options.line.parity = Parity::Odd;
    else if (parity == QLatin1String("even") || parity == QLatin1String("e"))
        options.line.parity = Parity::Even;
    else if (parity == QLatin1String("mark") || parity == QLatin1String("space"))
        return QStringLiteral("the device takes none, odd or even parity only");
    else
        return QStringLiteral("give none, odd or even");
    return std::nullopt;
}

std::optional<QString> applyStopOnFailure(const QString& text, BridgeOptions& options) {
    // Anything but exactly "false" switches it on, the empty text included. From the bridges file,
    // optionText() gives "true" or "false" here.
    options.stopOnFailure = text != QLatin1String("false");
    return std::nullopt;
}

std::optional<QString> applyTakeover(const QString& text, BridgeOptions& options) {
    options.networkTakeover = text != QLatin1String("false");
    return std::nullopt;
}

std::optional<QString> applyLog(const QString& text, BridgeOptions& options) {
    // An empty logFile means no traffic log, so an empty text is refused rather than quietly
    // turning the log off.
    if (text.isEmpty())
        return QStringLiteral("give a file name");
    options.logFile = text;
    return std::nullopt;
}

std::optional<QString> applyDevicePort(const QString& text, BridgeOptions& options) {
    bool ok = false;
    // Checked while still a uint: 65536 cast straight to 16 bits would become 0.
    const uint port = text.toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return QStringLiteral("give a port from 1 to 65535");
    options.devicePort = static_cast<std::uint16_t>(port);
    return std::nullopt;
}

std::optional<QString> applyProbeInterval(const QString& text, BridgeOptions& options) {
    bool ok = false;
    // 0 passes, since it turns probes off. The field holds milliseconds, so 5 is stored as 5000.
    const int seconds = text.toInt(&ok);
    if (!ok || seconds < 0 || seconds > kLongestProbeIntervalSeconds)
        return QStringLiteral("give whole seconds from 0 to %1").arg(kLongestProbeIntervalSeconds);
    options.probeInterval = std::chrono::seconds(seconds);
    return std::nullopt;
}

using Value = BridgeOption::Value;

// The value kind decides which TOML type optionText() accepts, so it must suit what the apply
// function can read. The long name is also the key in the bridges file, where readBridge() looks
// for "device", "port" and "log" by their text: a name changed here must be changed there too, or
// the key loses its path handling or its check for being present.
constexpr BridgeOption kOptions[] = {
#ifdef Q_OS_WIN
    {"port", "", "port",
     "Serial port to forward: a name such as COM5, rfc2217://ADDRESS:PORT to serve the line as a "
     "network serial port (RFC 2217, one client at a time, no password), or None.",
     Value::Text, &applyPort},
#else
    {"port", "", "port",
     "Serial port to forward: a device path or a name under /dev, pty:LINK for Keldora's own "
     "virtual port with its link at LINK, rfc2217://ADDRESS:PORT to serve the line as a network "
     "serial port (RFC 2217, one client at a time, no password), or None.",
     Value::Text, &applyPort},
#endif
    {"device", "", "address", "The device's address (IPv4 or host name).", Value::Text,
     &applyDevice},
    {"rate", "b", "n", "Baud rate.", Value::Number, &applyRate},
    {"bits", "d", "5|6|7|8", "Data bits: 5, 6, 7 or 8.", Value::Number, &applyBits},
    {"stop-bits", "s", "1|2", "Stop bits: 1 or 2.", Value::Number, &applyStopBits},
    {"parity", "y", "none|odd|even", "Parity: none, odd or even.", Value::Text, &applyParity},
    {"stop-on-failure", "", "",
     "End the run (exit status 3) when the device answers a chunk wrongly or stops answering "
     "(a probe right after the failure fails too), instead of dropping what it did not take and "
     "waiting for it.",
     Value::Flag, &applyStopOnFailure},
    {"rfc2217-takeover", "", "",
     "With an RFC 2217 port: a new client takes the port from the one connected, which is "
     "closed, instead of being refused.",
     Value::Flag, &applyTakeover},
    {"log", "", "file",
     "Also write the traffic to this file (hex and characters), or to standard output for -.",
     Value::Text, &applyLog},
    {"device-port", "", "n", "The device's command port (default 2321).", Value::Number,
     &applyDevicePort},
    {"probe-interval", "", "seconds",
     "Seconds without a command after which the device is probed with an empty Data frame, so "
     "that a device that goes away while the line is quiet is noticed and set up again when it "
     "is back (default 2; 0 turns probes off).",
     Value::Number, &applyProbeInterval},
};

} // namespace

// The span points into a table with static storage, so it stays valid for the whole run, and so do
// pointers to its entries such as optionNamed() gives.
std::span<const BridgeOption> bridgeOptions() {
    return kOptions;
}

QString portPhrase(const LocalSide& side) {
    const QString text = localSideText(side);
    // There is no default: None, and a kind added without a case, end at the last return.
    switch (side.kind) {
    case LocalSide::Kind::None:
        break;
    case LocalSide::Kind::SerialPort:
        return QStringLiteral("serial port ") + text;
    case LocalSide::Kind::VirtualPort:
        return QStringLiteral("virtual port ") + QString::fromStdString(side.name);
    case LocalSide::Kind::NetworkPort:
        return QStringLiteral("serial port ") + text;
    }
    return QStringLiteral("serial port None");
}

std::optional<QString> networkPortWarning(const BridgeOptions& options) {
    if (options.side.kind != LocalSide::Kind::NetworkPort)
        return std::nullopt;
    // The name is read as an endpoint because the answer depends on its address alone, whatever
    // the port. A text that is no endpoint gives no warning.
    const std::optional<NetworkEndpoint> endpoint = NetworkEndpoint::fromText(options.side.name);
    if (!endpoint || endpoint->address.isLoopback())
        return std::nullopt;
    return QStringLiteral("warning: --rfc2217 %1 can be reached from other computers: RFC 2217 has "
                          "no password, so whoever reaches it uses the device's line; give "
                          "127.0.0.1 and an SSH tunnel")
        .arg(QString::fromStdString(options.side.name));
}

} // namespace keldora
