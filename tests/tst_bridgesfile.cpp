#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "app/BridgesFile.h"
#include "ports/PortText.h"
#include "tests/support/OddTargets.h"

using namespace keldora;

namespace {

const QByteArray kTwoBridges = QByteArrayLiteral(R"([listen]
address = "127.0.0.1"
port = 2400

[bridge.bench-a]
device = "127.0.0.2"
port = "/dev/ttyUSB0"
rate = 57600
log = "bench-a.log"

[bridge.bench-b]
device = "127.0.0.3"
port = "pty:ttyBenchB"
rate = 9600
bits = 7
stop-bits = 2
parity = "even"
probe-interval = 5
stop-on-failure = true
device-port = 2500
)");

} // namespace

// The file of --config: every key as the long option of the same name, and one line for each
// thing that will not do.
class tst_BridgesFile : public QObject {
    Q_OBJECT

    QTemporaryDir folder;

    QString write(const QByteArray& text, const QString& name = QStringLiteral("bridges.toml")) {
        const QString path = folder.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(text) != text.size())
            return {};
        return path;
    }

private slots:
    void readsEveryKey() {
        const QString path = write(kTwoBridges);
        const std::variant<HeadlessOptions, QString> read = readBridgesFile(path);
        QVERIFY2(
            std::holds_alternative<HeadlessOptions>(read),
            qPrintable(std::get_if<QString>(&read) ? *std::get_if<QString>(&read) : QString()));
        const HeadlessOptions& options = std::get<HeadlessOptions>(read);
        QCOMPARE(options.listenAddress.value_or(std::string()), std::string("127.0.0.1"));
        QCOMPARE(options.listenPort, 2400);
        QCOMPARE(options.configFile, path);
        QCOMPARE(options.bridges.size(), std::size_t{2});

        const BridgeOptions& a = options.bridges[0];
        QCOMPARE(a.name, QStringLiteral("bench-a"));
        QCOMPARE(a.device, QStringLiteral("127.0.0.2"));
        QCOMPARE(localSideText(a.side), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(a.line, (LineSettings{57600, 8, 1, Parity::None}));
        QCOMPARE(a.logFile, folder.filePath(QStringLiteral("bench-a.log")));
        QVERIFY(!a.stopOnFailure);
        QCOMPARE(a.probeInterval, std::chrono::milliseconds(2000));
        QCOMPARE(a.devicePort, 2321);

        const BridgeOptions& b = options.bridges[1];
        QCOMPARE(b.name, QStringLiteral("bench-b"));
        QCOMPARE(localSideText(b.side),
                 QStringLiteral("pty:") + folder.filePath(QStringLiteral("ttyBenchB")));
        QCOMPARE(b.line, (LineSettings{9600, 7, 2, Parity::Even}));
        QVERIFY(b.stopOnFailure);
        QCOMPARE(b.probeInterval, std::chrono::milliseconds(5000));
        QCOMPARE(b.devicePort, 2500);
    }

    // Each row: the file and the exact line that says what will not do (FILE stands for its path).
    void refused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("line");
        const QByteArray a = "[bridge.a]\ndevice = \"127.0.0.2\"\nport = \"none\"\n";
        QTest::addRow("no bridge") << QByteArray("[listen]\nport = 2321\n")
                                   << QStringLiteral("FILE: no [bridge.NAME] table");
        QTest::addRow("an unknown key") << a + "speed = 9600\n"
                                        << QStringLiteral("FILE:4: bridge.a.speed: unknown key");
        QTest::addRow("an unknown table") << QByteArray("[bridges.a]\ndevice = \"x\"\n")
                                          << QStringLiteral("FILE:1: bridges: unknown key");
        QTest::addRow("a rate as text")
            << a + "rate = \"9600\"\n"
            << QStringLiteral("FILE:4: bridge.a.rate: give a whole number");
        QTest::addRow("a device as a number")
            << QByteArray("[bridge.a]\ndevice = 7\nport = \"none\"\n")
            << QStringLiteral("FILE:2: bridge.a.device: give a string");
        QTest::addRow("stop-on-failure as text")
            << a + "stop-on-failure = \"yes\"\n"
            << QStringLiteral("FILE:4: bridge.a.stop-on-failure: give true or false");
        QTest::addRow("nine data bits")
            << a + "bits = 9\n"
            << QStringLiteral("FILE:4: bridge.a.bits: give 5, 6, 7 or 8");
        QTest::addRow("three stop bits")
            << a + "stop-bits = 3\n"
            << QStringLiteral("FILE:4: bridge.a.stop-bits: give 1 or 2");
        QTest::addRow("mark parity")
            << a + "parity = \"mark\"\n"
            << QStringLiteral("FILE:4: bridge.a.parity: the device takes none, odd or even "
                              "parity only");
        QTest::addRow("a probe every two hours")
            << a + "probe-interval = 7200\n"
            << QStringLiteral("FILE:4: bridge.a.probe-interval: give whole seconds from 0 to 3600");
        QTest::addRow("device port 0")
            << a + "device-port = 0\n"
            << QStringLiteral("FILE:4: bridge.a.device-port: give a port from 1 to 65535");
        QTest::addRow("listen port 70000")
            << QByteArray("[listen]\nport = 70000\n") + a
            << QStringLiteral("FILE:2: listen.port: give a port from 1 to 65535");
        QTest::addRow("a listen address by name")
            << QByteArray("[listen]\naddress = \"localhost\"\n") + a
            << QStringLiteral("FILE:2: listen.address: give a dotted IPv4 address");
        QTest::addRow("an RFC 2217 port by name")
            << QByteArray("[bridge.a]\ndevice = \"127.0.0.2\"\nport = \"rfc2217://localhost:7\"\n")
            << QStringLiteral("FILE:3: bridge.a.port: rfc2217://localhost:7: give a dotted IPv4 "
                              "address and a port, as rfc2217://127.0.0.1:7000");
        QTest::addRow("no device") << QByteArray("[bridge.a]\nport = \"none\"\n")
                                   << QStringLiteral("FILE:1: bridge.a.device: missing");
        QTest::addRow("no port") << QByteArray("[bridge.a]\ndevice = \"127.0.0.2\"\n")
                                 << QStringLiteral("FILE:1: bridge.a.port: missing");
        QTest::addRow("the same device twice")
            << a + "[bridge.b]\ndevice = \"127.0.0.2\"\nport = \"/dev/ttyS1\"\n"
            << QStringLiteral("FILE:5: bridge.b.device: the same device as bridge a");
        QTest::addRow("the same port twice")
            << QByteArray("[bridge.a]\ndevice = \"127.0.0.2\"\nport = \"ttyS1\"\n"
                          "[bridge.b]\ndevice = \"127.0.0.3\"\nport = \"/dev/ttyS1\"\n")
            << QStringLiteral("FILE:6: bridge.b.port: the same port as bridge a");
        QTest::addRow("the same RFC 2217 address twice")
            << QByteArray("[bridge.a]\ndevice = \"127.0.0.2\"\nport = \"rfc2217://127.0.0.1:7\"\n"
                          "[bridge.b]\ndevice = \"127.0.0.3\"\nport = \"rfc2217://127.0.0.1:7\"\n")
            << QStringLiteral("FILE:6: bridge.b.port: the same port as bridge a");
        QTest::addRow("a name with a space")
            << QByteArray("[bridge.\"a b\"]\ndevice = \"127.0.0.2\"\nport = \"none\"\n")
            << QStringLiteral("FILE:1: bridge.a b: name it with letters, digits, '.', '_' and '-'");
        QTest::addRow("not TOML") << QByteArray(
                                         "[bridge.a]\ndevice = \"127.0.0.2\nport = \"none\"\n")
                                  << QStringLiteral("FILE:2: ");
    }
    void refused() {
        QFETCH(QByteArray, text);
        QFETCH(QString, line);
        const QString path = write(text);
        const std::variant<HeadlessOptions, QString> read = readBridgesFile(path);
        QVERIFY(std::holds_alternative<QString>(read));
        const QString told = std::get<QString>(read);
        const QString expected = QString(line).replace(QStringLiteral("FILE"), path);
        if (expected.endsWith(QStringLiteral(": ")))
            QVERIFY2(told.startsWith(expected) && told.size() > expected.size(), qPrintable(told));
        else
            QCOMPARE(told, expected);
    }

    // Only a regular file of this user's is read: never a FIFO, a folder or another's file.
    void onlyARegularFileOfYours() {
        const QString fifo = folder.filePath(QStringLiteral("fifo.toml"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(std::get<QString>(readBridgesFile(fifo)),
                 fifo + QStringLiteral(": not a regular file of yours"));
        QCOMPARE(std::get<QString>(readBridgesFile(folder.path())),
                 folder.path() + QStringLiteral(": not a regular file of yours"));
        const QString missing = folder.filePath(QStringLiteral("missing.toml"));
        QCOMPARE(std::get<QString>(readBridgesFile(missing)),
                 missing + QStringLiteral(": no such file"));
        if (::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        const QString theirs = write(kTwoBridges, QStringLiteral("theirs.toml"));
        QCOMPARE(::chown(QFile::encodeName(theirs).constData(), test::kOtherUser, test::kOtherUser),
                 0);
        QCOMPARE(std::get<QString>(readBridgesFile(theirs)),
                 theirs + QStringLiteral(": not a regular file of yours"));
    }
};

QTEST_GUILESS_MAIN(tst_BridgesFile)
#include "tst_bridgesfile.moc"
