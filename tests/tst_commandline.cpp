#include <QDir>
#include <QTest>

#include "app/CommandLine.h"
#include "ports/PortText.h"
#include "ports/VirtualPort.h"
#include "settings/SavedSettings.h"

using namespace keldora;

namespace {

SavedSettings saved() {
    SavedSettings settings;
    settings.port = QStringLiteral("/tmp/ttyV0");
    settings.rate = 6; // 9600
    settings.bits = 2; // 7
    settings.stop = 1; // 2
    settings.prty = 2; // Even
    settings.ip = QStringLiteral("127.0.0.9");
    return settings;
}

CommandLine parse(const QStringList& options, bool withSaved = true) {
    return parseCommandLine(QStringList{QStringLiteral("keldora")} + options,
                            [&] { return withSaved ? saved() : SavedSettings{}; });
}

} // namespace

class tst_CommandLine : public QObject {
    Q_OBJECT

private slots:
    void modes_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<CommandLine::Mode>("mode");
        QTest::addRow("nothing: the window") << QStringList{} << CommandLine::Mode::Window;
        QTest::addRow("--help") << QStringList{QStringLiteral("--help")} << CommandLine::Mode::Help;
        QTest::addRow("--help with --headless")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("-h")}
            << CommandLine::Mode::Help;
        QTest::addRow("--version")
            << QStringList{QStringLiteral("--version")} << CommandLine::Mode::Version;
        QTest::addRow("--headless")
            << QStringList{QStringLiteral("--headless")} << CommandLine::Mode::Headless;
        QTest::addRow("--help-all")
            << QStringList{QStringLiteral("--help-all")} << CommandLine::Mode::Help;
        QTest::addRow("Qt's -platform for the window")
            << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")}
            << CommandLine::Mode::Window;
        QTest::addRow("Qt's --style and -reverse for the window")
            << QStringList{QStringLiteral("--style"), QStringLiteral("fusion"),
                           QStringLiteral("-reverse")}
            << CommandLine::Mode::Window;
    }
    void modes() {
        QFETCH(QStringList, options);
        QFETCH(CommandLine::Mode, mode);
        QCOMPARE(parse(options).mode, mode);
    }

    // Bad options and values are refused with a message that names them.
    void errors_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        const auto row = [](const char* name, QStringList options, const char* message) {
            QTest::addRow("%s", name) << options << QString::fromLatin1(message);
        };
        const QString h = QStringLiteral("--headless");
        row("unknown option", {QStringLiteral("--bogus")}, "Unknown option 'bogus'.");
        row("stray argument", {QStringLiteral("extra")}, "Unexpected argument: extra");
        row("headless option without --headless",
            {QStringLiteral("--rate"), QStringLiteral("9600")}, "--rate needs --headless");
        row("rate not a number", {h, QStringLiteral("--rate"), QStringLiteral("fast")},
            "--rate fast: give the baud rate as a whole number from 1 to 4294967295");
        row("rate 0", {h, QStringLiteral("--rate"), QStringLiteral("0")},
            "--rate 0: give the baud rate as a whole number from 1 to 4294967295");
        row("rate beyond 32 bits", {h, QStringLiteral("--rate"), QStringLiteral("4294967296")},
            "--rate 4294967296: give the baud rate as a whole number from 1 to 4294967295");
        row("bits 9", {h, QStringLiteral("--bits"), QStringLiteral("9")},
            "--bits 9: give 5, 6, 7 or 8");
        row("bits 4", {h, QStringLiteral("--bits"), QStringLiteral("4")},
            "--bits 4: give 5, 6, 7 or 8");
        row("stop bits 1.5", {h, QStringLiteral("--stop-bits"), QStringLiteral("1.5")},
            "--stop-bits 1.5: the device takes 1 or 2 stop bits only");
        row("stop bits 3", {h, QStringLiteral("--stop-bits"), QStringLiteral("3")},
            "--stop-bits 3: give 1 or 2");
        row("parity mark", {h, QStringLiteral("--parity"), QStringLiteral("mark")},
            "--parity mark: the device takes none, odd or even parity only");
        row("parity space", {h, QStringLiteral("--parity"), QStringLiteral("SPACE")},
            "--parity SPACE: the device takes none, odd or even parity only");
        row("parity unknown", {h, QStringLiteral("--parity"), QStringLiteral("weird")},
            "--parity weird: give none, odd or even");
        row("empty port", {h, QStringLiteral("--port"), QString()},
            "--port: give a serial port, pty:LINK, rfc2217://ADDRESS:PORT or none");
        row("empty device", {h, QStringLiteral("--device"), QString()},
            "--device: give the device's address");
        row("empty log", {h, QStringLiteral("--log"), QString()}, "--log: give a file name");
        row("device port 0", {h, QStringLiteral("--device-port"), QStringLiteral("0")},
            "--device-port 0: give a port from 1 to 65535");
        row("listen port 70000", {h, QStringLiteral("--listen-port"), QStringLiteral("70000")},
            "--listen-port 70000: give a port from 1 to 65535");
        row("listen address a name",
            {h, QStringLiteral("--listen-address"), QStringLiteral("localhost")},
            "--listen-address localhost: give a dotted IPv4 address");
        row("listen address out of range",
            {h, QStringLiteral("--listen-address"), QStringLiteral("127.0.0.256")},
            "--listen-address 127.0.0.256: give a dotted IPv4 address");
        row("--rfc2217 without --headless",
            {QStringLiteral("--rfc2217"), QStringLiteral("127.0.0.1:7000")},
            "--rfc2217 needs --headless");
        row("--rfc2217 with --port",
            {h, QStringLiteral("--rfc2217"), QStringLiteral("127.0.0.1:7000"),
             QStringLiteral("--port"), QStringLiteral("/tmp/ttyV0")},
            "--rfc2217 and --port: give one of them");
        row("--rfc2217 a host name",
            {h, QStringLiteral("--rfc2217"), QStringLiteral("localhost:7000")},
            "--rfc2217 localhost:7000: give a dotted IPv4 address and a port, as 127.0.0.1:7000");
        row("--rfc2217 without a port",
            {h, QStringLiteral("--rfc2217"), QStringLiteral("127.0.0.1")},
            "--rfc2217 127.0.0.1: give a dotted IPv4 address and a port, as 127.0.0.1:7000");
        row("--rfc2217 port out of range",
            {h, QStringLiteral("--rfc2217"), QStringLiteral("127.0.0.1:65536")},
            "--rfc2217 127.0.0.1:65536: give a dotted IPv4 address and a port, as 127.0.0.1:7000");
        row("missing value", {h, QStringLiteral("--rate")}, "Missing value after '--rate'.");
        row("short rate 0", {h, QStringLiteral("-b"), QStringLiteral("0")},
            "--rate 0: give the baud rate as a whole number from 1 to 4294967295");
        row("-p, which tio and picocom read differently",
            {h, QStringLiteral("-p"), QStringLiteral("2")},
            "-p: tio reads it as parity and picocom as stop bits; give -y (--parity) or -s "
            "(--stop-bits)");
        row("short option without --headless", {QStringLiteral("-b"), QStringLiteral("9600")},
            "--rate needs --headless");
        row("Qt's -platform with --headless",
            {h, QStringLiteral("-platform"), QStringLiteral("offscreen")},
            "-platform is an option of the window: not with --headless");
        row("Qt's -style with --headless", {h, QStringLiteral("-style"), QStringLiteral("fusion")},
            "-style is an option of the window: not with --headless");
        row("an option Qt does not know either", {QStringLiteral("-platfrom"), QStringLiteral("x")},
            "Unknown option 'platfrom'.");
        row("virtual port without --headless",
            {QStringLiteral("--virtual-port"), QStringLiteral("/tmp/ttyK")},
            "--virtual-port needs --headless");
        row("virtual port and serial port",
            {h, QStringLiteral("--virtual-port"), QStringLiteral("/tmp/ttyK"),
             QStringLiteral("--port"), QStringLiteral("ttyUSB0")},
            "--virtual-port and --port: give one of them");
        row("empty virtual port", {h, QStringLiteral("--virtual-port"), QString()},
            "--virtual-port: give the path of the link to make");
        row("network port and virtual port",
            {h, QStringLiteral("--rfc2217"), QStringLiteral("127.0.0.1:7000"),
             QStringLiteral("--virtual-port"), QStringLiteral("/tmp/ttyK")},
            "--rfc2217 and --virtual-port: give one of them");
        row("--rfc2217-takeover without an RFC 2217 port",
            {h, QStringLiteral("--rfc2217-takeover")},
            "--rfc2217-takeover needs an RFC 2217 port (--port rfc2217://ADDRESS:PORT)");
    }
    void errors() {
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        const CommandLine command = parse(options);
        QCOMPARE(command.mode, CommandLine::Mode::Error);
        QCOMPARE(command.text, message);
    }

    // Options win over the saved settings; the saved settings win over the first-start values.
    void headlessValues_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("withSaved");
        QTest::addColumn<QString>("port"); // "" for no local port
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("stop");
        QTest::addColumn<int>("parity");
        QTest::addColumn<QString>("device");
        const QString h = QStringLiteral("--headless");
        QTest::addRow("first-start values") << QStringList{h} << false << QString() << 115200u << 8
                                            << 1 << 0 << QStringLiteral("192.168.4.1");
        QTest::addRow("saved values") << QStringList{h} << true << QStringLiteral("/tmp/ttyV0")
                                      << 9600u << 7 << 2 << 2 << QStringLiteral("127.0.0.9");
        QTest::addRow("every option") << QStringList{h,
                                                     QStringLiteral("--port"),
                                                     QStringLiteral("ttyUSB0"),
                                                     QStringLiteral("--rate"),
                                                     QStringLiteral("250000"),
                                                     QStringLiteral("--bits"),
                                                     QStringLiteral("5"),
                                                     QStringLiteral("--stop-bits"),
                                                     QStringLiteral("1"),
                                                     QStringLiteral("--parity"),
                                                     QStringLiteral("Odd"),
                                                     QStringLiteral("--device"),
                                                     QStringLiteral("127.0.0.2")}
                                      << true << QStringLiteral("/dev/ttyUSB0") << 250000u << 5 << 1
                                      << 1 << QStringLiteral("127.0.0.2");
        QTest::addRow("the short forms of tio and picocom")
            << QStringList{h,
                           QStringLiteral("-b"),
                           QStringLiteral("57600"),
                           QStringLiteral("-d"),
                           QStringLiteral("6"),
                           QStringLiteral("-s"),
                           QStringLiteral("2"),
                           QStringLiteral("-y"),
                           QStringLiteral("odd")}
            << false << QString() << 57600u << 6 << 2 << 1 << QStringLiteral("192.168.4.1");
        QTest::addRow("picocom's parity letter")
            << QStringList{h, QStringLiteral("-y"), QStringLiteral("e")} << false << QString()
            << 115200u << 8 << 1 << 2 << QStringLiteral("192.168.4.1");
        QTest::addRow("port None")
            << QStringList{h, QStringLiteral("--port"), QStringLiteral("none")} << true << QString()
            << 9600u << 7 << 2 << 2 << QStringLiteral("127.0.0.9");
    }
    void headlessValues() {
        QFETCH(QStringList, options);
        QFETCH(bool, withSaved);
        QFETCH(QString, port);
        QFETCH(quint32, rate);
        QFETCH(int, bits);
        QFETCH(int, stop);
        QFETCH(int, parity);
        QFETCH(QString, device);
        const CommandLine command = parse(options, withSaved);
        QCOMPARE(command.mode, CommandLine::Mode::Headless);
        QCOMPARE(command.headless.bridges.size(), std::size_t{1});
        const BridgeOptions& h = command.headless.bridges.front();
        QCOMPARE(h.side.kind == LocalSide::Kind::SerialPort ? QString::fromStdString(h.side.name)
                                                            : QString(),
                 port);
        QCOMPARE(h.line.baudRate, rate);
        QCOMPARE(h.line.dataBits, bits);
        QCOMPARE(h.line.stopBits, stop);
        QCOMPARE(static_cast<int>(h.line.parity), parity);
        QCOMPARE(h.device, device);
        QVERIFY(!h.stopOnFailure);
    }

    // --rfc2217 serves the line in place of a local port, whatever port the settings saved.
    void networkPort() {
        const CommandLine command =
            parse({QStringLiteral("--headless"), QStringLiteral("--rfc2217"),
                   QStringLiteral("127.0.0.1:7000")},
                  true);
        QCOMPARE(command.mode, CommandLine::Mode::Headless);
        const BridgeOptions& bridge = command.headless.bridges.front();
        QVERIFY(bridge.side == (LocalSide{LocalSide::Kind::NetworkPort, "127.0.0.1:7000"}));
        QCOMPARE(localSideText(bridge.side), QStringLiteral("rfc2217://127.0.0.1:7000"));
        QCOMPARE(bridge.line.baudRate, 9600u);
        QVERIFY(!bridge.networkTakeover);
        QVERIFY(parse({QStringLiteral("--headless"), QStringLiteral("--rfc2217"),
                       QStringLiteral("127.0.0.1:7000"), QStringLiteral("--rfc2217-takeover")},
                      true)
                    .headless.bridges.front()
                    .networkTakeover);
        QVERIFY(parse({QStringLiteral("--headless")}, true).headless.bridges.front().side.kind !=
                LocalSide::Kind::NetworkPort);
        // The port text says the same.
        const CommandLine asText = parse({QStringLiteral("--headless"), QStringLiteral("--port"),
                                          QStringLiteral("rfc2217://127.0.0.1:7000")},
                                         true);
        QVERIFY(asText.headless.bridges.front().side == bridge.side);
        QVERIFY(parse({QStringLiteral("--help")})
                    .text.contains(QLatin1String("--rfc2217 <address:port>")));
    }

    void networkPortWarning_data() {
        QTest::addColumn<QString>("endpoint"); // empty: no --rfc2217
        QTest::addColumn<bool>("warns");
        QTest::addRow("127.0.0.1: this computer only") << QStringLiteral("127.0.0.1:7000") << false;
        QTest::addRow("127.1.2.3: this computer only") << QStringLiteral("127.1.2.3:7000") << false;
        QTest::addRow("every address") << QStringLiteral("0.0.0.0:7000") << true;
        QTest::addRow("an address of the network") << QStringLiteral("192.0.2.10:7000") << true;
        QTest::addRow("a serial port") << QString() << false;
    }
    // A network serial port that other computers can reach is told at the start of the run.
    void networkPortWarning() {
        QFETCH(QString, endpoint);
        QFETCH(bool, warns);
        const CommandLine command =
            parse(endpoint.isEmpty() ? QStringList{QStringLiteral("--headless")}
                                     : QStringList{QStringLiteral("--headless"),
                                                   QStringLiteral("--rfc2217"), endpoint});
        const std::optional<QString> warning =
            keldora::networkPortWarning(command.headless.bridges.front());
        QCOMPARE(warning.has_value(), warns);
        if (warning) {
            QVERIFY(warning->startsWith(QStringLiteral("warning: --rfc2217 ") + endpoint));
            QVERIFY(warning->contains(QLatin1String("no password")));
        }
    }

    // --virtual-port names the link to make, as an absolute path; the window's saved choice of
    // its virtual port gives the window's link; a --port wins over it.
    void virtualPort_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("savedPort");
        QTest::addColumn<QString>("link"); // "" for none
        QTest::addColumn<QString>("port"); // "" for no serial port
        const QString h = QStringLiteral("--headless");
        const QString window = QString::fromStdString(defaultVirtualPortLink());
        QTest::addRow("a link in /tmp")
            << QStringList{h, QStringLiteral("--virtual-port"), QStringLiteral("/tmp/ttyK")}
            << QStringLiteral("/tmp/ttyV0") << QStringLiteral("/tmp/ttyK") << QString();
        QTest::addRow("a relative link, made absolute")
            << QStringList{h, QStringLiteral("--virtual-port"), QStringLiteral("ttyK")} << QString()
            << QDir::current().absoluteFilePath(QStringLiteral("ttyK")) << QString();
        QTest::addRow("--port pty:LINK, the same in one text")
            << QStringList{h, QStringLiteral("--port"), QStringLiteral("pty:/tmp/ttyK")}
            << QStringLiteral("/tmp/ttyV0") << QStringLiteral("/tmp/ttyK") << QString();
        QTest::addRow("--port pty: with a relative link, made absolute")
            << QStringList{h, QStringLiteral("--port"), QStringLiteral("pty:ttyK")} << QString()
            << QDir::current().absoluteFilePath(QStringLiteral("ttyK")) << QString();
        QTest::addRow("the window's saved virtual port: the window's link")
            << QStringList{h} << QStringLiteral("Keldora virtual port") << window << QString();
        QTest::addRow("--port over the saved virtual port")
            << QStringList{h, QStringLiteral("--port"), QStringLiteral("ttyUSB0")}
            << QStringLiteral("Keldora virtual port") << QString()
            << QStringLiteral("/dev/ttyUSB0");
    }
    void virtualPort() {
        QFETCH(QStringList, options);
        QFETCH(QString, savedPort);
        QFETCH(QString, link);
        QFETCH(QString, port);
        SavedSettings settings = saved();
        settings.port = savedPort;
        const CommandLine command = parseCommandLine(
            QStringList{QStringLiteral("keldora")} + options, [&] { return settings; });
        QCOMPARE(command.mode, CommandLine::Mode::Headless);
        const LocalSide& side = command.headless.bridges.front().side;
        QCOMPARE(side.kind == LocalSide::Kind::VirtualPort ? QString::fromStdString(side.name)
                                                           : QString(),
                 link);
        QCOMPARE(side.kind == LocalSide::Kind::SerialPort ? QString::fromStdString(side.name)
                                                          : QString(),
                 port);
    }

    // The window's saved network port serves where the window serves it; --port wins over it.
    void savedNetworkPort() {
        SavedSettings settings = saved();
        settings.port = QStringLiteral("Keldora network port");
        const CommandLine command = parseCommandLine(
            {QStringLiteral("keldora"), QStringLiteral("--headless")}, [&] { return settings; });
        QCOMPARE(command.mode, CommandLine::Mode::Headless);
        QCOMPARE(localSideText(command.headless.bridges.front().side),
                 QStringLiteral("rfc2217://127.0.0.1:7000"));
        const CommandLine port =
            parseCommandLine({QStringLiteral("keldora"), QStringLiteral("--headless"),
                              QStringLiteral("--port"), QStringLiteral("ttyUSB0")},
                             [&] { return settings; });
        QCOMPARE(localSideText(port.headless.bridges.front().side), QStringLiteral("/dev/ttyUSB0"));
    }

    // The help names the program as the user calls it and offers only the values accepted;
    // --help-all adds the window's options that Qt reads.
    void helpText() {
        const CommandLine help = parse({QStringLiteral("--help")});
        QVERIFY2(help.text.startsWith(QLatin1String("Usage: keldora [options]\n")),
                 qPrintable(help.text));
        QVERIFY(help.text.contains(QLatin1String("-s, --stop-bits <1|2>")));
        QVERIFY(help.text.contains(QLatin1String("-y, --parity <none|odd|even>")));
        QVERIFY(help.text.contains(QLatin1String("SIGHUP")));
        QVERIFY(help.text.contains(QLatin1String("--virtual-port <link>")));
        QVERIFY(!help.text.contains(QLatin1String("1.5")));
        QVERIFY(!help.text.contains(QLatin1String("mark")));
        QVERIFY(!help.text.contains(QLatin1String("-platform")));
        const CommandLine all = parse({QStringLiteral("--help-all")});
        QVERIFY(all.text.startsWith(help.text));
        QVERIFY(all.text.contains(QLatin1String("  -platform <name>")));
        QVERIFY(all.text.contains(QLatin1String("  -style <name>")));
    }

    // Saved indexes that name no entry fall back to the first-start values.
    void savedOutOfRange() {
        SavedSettings settings;
        settings.rate = 99;
        settings.bits = -1;
        settings.stop = 7;
        settings.prty = 3;
        const CommandLine command = parseCommandLine(
            {QStringLiteral("keldora"), QStringLiteral("--headless")}, [&] { return settings; });
        QCOMPARE(command.headless.bridges.front().line.baudRate, 115200u);
        QCOMPARE(command.headless.bridges.front().line.dataBits, 8);
        QCOMPARE(command.headless.bridges.front().line.stopBits, 1);
        QCOMPARE(command.headless.bridges.front().line.parity, Parity::None);
    }

    // The saved settings are read only for a headless run.
    void settingsReadOnlyWhenHeadless() {
        int reads = 0;
        const auto load = [&] {
            ++reads;
            return SavedSettings{};
        };
        parseCommandLine({QStringLiteral("keldora")}, load);
        parseCommandLine({QStringLiteral("keldora"), QStringLiteral("--version")}, load);
        QCOMPARE(reads, 0);
        parseCommandLine({QStringLiteral("keldora"), QStringLiteral("--headless")}, load);
        QCOMPARE(reads, 1);
    }
};

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
