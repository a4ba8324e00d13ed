#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "app/BridgesFile.h"
#include "app/PortList.h"
#include "bridge/LineChoices.h"
#include "platform/Ipv4Address.h"
#include "ports/NetworkPort.h"
#include "ports/PortText.h"
#include "ports/VirtualPort.h"
#include "settings/SavedSettings.h"

namespace keldora {

namespace {

const QString kHeadless = QStringLiteral("headless");
const QString kPort = QStringLiteral("port");
const QString kVirtualPort = QStringLiteral("virtual-port");
const QString kRfc2217 = QStringLiteral("rfc2217");
const QString kConfig = QStringLiteral("config");
const QString kListenPortOption = QStringLiteral("listen-port");
const QString kListenAddressOption = QStringLiteral("listen-address");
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

// The defaults of the command line's bridge: the saved choices where they name an entry, else
// the first-start ones.
BridgeOptions savedDefaults(const SavedSettings& saved) {
    BridgeOptions options;
    options.line = *lineSettingsFromChoices(
        entryAt(rateEntries(), saved.rate, rateEntries().at(kDefaultRateIndex)),
        savedListIndex(saved.bits, 4) < 0 ? kDefaultBitsIndex : saved.bits,
        savedListIndex(saved.stop, 2) < 0 ? kDefaultStopIndex : saved.stop,
        savedListIndex(saved.prty, 3) < 0 ? kDefaultParityIndex : saved.prty);
    if (!saved.ip.isNull())
        options.device = saved.ip;
    const QString port = saved.port.isEmpty() ? QStringLiteral("None") : saved.port;
    if (port == virtualPortEntry() && virtualPortAvailable())
        // The window's choice, saved: its virtual port, with the window's link.
        options.side = {LocalSide::Kind::VirtualPort, defaultVirtualPortLink()};
    else if (port == networkPortEntry())
        // The window's choice, saved: its network port, where the window serves it.
        options.side = {LocalSide::Kind::NetworkPort, kWindowNetworkPort};
    else if (port.compare(QLatin1String("None"), Qt::CaseInsensitive) != 0)
        options.side = LocalSide::serialPort(QFile::encodeName(portDevicePath(port)).toStdString());
    return options;
}

CommandLine failure(const QString& message, CommandLine::Mode mode = CommandLine::Mode::Error) {
    CommandLine result;
    result.mode = mode;
    result.text = message;
    return result;
}

QString optionError(const QString& name, const QString& value, const QString& what) {
    return value.isEmpty() ? QStringLiteral("--%1: %2").arg(name, what)
                           : QStringLiteral("--%1 %2: %3").arg(name, value, what);
}

QCommandLineOption qtOption(const BridgeOption& option) {
    QStringList names{QLatin1String(option.name)};
    if (*option.shortName != '\0')
        names.prepend(QLatin1String(option.shortName));
    QCommandLineOption qt(names, QLatin1String(option.help));
    if (option.value != BridgeOption::Value::Flag)
        qt.setValueName(QLatin1String(option.valueName));
    return qt;
}

// The old spellings of a port: --virtual-port LINK and --rfc2217 ADDRESS:PORT.
std::optional<QString> applyOldPortSpellings(const QCommandLineParser& parser,
                                             BridgeOptions& options) {
    if (parser.isSet(kRfc2217) && parser.isSet(kVirtualPort))
        return QStringLiteral("--rfc2217 and --virtual-port: give one of them");
    if (parser.isSet(kRfc2217)) {
        if (parser.isSet(kPort))
            return QStringLiteral("--rfc2217 and --port: give one of them");
        const QString endpoint = parser.value(kRfc2217);
        if (!NetworkEndpoint::fromText(endpoint.toStdString()))
            return QStringLiteral("--rfc2217 %1: give a dotted IPv4 address and a port, as "
                                  "127.0.0.1:7000")
                .arg(endpoint);
        options.side = {LocalSide::Kind::NetworkPort, endpoint.toStdString()};
    } else if (parser.isSet(kVirtualPort)) {
        if (!virtualPortAvailable())
            return QStringLiteral("--virtual-port: Keldora's virtual port is a pseudo-terminal, "
                                  "which only Linux has; give --port with one port of a com0com "
                                  "pair");
        if (parser.isSet(kPort))
            return QStringLiteral("--virtual-port and --port: give one of them");
        if (parser.value(kVirtualPort).isEmpty())
            return QStringLiteral("--virtual-port: give the path of the link to make");
        options.side = {LocalSide::Kind::VirtualPort,
                        QFile::encodeName(QFileInfo(parser.value(kVirtualPort)).absoluteFilePath())
                            .toStdString()};
    }
    return std::nullopt;
}

// The program's options, read in steps: the window's, help and version, one bridge of the
// command line, or the bridges of a file.
class OptionReader {
public:
    OptionReader() : help_(parser_.addHelpOption()), version_(parser_.addVersionOption()) {
        // "-platform offscreen" is one of Qt's options, not eight short ones.
        parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser_.setApplicationDescription(QStringLiteral(
            "Forwards a local serial port to a Keldora WiFi-to-serial bridge device "
            "and back.\nWithout --headless it opens its window.\n\n"
#ifdef Q_OS_WIN
            "Exit status: 0 stopped by Ctrl-C, Ctrl-Break or taskkill (or the window "
            "closed); "
#else
            "Exit status: 0 stopped by SIGINT, SIGTERM or SIGHUP (or the window "
            "closed); "
#endif
            "1 could not start (port, listener, device or log file); 2 bad options "
            "or a bad bridges file; 3 stopped by --stop-on-failure."));
        parser_.addOption(
#ifdef Q_OS_WIN
            {kHeadless, QStringLiteral("Forward without a window until Ctrl-C, Ctrl-Break or "
                                       "taskkill (without /F).")}
#else
            {kHeadless, QStringLiteral("Forward without a window until SIGINT, SIGTERM or SIGHUP.")}
#endif
        );
        parser_.addOption(
            {kConfig,
             QStringLiteral("Run every bridge of this TOML file, each with its own "
                            "device and port, in place of the options of one bridge."),
             QStringLiteral("file")});
        for (const BridgeOption& option : bridgeOptions()) {
            parser_.addOption(qtOption(option));
            headlessOnly_ << QLatin1String(option.name);
        }
        parser_.addOptions({
            {kRfc2217,
             QStringLiteral(
                 "The same as --port rfc2217://ADDRESS:PORT: serve the device's line as a "
                 "network serial port. Give 127.0.0.1 (reach it from elsewhere through an "
                 "SSH tunnel)."),
             QStringLiteral("address:port")},
            {kListenPortOption,
             QStringLiteral("The port on which the devices' bytes come back (default 2321)."),
             QStringLiteral("n")},
            {kListenAddressOption,
             QStringLiteral("The local IPv4 address to listen on for the devices' bytes "
                            "(default: chosen from this computer's host name)."),
             QStringLiteral("address")},
        });
        QCommandLineOption virtualPort(
            kVirtualPort,
            QStringLiteral("The same as --port pty:LINK: forward Keldora's own virtual port, a "
                           "pseudo-terminal that Keldora makes, with a link at this path for the "
                           "program that uses the remote line."),
            QStringLiteral("link"));
        if (!virtualPortAvailable())
            virtualPort.setFlags(QCommandLineOption::HiddenFromHelp);
        parser_.addOption(virtualPort);
        QCommandLineOption ambiguousP(kAmbiguousP, QString(), QStringLiteral("value"));
        ambiguousP.setFlags(QCommandLineOption::HiddenFromHelp);
        parser_.addOption(ambiguousP);
        headlessOnly_ << kRfc2217 << kListenPortOption << kListenAddressOption << kConfig;
        QStringList windowSyntax;
        for (const WindowOption& option : kWindowOptions) {
            const QString name = QLatin1String(option.name);
            QCommandLineOption qtOption(name, QLatin1String(option.description));
            if (option.value)
                qtOption.setValueName(QLatin1String(option.value));
            qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
            parser_.addOption(qtOption);
            windowOptions_ << name;
            windowSyntax << QLatin1Char('-') + name +
                                (option.value
                                     ? QStringLiteral(" <%1>").arg(QLatin1String(option.value))
                                     : QString());
        }
        qsizetype syntaxWidth = 0;
        for (const QString& syntax : windowSyntax)
            syntaxWidth = std::max(syntaxWidth, syntax.size());
        windowHelp_ =
            QStringLiteral("\nOptions of the window, which Qt reads (not with --headless):\n");
        for (qsizetype i = 0; i < windowSyntax.size(); ++i)
            windowHelp_ += QStringLiteral("  %1  %2\n")
                               .arg(windowSyntax.at(i).leftJustified(syntaxWidth),
                                    QLatin1String(kWindowOptions[i].description));
    }

    CommandLine read(const QStringList& arguments,
                     const std::function<SavedSettings()>& loadSaved) {
        if (!parser_.parse(arguments))
            return failure(parser_.errorText());
        if (!parser_.positionalArguments().isEmpty())
            return failure(QStringLiteral("Unexpected argument: %1")
                               .arg(parser_.positionalArguments().first()));
        if (parser_.isSet(kAmbiguousP))
            return failure(
                QStringLiteral("-p: tio reads it as parity and picocom as stop bits; give "
                               "-y (--parity) or -s (--stop-bits)"));

        if (std::optional<CommandLine> answer = helpOrVersion())
            return *answer;
        if (std::optional<CommandLine> refused = misplaced())
            return *refused;
        if (!parser_.isSet(kHeadless))
            return {};
        return parser_.isSet(kConfig) ? fromFile() : oneBridge(loadSaved);
    }

private:
    std::optional<CommandLine> helpOrVersion() const {
        CommandLine result;
        if (parser_.isSet(help_) || parser_.isSet(kHelpAll)) {
            result.mode = CommandLine::Mode::Help;
            result.text = parser_.helpText();
            // Qt names the program by the path it was started with.
            const qsizetype usageEnd = result.text.indexOf(QLatin1String(" ["));
            if (result.text.startsWith(QLatin1String("Usage: ")) && usageEnd > 0)
                result.text.replace(7, usageEnd - 7, kProgram);
            if (parser_.isSet(kHelpAll))
                result.text += windowHelp_;
            return result;
        }
        if (parser_.isSet(version_)) {
            result.mode = CommandLine::Mode::Version;
            result.text = QCoreApplication::applicationName() + QLatin1Char(' ') +
                          QCoreApplication::applicationVersion() + QLatin1Char('\n');
            return result;
        }
        return std::nullopt;
    }

    // Options of headless mode without it, and the window's with it.
    std::optional<CommandLine> misplaced() const {
        if (!parser_.isSet(kHeadless)) {
            for (const QString& name : headlessOnly_ + QStringList{kVirtualPort}) {
                if (parser_.isSet(name))
                    return failure(QStringLiteral("--%1 needs --headless").arg(name));
            }
            return std::nullopt;
        }
        for (const QString& name : windowOptions_) {
            if (parser_.isSet(name))
                return failure(QStringLiteral("-%1 is an option of the window: not with --headless")
                                   .arg(name));
        }
        return std::nullopt;
    }

    CommandLine fromFile() const {
        CommandLine result;
        result.mode = CommandLine::Mode::Headless;
        for (const QString& name : headlessOnly_ + QStringList{kVirtualPort}) {
            if (name != kConfig && parser_.isSet(name))
                return failure(QStringLiteral("--%1 and --config: give the bridges' options in "
                                              "the file")
                                   .arg(name));
        }
        std::variant<HeadlessOptions, QString> file = readBridgesFile(parser_.value(kConfig));
        if (const QString* error = std::get_if<QString>(&file))
            return failure(*error, CommandLine::Mode::BadFile);
        result.headless = std::get<HeadlessOptions>(std::move(file));
        return result;
    }

    CommandLine oneBridge(const std::function<SavedSettings()>& loadSaved) const {
        CommandLine result;
        result.mode = CommandLine::Mode::Headless;
        HeadlessOptions& options = result.headless;
        BridgeOptions bridge = savedDefaults(loadSaved ? loadSaved() : SavedSettings{});
        for (const BridgeOption& option : bridgeOptions()) {
            const QString name = QLatin1String(option.name);
            if (!parser_.isSet(name))
                continue;
            const QString value = option.value == BridgeOption::Value::Flag ? QStringLiteral("true")
                                                                            : parser_.value(name);
            if (const std::optional<QString> error = option.apply(value, bridge))
                return failure(optionError(name, parser_.value(name), *error));
        }
        if (const std::optional<QString> error = applyOldPortSpellings(parser_, bridge))
            return failure(*error);
        if (bridge.networkTakeover && bridge.side.kind != LocalSide::Kind::NetworkPort)
            return failure(QStringLiteral("--rfc2217-takeover needs an RFC 2217 port (--port "
                                          "rfc2217://ADDRESS:PORT)"));
        if (bridge.side.kind == LocalSide::Kind::VirtualPort && parser_.isSet(kPort))
            bridge.side.name =
                QFile::encodeName(
                    QFileInfo(QFile::decodeName(QByteArray::fromStdString(bridge.side.name)))
                        .absoluteFilePath())
                    .toStdString();
        if (parser_.isSet(kListenPortOption)) {
            const std::optional<std::uint16_t> port = tcpPort(parser_.value(kListenPortOption));
            if (!port)
                return failure(optionError(kListenPortOption, parser_.value(kListenPortOption),
                                           QStringLiteral("give a port from 1 to 65535")));
            options.listenPort = *port;
        }
        if (parser_.isSet(kListenAddressOption)) {
            const QString address = parser_.value(kListenAddressOption);
            if (!Ipv4Address::fromText(address.toStdString()))
                return failure(
                    QStringLiteral("--listen-address %1: give a dotted IPv4 address").arg(address));
            options.listenAddress = address.toStdString();
        }
        options.bridges.push_back(std::move(bridge));
        return result;
    }

    QCommandLineParser parser_;
    QCommandLineOption help_;
    QCommandLineOption version_;
    QStringList headlessOnly_;
    QStringList windowOptions_;
    QString windowHelp_;
};

} // namespace

CommandLine parseCommandLine(const QStringList& arguments,
                             const std::function<SavedSettings()>& loadSaved) {
    OptionReader reader;
    return reader.read(arguments, loadSaved);
}

} // namespace keldora
