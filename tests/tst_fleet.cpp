#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Ipv4Address.h"
#include "platform/Socket.h"
#include "platform/UniqueFd.h"
#include "tests/support/LocalEnds.h"

using namespace keldora;
using namespace keldora::test;

namespace {

// One simulated device: a keldora-devsim of its own on 127.0.0.N, its serial line's far end at
// `deviceLine`, and the link of the virtual port that Keldora makes for it at `localLink`.
struct Simulated {
    QProcess process;
    int octet = 0;
    QString address;
    QString name; // the bridge's name in the file
    QString deviceLine;
    QString localLink;
    std::uint16_t port = 0;
    QString log;

    const QString& read() {
        log += QString::fromUtf8(process.readAllStandardOutput());
        return log;
    }
};

// One direction of one device: bytes written to `to` and what arrives on `from`.
struct Stream {
    int to = -1;
    int from = -1;
    QByteArray out;
    qsizetype written = 0;
    QByteArray in;
};

// Every stream's own bytes: a byte of one stream found in another shows as a mismatch.
QByteArray pattern(qsizetype size, int stream) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251 + stream * 29) & 0xFF);
    return bytes;
}

// Writes and reads every stream at once until each has received as much as it sent or the time
// is up; `meanwhile` keeps the programs' output read.
void pumpAll(std::vector<Stream>& streams, const std::function<void()>& meanwhile,
             int timeoutMs = 300000) {
    QDeadlineTimer deadline(timeoutMs);
    auto done = [&] {
        for (const Stream& stream : streams)
            if (stream.in.size() < stream.out.size())
                return false;
        return true;
    };
    std::vector<pollfd> fds(streams.size() * 2);
    while (!done() && !deadline.hasExpired()) {
        meanwhile();
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const Stream& stream = streams[i];
            fds[2 * i] = {stream.from, POLLIN, 0};
            fds[2 * i + 1] = {stream.to, short(stream.written < stream.out.size() ? POLLOUT : 0),
                              0};
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            Stream& stream = streams[i];
            if (fds[2 * i].revents & POLLIN) {
                char buffer[65536];
                const ssize_t got = ::read(stream.from, buffer, sizeof buffer);
                if (got > 0)
                    stream.in.append(buffer, got);
            }
            if (fds[2 * i + 1].revents & POLLOUT) {
                const ssize_t put =
                    ::write(stream.to, stream.out.constData() + stream.written,
                            std::min<qsizetype>(stream.out.size() - stream.written, 65536));
                if (put > 0)
                    stream.written += put;
            }
        }
    }
}

// A TCP connection from `source` (a loopback address of this computer) to 127.0.0.1:`port`,
// as a device's return connection comes; blocking.
UniqueFd connectFrom(const char* source, std::uint16_t port) {
    UniqueFd socket = openTcpSocket(/*nonBlocking=*/false);
    const sockaddr_in local = ipv4Endpoint(*Ipv4Address::fromText(source), 0);
    const sockaddr_in remote = ipv4Endpoint(*Ipv4Address::fromText("127.0.0.1"), port);
    if (!socket ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        return {};
    return socket;
}

// Whether the peer of `socket` ends it (closed or reset) within the time.
bool endedByPeer(int socket, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) {
            QCoreApplication::processEvents();
            continue;
        }
        char buffer[256];
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

} // namespace

// A step of a test that is a function of its own: a failure in it ends the test.
#define STEP(call)                                                                                 \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

// One `keldora --headless --config FILE` against several keldora-devsim processes, each on a
// loopback address of its own with Keldora's virtual port as its local side.
class tst_Fleet : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    std::vector<std::unique_ptr<Simulated>> devices;
    QProcess keldora;
    std::uint16_t listenPort = 0;
    QString events; // keldora's standard error so far
    QString configFile;

    const QString& readEvents() {
        events += QString::fromLocal8Bit(keldora.readAllStandardError());
        return events;
    }

    void readAll() {
        readEvents();
        for (const auto& device : devices)
            device->read();
    }

    // Starts a simulator on 127.0.0.`octet` with its command port chosen by the system.
    void startDevice(int octet, const QStringList& misbehaviour = {}) {
        auto device = std::make_unique<Simulated>();
        device->octet = octet;
        device->address = QStringLiteral("127.0.0.%1").arg(octet);
        device->name = QStringLiteral("dev-%1").arg(octet);
        device->deviceLine = folder.filePath(QStringLiteral("DEV%1").arg(octet));
        device->localLink = folder.filePath(QStringLiteral("K%1").arg(octet));
        device->process.start(
            QStringLiteral(KELDORA_DEVSIM_PATH),
            QStringList{QStringLiteral("--address"), device->address, QStringLiteral("--port"),
                        QStringLiteral("0"), QStringLiteral("--link"), device->deviceLine,
                        QStringLiteral("--return-to"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--return-port"), QString::number(listenPort),
                        QStringLiteral("--quiet")} +
                misbehaviour);
        QVERIFY(device->process.waitForStarted());
        const QRegularExpression listening(QStringLiteral("listening for commands on %1:(\\d+)")
                                               .arg(QRegularExpression::escape(device->address)));
        QRegularExpressionMatch match;
        QTRY_VERIFY_WITH_TIMEOUT((match = listening.match(device->read())).hasMatch(), 10000);
        device->port = static_cast<std::uint16_t>(match.captured(1).toUInt());
        devices.push_back(std::move(device));
    }

    void startDevices(int count) {
        listenPort = freeLoopbackPort();
        QVERIFY(listenPort != 0);
        for (int i = 0; i < count; ++i) {
            startDevice(2 + i);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // The bridges file for every started device; `extra` holds more lines for bridge NAME.
    QString bridgesFile(const QHash<QString, QString>& extra = {}) const {
        QString text =
            QStringLiteral("[listen]\naddress = \"127.0.0.1\"\nport = %1\n").arg(listenPort);
        for (const auto& device : devices)
            text += QStringLiteral("\n[bridge.%1]\ndevice = \"%2\"\nport = \"pty:%3\"\n"
                                   "device-port = %4\n%5")
                        .arg(device->name, device->address, device->localLink)
                        .arg(device->port)
                        .arg(extra.value(device->name));
        return text;
    }

    void writeFile(const QString& text) {
        configFile = folder.filePath(QStringLiteral("bridges.toml"));
        QFile file(configFile);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(text.toUtf8()), text.toUtf8().size());
    }

    void startKeldora() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           folder.filePath(QStringLiteral("config")));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        keldora.setProcessEnvironment(environment);
        keldora.start(QStringLiteral(KELDORA_PATH),
                      {QStringLiteral("--headless"), QStringLiteral("--config"), configFile});
        QVERIFY(keldora.waitForStarted());
    }

    // Waits until every device in `which` has been started and its virtual port is there.
    void waitUntilForwarding(const std::vector<Simulated*>& which) {
        QTRY_VERIFY_WITH_TIMEOUT(readEvents().contains(QStringLiteral("listening on 127.0.0.1")) ||
                                     keldora.state() == QProcess::NotRunning,
                                 20000);
        QVERIFY2(keldora.state() == QProcess::Running, qPrintable(readEvents()));
        for (Simulated* device : which) {
            QTRY_VERIFY2_WITH_TIMEOUT(device->read().contains(QStringLiteral("Start from ")),
                                      qPrintable(device->name + QLatin1Char('\n') + readEvents()),
                                      30000);
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(device->localLink), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(device->deviceLine), 10000);
        }
    }

    std::vector<Simulated*> all() const {
        std::vector<Simulated*> which;
        for (const auto& device : devices)
            which.push_back(device.get());
        return which;
    }

    // `size` bytes each way at every device in `which`, all at once: each arrives whole and in
    // order at its own far end, and nothing of another device's.
    void forwardsEachOwn(const std::vector<Simulated*>& which, qsizetype size) {
        std::vector<UniqueFd> ends;
        std::vector<Stream> streams;
        for (Simulated* device : which) {
            ends.push_back(openRaw(device->localLink));
            ends.push_back(openRaw(device->deviceLine));
            QVERIFY(ends[ends.size() - 2] && ends.back());
            const int local = ends[ends.size() - 2].get();
            const int line = ends.back().get();
            streams.push_back({local, line, pattern(size, 2 * device->octet), 0, {}});
            streams.push_back({line, local, pattern(size, 2 * device->octet + 1), 0, {}});
        }
        pumpAll(streams, [this] { readAll(); });
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const QString what = QStringLiteral("%1 %2").arg(
                which[i / 2]->name,
                i % 2 == 0 ? QStringLiteral("to the device") : QStringLiteral("from the device"));
            QVERIFY2(streams[i].in.size() == streams[i].out.size(),
                     qPrintable(QStringLiteral("%1: %2 of %3 bytes\n%4")
                                    .arg(what)
                                    .arg(streams[i].in.size())
                                    .arg(streams[i].out.size())
                                    .arg(readEvents())));
            QVERIFY2(streams[i].in == streams[i].out,
                     qPrintable(what + QStringLiteral(": other bytes")));
        }
    }

    void stopKeldora() {
        QCOMPARE(::kill(static_cast<pid_t>(keldora.processId()), SIGTERM), 0);
        QVERIFY(keldora.waitForFinished(30000));
        QCOMPARE(keldora.exitStatus(), QProcess::NormalExit);
        QCOMPARE(keldora.exitCode(), 0);
    }

private slots:
    void cleanup() {
        // Ended as asked, so that its virtual ports' links go with it and the next row finds
        // its folder as it was.
        if (keldora.state() != QProcess::NotRunning) {
            keldora.terminate();
            if (!keldora.waitForFinished(30000))
                keldora.kill();
            keldora.waitForFinished(5000);
        }
        for (const auto& device : devices) {
            device->process.terminate();
            if (!device->process.waitForFinished(5000))
                device->process.kill();
            device->process.waitForFinished(5000);
        }
        devices.clear();
        events.clear();
    }

    // Every device carries its own pattern both ways at once through one Keldora, every line
    // names its bridge, and SIGTERM stops every device, with a totals line for each bridge that
    // counts its own bytes.
    void forwardsForEveryDevice_data() {
        QTest::addColumn<int>("count");
        QTest::addRow("two devices") << 2;
        QTest::addRow("eight devices") << 8;
    }
    void forwardsForEveryDevice() {
        QFETCH(int, count);
        constexpr qsizetype kEachWay = 64 * 1024;
        STEP(startDevices(count));
        STEP(writeFile(bridgesFile()));
        STEP(startKeldora());
        STEP(waitUntilForwarding(all()));
        for (const auto& device : devices)
            QVERIFY2(readEvents().contains(QStringLiteral("keldora: %1: connected to %2")
                                               .arg(device->name, device->address)),
                     qPrintable(events));
        STEP(forwardsEachOwn(all(), kEachWay));

        STEP(stopKeldora());
        readAll();
        for (const auto& device : devices) {
            QTRY_VERIFY2_WITH_TIMEOUT(
                device->read().contains(QStringLiteral("Stop: forwarding ended")),
                qPrintable(device->name), 10000);
            const QRegularExpression totals(
                QStringLiteral("keldora: %1: totals: from the port (\\d+) bytes read, (\\d+) "
                               "acknowledged, 0 dropped in 0 pieces; from the device (\\d+) bytes "
                               "returned, (\\d+) written to the port, 0 not written")
                    .arg(QRegularExpression::escape(device->name)));
            const QRegularExpressionMatch counted = totals.match(events);
            QVERIFY2(counted.hasMatch(), qPrintable(device->name + QLatin1Char('\n') + events));
            for (int i = 1; i <= 4; ++i)
                QVERIFY2(counted.captured(i).toLongLong() == kEachWay,
                         qPrintable(counted.captured(0)));
        }
        QVERIFY2(events.contains(QStringLiteral("keldora: SIGTERM: stopping")), qPrintable(events));
        QVERIFY2(events.trimmed().endsWith(QStringLiteral("keldora: stopped")), qPrintable(events));
        // Each bridge's line carries its name; the process's own lines none.
        const QRegularExpression line(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z keldora: "));
        for (const QString& text : events.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
    }

    // A device that refuses every command or answers late holds up only its own bridge: the
    // others set up and forward both ways meanwhile.
    void aStuckDeviceHoldsUpNoOther_data() {
        QTest::addColumn<QStringList>("misbehaviour");
        QTest::addRow("refuses") << QStringList{QStringLiteral("--refuse")};
        QTest::addRow("answers after 3 s")
            << QStringList{QStringLiteral("--slow"), QStringLiteral("3000")};
        QTest::addRow("keeps the connection open") << QStringList{
            QStringLiteral("--keep-open"), QStringLiteral("--slow"), QStringLiteral("3000")};
    }
    void aStuckDeviceHoldsUpNoOther() {
        QFETCH(QStringList, misbehaviour);
        listenPort = freeLoopbackPort();
        QVERIFY(listenPort != 0);
        STEP(startDevice(2, misbehaviour));
        STEP(startDevice(3));
        STEP(startDevice(4));
        STEP(writeFile(bridgesFile()));
        STEP(startKeldora());
        const std::vector<Simulated*> others{devices[1].get(), devices[2].get()};
        STEP(waitUntilForwarding(others));
        // Several rounds, each longer than one late answer: forwarding never waits for it.
        for (int round = 0; round < 3; ++round)
            STEP(forwardsEachOwn(others, 16 * 1024));
        QVERIFY(keldora.state() == QProcess::Running);
        // The stuck device's own bridge tells about it, in its own time.
        QTRY_VERIFY2_WITH_TIMEOUT(readEvents().contains(QStringLiteral("keldora: dev-2: ")),
                                  qPrintable(events), 30000);
        QVERIFY2(!events.contains(QStringLiteral("keldora: dev-3: the device at")),
                 qPrintable(events));
        QVERIFY2(!events.contains(QStringLiteral("keldora: dev-4: the device at")),
                 qPrintable(events));
        STEP(stopKeldora());
    }

    // A Keldora that was killed leaves its links behind; the next one replaces every one of
    // them, even where the system has given a left pseudo-terminal's number to another bridge of
    // the new Keldora.
    void linksLeftByAKilledKeldoraAreReplaced() {
        STEP(startDevices(4));
        STEP(writeFile(bridgesFile()));
        STEP(startKeldora());
        STEP(waitUntilForwarding(all()));
        keldora.kill();
        QVERIFY(keldora.waitForFinished(10000));
        for (const auto& device : devices)
            QVERIFY(QFileInfo(device->localLink).isSymLink());
        events.clear();
        STEP(startKeldora());
        for (const auto& device : devices)
            QTRY_VERIFY2_WITH_TIMEOUT(
                readEvents().contains(QStringLiteral("keldora: %1: connected").arg(device->name)),
                qPrintable(events), 30000);
        QVERIFY2(!events.contains(QStringLiteral("could not make the virtual port")),
                 qPrintable(events));
        STEP(forwardsEachOwn(all(), 4096));
        STEP(stopKeldora());
    }

    // The shared listener routes a connection by the address it comes from: device A's address
    // reaches A's port only; any other address reaches none and is refused.
    void theListenerRoutesBySource() {
        STEP(startDevices(2));
        STEP(writeFile(bridgesFile()));
        STEP(startKeldora());
        STEP(waitUntilForwarding(all()));
        Simulated& a = *devices[0];
        Simulated& b = *devices[1];
        const UniqueFd localA = openRaw(a.localLink);
        const UniqueFd localB = openRaw(b.localLink);
        const UniqueFd lineB = openRaw(b.deviceLine);
        QVERIFY(localA && localB && lineB);

        {
            const UniqueFd fromA = connectFrom("127.0.0.2", listenPort);
            QVERIFY(fromA);
            QVERIFY(writeTo(fromA.get(), QByteArrayLiteral("sent from A's address")));
            QCOMPARE(readFrom(localA.get(), 21), QByteArrayLiteral("sent from A's address"));
        }
        {
            const UniqueFd stranger = connectFrom("127.0.0.50", listenPort);
            // Refused either at once or after it was accepted; what it sent goes nowhere.
            if (stranger) {
                writeTo(stranger.get(), QByteArrayLiteral("from a stranger"));
                QVERIFY(endedByPeer(stranger.get()));
            }
        }
        QTRY_VERIFY2_WITH_TIMEOUT(readEvents().contains(QStringLiteral("127.0.0.50")),
                                  qPrintable(events), 10000);
        // B's own bytes come after anything that reached it before: only they do.
        QVERIFY(writeTo(lineB.get(), QByteArrayLiteral("B's own")));
        QCOMPARE(readFrom(localB.get(), 7), QByteArrayLiteral("B's own"));
        QVERIFY(writeTo(lineB.get(), QByteArrayLiteral("!")));
        QCOMPARE(readFrom(localB.get(), 1), QByteArrayLiteral("!"));
        // And A got nothing more than its own connection's bytes.
        const UniqueFd lineA = openRaw(a.deviceLine);
        QVERIFY(lineA);
        QVERIFY(writeTo(lineA.get(), QByteArrayLiteral("A's own")));
        QCOMPARE(readFrom(localA.get(), 7), QByteArrayLiteral("A's own"));
        STEP(stopKeldora());
    }

    // A bridge with stop-on-failure whose device answers bytes wrongly stops alone (its device
    // told Stop) while the other forwards on; when the last bridge has stopped, the run ends with
    // status 3.
    void stopOnFailureStopsItsBridgeAlone() {
        listenPort = freeLoopbackPort();
        QVERIFY(listenPort != 0);
        // Both devices answer Data wrongly; the bytes they return need no answer.
        const QStringList wrongOnData{QStringLiteral("--wrong-reply"), QStringLiteral("--only"),
                                      QStringLiteral("data")};
        STEP(startDevice(2, wrongOnData));
        STEP(startDevice(3, wrongOnData));
        writeFile(
            bridgesFile({{QStringLiteral("dev-2"), QStringLiteral("stop-on-failure = true\n")},
                         {QStringLiteral("dev-3"), QStringLiteral("stop-on-failure = true\n")}}));
        STEP(startKeldora());
        STEP(waitUntilForwarding(all()));
        Simulated& a = *devices[0];
        Simulated& b = *devices[1];
        const UniqueFd localA = openRaw(a.localLink);
        const UniqueFd localB = openRaw(b.localLink);
        const UniqueFd lineB = openRaw(b.deviceLine);
        QVERIFY(localA && localB && lineB);
        QVERIFY(writeTo(localA.get(), QByteArrayLiteral("answered wrongly")));
        QTRY_VERIFY2_WITH_TIMEOUT(a.read().contains(QStringLiteral("Stop: forwarding ended")),
                                  qPrintable(readEvents()), 20000);
        const QRegularExpression refused(QStringLiteral(
            "keldora: dev-2: the device at 127\\.0\\.0\\.2 did not acknowledge a chunk[^\\n]* "
            "\\(wrong reply\\)"));
        QVERIFY2(refused.match(readEvents()).hasMatch(), qPrintable(events));
        QVERIFY(keldora.state() == QProcess::Running);
        QVERIFY(!b.read().contains(QStringLiteral("Stop: ")));
        QVERIFY(writeTo(lineB.get(), QByteArrayLiteral("B goes on")));
        QCOMPARE(readFrom(localB.get(), 9), QByteArrayLiteral("B goes on"));

        QVERIFY(writeTo(localB.get(), QByteArrayLiteral("answered wrongly too")));
        QVERIFY(keldora.waitForFinished(20000));
        QCOMPARE(keldora.exitStatus(), QProcess::NormalExit);
        QCOMPARE(keldora.exitCode(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(b.read().contains(QStringLiteral("Stop: forwarding ended")), 5000);
    }

    // A file that Keldora does not understand ends the start with one line that names the file,
    // the line and the key, and status 2, before any device hears of it.
    void badFiles_data() {
        QTest::addColumn<QString>("text"); // the bridge tables; DEVICE-PORT is a simulator's
        QTest::addColumn<QString>("line"); // the whole of standard error; FILE is the file's path
        QTest::addColumn<bool>("prefix");  // `line` begins standard error, toml++'s text follows

        const QString a =
            QStringLiteral("[bridge.a]\ndevice = \"127.0.0.2\"\nport = \"pty:/tmp/ka\"\n"
                           "device-port = DEVICE-PORT\n");
        QTest::addRow("unknown key")
            << a + QStringLiteral("speed = 9600\n")
            << QStringLiteral("keldora: FILE:5: bridge.a.speed: unknown key") << false;
        QTest::addRow("a number for the device")
            << QStringLiteral("[bridge.a]\ndevice = 12\nport = \"none\"\n")
            << QStringLiteral("keldora: FILE:2: bridge.a.device: give a string") << false;
        QTest::addRow("text for the rate")
            << a + QStringLiteral("rate = \"fast\"\n")
            << QStringLiteral("keldora: FILE:5: bridge.a.rate: give a whole number") << false;
        QTest::addRow("text for stop-on-failure")
            << a + QStringLiteral("stop-on-failure = \"yes\"\n")
            << QStringLiteral("keldora: FILE:5: bridge.a.stop-on-failure: give true or false")
            << false;
        QTest::addRow("nine bits")
            << a + QStringLiteral("bits = 9\n")
            << QStringLiteral("keldora: FILE:5: bridge.a.bits: give 5, 6, 7 or 8") << false;
        QTest::addRow("three stop bits")
            << a + QStringLiteral("stop-bits = 3\n")
            << QStringLiteral("keldora: FILE:5: bridge.a.stop-bits: give 1 or 2") << false;
        QTest::addRow("mark parity")
            << a + QStringLiteral("parity = \"mark\"\n")
            << QStringLiteral(
                   "keldora: FILE:5: bridge.a.parity: the device takes none, odd or even "
                   "parity only")
            << false;
        QTest::addRow("a probe interval beyond an hour")
            << a + QStringLiteral("probe-interval = 3601\n")
            << QStringLiteral(
                   "keldora: FILE:5: bridge.a.probe-interval: give whole seconds from 0 to 3600")
            << false;
        QTest::addRow("device port 0")
            << QStringLiteral(
                   "[bridge.a]\ndevice = \"127.0.0.2\"\nport = \"none\"\ndevice-port = 0\n")
            << QStringLiteral("keldora: FILE:4: bridge.a.device-port: give a port from 1 to 65535")
            << false;
        QTest::addRow("listen port 70000")
            << QStringLiteral("[listen]\nport = 70000\n") + a
            << QStringLiteral("keldora: FILE:2: listen.port: give a port from 1 to 65535") << false;
        QTest::addRow("no device")
            << QStringLiteral("[listen]\nport = 2321\n\n[bridge.a]\nport = \"none\"\n")
            << QStringLiteral("keldora: FILE:4: bridge.a.device: missing") << false;
        QTest::addRow("the same device twice")
            << a + QStringLiteral("\n[bridge.b]\ndevice = \"127.0.0.2\"\nport = \"pty:/tmp/kb\"\n")
            << QStringLiteral("keldora: FILE:7: bridge.b.device: the same device as bridge a")
            << false;
        QTest::addRow("the same port twice")
            << a + QStringLiteral("\n[bridge.b]\ndevice = \"127.0.0.3\"\nport = \"pty:/tmp/ka\"\n")
            << QStringLiteral("keldora: FILE:8: bridge.b.port: the same port as bridge a") << false;
        QTest::addRow("no bridge")
            << QStringLiteral("[listen]\nport = 2321\n")
            << QStringLiteral("keldora: FILE: no [bridge.NAME] table") << false;
        // The description after the line is toml++'s own.
        QTest::addRow("a key given twice")
            << a + QStringLiteral("rate = 9600\nrate = 19200\n")
            << QStringLiteral(
                   "keldora: FILE:6: Error while parsing key-value pair: cannot redefine "
                   "existing integer 'rate'")
            << false;
        QTest::addRow("a table left open") << QStringLiteral("[bridge.a\ndevice = \"127.0.0.2\"\n")
                                           << QStringLiteral("keldora: FILE:1: ") << true;
    }
    void badFiles() {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QFETCH(bool, prefix);
        listenPort = freeLoopbackPort();
        STEP(startDevice(2));
        STEP(writeFile(
            text.replace(QStringLiteral("DEVICE-PORT"), QString::number(devices[0]->port))));
        STEP(startKeldora());
        QVERIFY(keldora.waitForFinished(20000));
        QCOMPARE(keldora.exitStatus(), QProcess::NormalExit);
        const QString error = QString::fromLocal8Bit(keldora.readAllStandardError());
        const QString expected = line.replace(QStringLiteral("FILE"), configFile);
        QVERIFY2(error.endsWith(QLatin1Char('\n')) && error.count(QLatin1Char('\n')) == 1,
                 qPrintable(error));
        if (prefix)
            QVERIFY2(error.startsWith(expected) && error.size() > expected.size() + 1,
                     qPrintable(error));
        else
            QCOMPARE(error.chopped(1), expected);
        QCOMPARE(keldora.exitCode(), 2);
        QVERIFY2(!devices[0]->read().contains(QStringLiteral("frame")),
                 qPrintable(devices[0]->log));
        QVERIFY(!devices[0]->log.contains(QStringLiteral("Start from")));
    }

    // Only a regular file of the user's own is read.
    void notARegularFileOfYours_data() {
        QTest::addColumn<QString>("kind");
        QTest::addRow("a FIFO") << QStringLiteral("fifo");
        QTest::addRow("a folder") << QStringLiteral("folder");
        QTest::addRow("another user's file") << QStringLiteral("foreign");
    }
    void notARegularFileOfYours() {
        QFETCH(QString, kind);
        configFile = folder.filePath(QStringLiteral("odd-") + kind);
        const QByteArray path = QFile::encodeName(configFile);
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(configFile));
        } else if (::geteuid() == 0) {
            QFile file(configFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[bridge.a]\ndevice = \"127.0.0.2\"\nport = \"none\"\n");
            file.close();
            QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
        } else {
            // Root's own file, readable by everyone.
            configFile = QStringLiteral("/etc/hostname");
            QVERIFY(QFileInfo(configFile).ownerId() == 0);
        }
        STEP(startKeldora());
        QVERIFY(keldora.waitForFinished(20000));
        QCOMPARE(QString::fromLocal8Bit(keldora.readAllStandardError()),
                 QStringLiteral("keldora: %1: not a regular file of yours\n").arg(configFile));
        QCOMPARE(keldora.exitCode(), 2);
    }
};

QTEST_GUILESS_MAIN(tst_Fleet)
#include "tst_fleet.moc"
