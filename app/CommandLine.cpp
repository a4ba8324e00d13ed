#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <limits>

#include "app/PortList.h"
#include "bridge/LineChoices.h"
#include "platform/Ipv4Address.h"
#include "platform/NetworkPort.h"
#include "platform/VirtualPort.h"
#include "settings/SavedSettings.h"

namespace keldora {

namespace {

const QString kHeadless = QStringLiteral("headless");
const QString kPort = QStringLiteral("port");
const QString kVirtualPort = QStringLiteral("virtual-port");
const QString kDevice = QStringLiteral("device");
const QString kRate = QStringLiteral("rate");
const QString kBits = QStringLiteral("bits");
const QString kStopBits = QStringLiteral("stop-bits");
const QString kParity = QStringLiteral("parity");
const QString kStopOnFailure = QStringLiteral("stop-on-failure");
const QString kLog = QStringLiteral("log");
const QString kDevicePortOption = QStringLiteral("device-port");
const QString kListenPortOption = QStringLiteral("listen-port");
const QString kListenAddressOption = QStringLiteral("listen-address");
const QString kRfc2217 = QStringLiteral("rfc2217");
const QString kRfc2217Takeover = QStringLiteral("rfc2217-takeover");
const QString kHelpAll = QStringLiteral("help-all");
// The name the usage line gives the program, wherever it was started from.
const QString kProgram = QStringLiteral("keldora");

// Options that Qt itself reads when the window starts (QGuiApplication and QApplication), with
// whether each takes a value. They are let through to the window and refused with --headless.
struct WindowOption {
    const char* name;
    const char* value; // null for a flag
    const char* description;
};
constexpr WindowOption kWindowOptions[] = {
    {"platform", "name", "The window system plugin to use (xcb, wayland, offscreen...)."},
    {"platformpluginpath", "path", "Where to look for window system plugins."},
    {"platformtheme", "name", "The desktop theme plugin to use."},
    {"plugin", "name", "An additional Qt plugin to load."},
    {"display", "name", "The X display to use."},
    {"qwindowgeometry", "geometry", "The window's size and place, as WxH+X+Y."},
    {"qwindowtitle", "title", "The window's title."},
    {"qwindowicon", "file", "The window's icon."},
    {"session", "id", "The desktop session to restore."},
    {"style", "name", "The widget style (Fusion, Windows...)."},
    {"stylesheet", "file", "A style sheet for the widgets."},
    {"reverse", nullptr, "Lays the window out from right to left."},
    {"widgetcount", nullptr, "Prints how many widgets were left at the end."},
};

// -p means parity to tio and stop bits to picocom: it is refused rather than guessed.
const QString kAmbiguousP = QStringLiteral("p");

std::optional<std::uint16_t> tcpPort(const QString& text) {
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

QString entryAt(const QStringList& entries, int index, const QString& fallback) {
    return index >= 0 && index < entries.size() ? entries.at(index) : fallback;
}

// The defaults: the saved choices where they name an entry, else the first-start ones.
HeadlessOptions savedDefaults(const SavedSettings& saved) {
    HeadlessOptions options;
    options.portName = saved.port.isEmpty() ? QStringLiteral("None") : saved.port;
    options.line = *lineSettingsFromChoices(
        entryAt(rateEntries(), saved.rate, rateEntries().at(kDefaultRateIndex)),
        savedListIndex(saved.bits, 4) < 0 ? kDefaultBitsIndex : saved.bits,
        savedListIndex(saved.stop, 2) < 0 ? kDefaultStopIndex : saved.stop,
        savedListIndex(saved.prty, 3) < 0 ? kDefaultParityIndex : saved.prty);
    if (!saved.ip.isNull())
        options.device = saved.ip;
    return options;
}

CommandLine failure(const QString& message) {
    CommandLine result;
    result.mode = CommandLine::Mode::Error;
    result.text = message;
    return result;
}

std::optional<QString> applyLineOption(const QCommandLineParser& parser, LineSettings& line) {
    if (parser.isSet(kRate)) {
        bool ok = false;
        const qulonglong rate = parser.value(kRate).toULongLong(&ok);
        if (!ok || rate == 0 || rate > std::numeric_limits<std::uint32_t>::max())
            return QStringLiteral(
                       "--rate %1: give the baud rate as a whole number from 1 to 4294967295")
                .arg(parser.value(kRate));
        line.baudRate = static_cast<std::uint32_t>(rate);
    }
    if (parser.isSet(kBits)) {
        bool ok = false;
        const int bits = parser.value(kBits).toInt(&ok);
        if (!ok || bits < 5 || bits > 8)
            return QStringLiteral("--bits %1: give 5, 6, 7 or 8").arg(parser.value(kBits));
        line.dataBits = bits;
    }
    if (parser.isSet(kStopBits)) {
        const QString stop = parser.value(kStopBits);
        if (stop == QLatin1String("1"))
            line.stopBits = 1;
        else if (stop == QLatin1String("2"))
            line.stopBits = 2;
        else if (stop == QLatin1String("1.5"))
            return QStringLiteral("--stop-bits 1.5: the device takes 1 or 2 stop bits only");
        else
            return QStringLiteral("--stop-bits %1: give 1 or 2").arg(stop);
    }
    if (parser.isSet(kParity)) {
        const QString parity = parser.value(kParity).toLower();
        // picocom's n, o and e as well.
        if (parity == QLatin1String("none") || parity == QLatin1String("n"))
            line.parity = Parity::None;
        else if (parity == QLatin1String("odd") || parity == QLatin1String("o"))
            line.parity = Parity::Odd;
        else if (parity == QLatin1String("even") || parity == QLatin1String("e"))
            line.parity = Parity::Even;
        else if (parity == QLatin1String("mark") || parity == QLatin1String("space"))
            return QStringLiteral("--parity %1: the device takes none, odd or even parity only")
                .arg(parser.value(kParity));
        else
            return QStringLiteral("--parity %1: give none, odd or even").arg(parser.value(kParity));
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> networkPortWarning(const HeadlessOptions& options) {
    if (!options.networkPort)
        return std::nullopt;
    const std::optional<NetworkEndpoint> endpoint = NetworkEndpoint::fromText(*options.networkPort);
    if (!endpoint || endpoint->address.isLoopback())
        return std::nullopt;
    return QStringLiteral("warning: --rfc2217 %1 can be reached from other computers: RFC 2217 has "
                          "no password, so whoever reaches it uses the device's line; give "
                          "127.0.0.1 and an SSH tunnel")
        .arg(QString::fromStdString(*options.networkPort));
}

CommandLine parseCommandLine(const QStringList& arguments,
                             const std::function<SavedSettings()>& loadSaved) {
    QCommandLineParser parser;
    // "-platform offscreen" is one of Qt's options, not eight short ones.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Forwards a local serial port to a Keldora WiFi-to-serial bridge device "
                       "and back.\nWithout --headless it opens its window.\n\n"
#ifdef Q_OS_WIN
                       "Exit status: 0 stopped by Ctrl-C, Ctrl-Break or taskkill (or the window "
                       "closed); "
#else
                       "Exit status: 0 stopped by SIGINT, SIGTERM or SIGHUP (or the window "
                       "closed); "
#endif
                       "1 could not start (port, device or log file); 2 bad options; "
                       "3 stopped by --stop-on-failure."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOptions({
#ifdef Q_OS_WIN
        {kHeadless, QStringLiteral("Forward without a window until Ctrl-C, Ctrl-Break or "
                                   "taskkill (without /F).")},
        {kPort, QStringLiteral("Serial port to forward: a name such as COM5, or None."),
         QStringLiteral("name")},
#else
        {kHeadless, QStringLiteral("Forward without a window until SIGINT, SIGTERM or SIGHUP.")},
        {kPort,
         QStringLiteral("Serial port to forward: a device path, a name under /dev, or None."),
         QStringLiteral("path")},
#endif
        {kRfc2217,
         QStringLiteral("Serve the device's line as a network serial port (RFC 2217, one client "
                        "at a time, no password) on this IPv4 address and port, in place of "
                        "--port. Give 127.0.0.1 (reach it from elsewhere through an SSH tunnel)."),
         QStringLiteral("address:port")},
        {kRfc2217Takeover,
         QStringLiteral("With --rfc2217: a new client takes the port from the one connected, "
                        "which is closed, instead of being refused.")},
        {kDevice, QStringLiteral("The device's address (IPv4 or host name)."),
         QStringLiteral("address")},
        {{QStringLiteral("b"), kRate}, QStringLiteral("Baud rate."), QStringLiteral("n")},
        {{QStringLiteral("d"), kBits},
         QStringLiteral("Data bits: 5, 6, 7 or 8."),
         QStringLiteral("5|6|7|8")},
        {{QStringLiteral("s"), kStopBits},
         QStringLiteral("Stop bits: 1 or 2."),
         QStringLiteral("1|2")},
        {{QStringLiteral("y"), kParity},
         QStringLiteral("Parity: none, odd or even."),
         QStringLiteral("none|odd|even")},
        {kStopOnFailure,
         QStringLiteral("End the run (exit status 3) when the device does not acknowledge "
                        "a chunk, instead of dropping the chunk and going on.")},
        {kLog,
         QStringLiteral("Also write the traffic to this file (hex and characters), or to "
                        "standard output for -."),
         QStringLiteral("file")},
        {kDevicePortOption, QStringLiteral("The device's command port (default 2321)."),
         QStringLiteral("n")},
        {kListenPortOption,
         QStringLiteral("The port on which the device's bytes come back (default 2321)."),
         QStringLiteral("n")},
        {kListenAddressOption,
         QStringLiteral("The local IPv4 address to listen on for the device's bytes "
                        "(default: chosen from this computer's host name)."),
         QStringLiteral("address")},
    });
    QCommandLineOption virtualPort(
        kVirtualPort,
        QStringLiteral("Forward Keldora's own virtual port in place of a serial port: a "
                       "pseudo-terminal that Keldora makes, with a link at this path for the "
                       "program that uses the remote line. Not with --port."),
        QStringLiteral("link"));
    if (!virtualPortAvailable())
        virtualPort.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(virtualPort);
    QCommandLineOption ambiguousP(kAmbiguousP, QString(), QStringLiteral("value"));
    ambiguousP.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(ambiguousP);
    QStringList windowOptions;
    QStringList windowSyntax;
    for (const WindowOption& option : kWindowOptions) {
        const QString name = QLatin1String(option.name);
        QCommandLineOption qtOption(name, QLatin1String(option.description));
        if (option.value)
            qtOption.setValueName(QLatin1String(option.value));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qtOption);
        windowOptions << name;
        windowSyntax << QLatin1Char('-') + name +
                            (option.value ? QStringLiteral(" <%1>").arg(QLatin1String(option.value))
                                          : QString());
    }
    qsizetype syntaxWidth = 0;
    for (const QString& syntax : windowSyntax)
        syntaxWidth = std::max(syntaxWidth, syntax.size());
    QString windowHelp =
        QStringLiteral("\nOptions of the window, which Qt reads (not with --headless):\n");
    for (qsizetype i = 0; i < windowSyntax.size(); ++i)
        windowHelp += QStringLiteral("  %1  %2\n")
                          .arg(windowSyntax.at(i).leftJustified(syntaxWidth),
                               QLatin1String(kWindowOptions[i].description));

    if (!parser.parse(arguments))
        return failure(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return failure(
            QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first()));
    if (parser.isSet(kAmbiguousP))
        return failure(QStringLiteral("-p: tio reads it as parity and picocom as stop bits; give "
                                      "-y (--parity) or -s (--stop-bits)"));

    CommandLine result;
    if (parser.isSet(help) || parser.isSet(kHelpAll)) {
        result.mode = CommandLine::Mode::Help;
        result.text = parser.helpText();
        // Qt names the program by the path it was started with.
        const qsizetype usageEnd = result.text.indexOf(QLatin1String(" ["));
        if (result.text.startsWith(QLatin1String("Usage: ")) && usageEnd > 0)
            result.text.replace(7, usageEnd - 7, kProgram);
        if (parser.isSet(kHelpAll))
            result.text += windowHelp;
        return result;
    }
    if (parser.isSet(version)) {
        result.mode = CommandLine::Mode::Version;
        result.text = QCoreApplication::applicationName() + QLatin1Char(' ') +
                      QCoreApplication::applicationVersion() + QLatin1Char('\n');
        return result;
    }

    const QStringList headlessOnly{
        kPort, kRfc2217,          kDevice,           kRate,
        kBits, kStopBits,         kParity,           kStopOnFailure,
        kLog,  kDevicePortOption, kListenPortOption, kListenAddressOption};
    if (!parser.isSet(kHeadless)) {
        for (const QString& name : headlessOnly) {
            if (parser.isSet(name))
                return failure(QStringLiteral("--%1 needs --headless").arg(name));
        }
        for (const QString& name : {kVirtualPort, kRfc2217Takeover}) {
            if (parser.isSet(name))
                return failure(QStringLiteral("--%1 needs --headless").arg(name));
        }
        return result;
    }
    for (const QString& name : windowOptions) {
        if (parser.isSet(name))
            return failure(
                QStringLiteral("-%1 is an option of the window: not with --headless").arg(name));
    }

    result.mode = CommandLine::Mode::Headless;
    HeadlessOptions& options = result.headless;
    options = savedDefaults(loadSaved ? loadSaved() : SavedSettings{});
    if (const std::optional<QString> error = applyLineOption(parser, options.line))
        return failure(*error);
    if (parser.isSet(kPort)) {
        options.portName = parser.value(kPort);
        if (options.portName.isEmpty())
            return failure(QStringLiteral("--port: give a serial port or None"));
    }
    if (parser.isSet(kRfc2217) && parser.isSet(kVirtualPort))
        return failure(QStringLiteral("--rfc2217 and --virtual-port: give one of them"));
    if (parser.isSet(kRfc2217)) {
        if (parser.isSet(kPort))
            return failure(QStringLiteral("--rfc2217 and --port: give one of them"));
        const QString endpoint = parser.value(kRfc2217);
        if (!NetworkEndpoint::fromText(endpoint.toStdString()))
            return failure(QStringLiteral("--rfc2217 %1: give a dotted IPv4 address and a port, "
                                          "as 127.0.0.1:7000")
                               .arg(endpoint));
        options.networkPort = endpoint.toStdString();
        options.networkTakeover = parser.isSet(kRfc2217Takeover);
        options.portName = QStringLiteral("rfc2217://") + endpoint;
    } else if (parser.isSet(kRfc2217Takeover)) {
        return failure(QStringLiteral("--rfc2217-takeover needs --rfc2217"));
    } else if (parser.isSet(kVirtualPort)) {
        if (!virtualPortAvailable())
            return failure(QStringLiteral("--virtual-port: Keldora's virtual port is a "
                                          "pseudo-terminal, which only Linux has; give --port "
                                          "with one port of a com0com pair"));
        if (parser.isSet(kPort))
            return failure(QStringLiteral("--virtual-port and --port: give one of them"));
        if (parser.value(kVirtualPort).isEmpty())
            return failure(QStringLiteral("--virtual-port: give the path of the link to make"));
        options.portName = QFileInfo(parser.value(kVirtualPort)).absoluteFilePath();
        options.virtualPortLink = QFile::encodeName(options.portName).toStdString();
    } else if (!parser.isSet(kPort) && options.portName == virtualPortEntry() &&
               virtualPortAvailable()) {
        // The window's choice, saved: its virtual port, with the window's link.
        options.virtualPortLink = defaultVirtualPortLink();
        options.portName = QFile::decodeName(QByteArray::fromStdString(*options.virtualPortLink));
    } else if (options.portName.compare(QLatin1String("None"), Qt::CaseInsensitive) != 0) {
        options.portPath = QFile::encodeName(portDevicePath(options.portName)).toStdString();
    }
    if (parser.isSet(kDevice))
        options.device = parser.value(kDevice);
    if (options.device.isEmpty())
        return failure(QStringLiteral("--device: give the device's address"));
    options.stopOnFailure = parser.isSet(kStopOnFailure);
    options.logFile = parser.value(kLog);
    if (parser.isSet(kLog) && options.logFile.isEmpty())
        return failure(QStringLiteral("--log: give a file name"));
    const std::pair<QString, std::uint16_t*> ports[] = {{kDevicePortOption, &options.devicePort},
                                                        {kListenPortOption, &options.listenPort}};
    for (const auto& [name, port] : ports) {
        if (!parser.isSet(name))
            continue;
        const std::optional<std::uint16_t> value = tcpPort(parser.value(name));
        if (!value)
            return failure(QStringLiteral("--%1 %2: give a port from 1 to 65535")
                               .arg(name, parser.value(name)));
        *port = *value;
    }
    if (parser.isSet(kListenAddressOption)) {
        const QString address = parser.value(kListenAddressOption);
        if (!Ipv4Address::fromText(address.toStdString()))
            return failure(
                QStringLiteral("--listen-address %1: give a dotted IPv4 address").arg(address));
        options.listenAddress = address.toStdString();
    }
    return result;
}

} // namespace keldora
