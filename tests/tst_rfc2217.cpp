/*
 * Runs a serial port server end to end: a simulated device, the server under test and a Python
 * client each run as a process, and the tests judge them by their output and by bytes on the
 * simulated line. Before each test init starts the simulator, then the server, because the server
 * needs the port the simulator reports; cleanup ends both. Both outputs are gathered into growing
 * logs, which the tests search for frames and events, mostly by polling, since a line may come
 * after the action that caused it. Test data passes between the client's files or standard input
 * and the simulator's line, which the test opens itself.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <unistd.h>

#include "tests/support/LocalEnds.h"

using namespace keldora;
using namespace keldora::test;

namespace {

// 100 KB of every byte value, with long runs of 0xFF among them.
QByteArray everyValue(int seed) {
    // Each round adds 256 + (64 + seed) + 10 bytes, so 331 for seed 1; the last round overshoots
    // and the surplus is cut off at the end.
    QByteArray bytes;
    while (bytes.size() < 100 * 1024) {
        // 7 has no factor in common with 256, so each pass yields every byte value exactly once,
        // in an order shifted by the seed: for seed 1 it begins 1, 8, 15.
        for (int value = 0; value < 256; ++value)
            bytes.append(static_cast<char>((value * 7 + seed) & 0xFF));
        bytes.append(QByteArray(64 + seed, '\xff'));
        // 0xFF opens a command in Telnet, which RFC 2217 is built on, so as data it has to be
        // doubled. These pairs look like commands (FF FA and FF F0 enclose a subnegotiation) and
        // must still arrive as plain data.
        bytes.append(QByteArray::fromHex("fffe fffa fff0 ff00 ff0d"));
    }
    return bytes.first(100 * 1024);
}

} // namespace

// keldora --headless --rfc2217 against keldora-devsim, used by pyserial's RFC 2217 client
// (Debian's python3-serial), each in a process of its own.
class tst_Rfc2217 : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    // Holds the process id, so that test programs running at the same time do not share a device
    // link.
    QString prefix;
    QProcess simulator;
    QProcess keldora;
    // Chosen by the simulator, which is started with port 0, and read from its log.
    std::uint16_t devicePort = 0;
    // Chosen here before either program starts, since both get it as an argument.
    std::uint16_t listenPort = 0;
    QString url; // rfc2217://127.0.0.1:PORT
    // Reading a QProcess empties its buffer, so the text is kept here; a search that did not
    // accumulate could miss a line that an earlier read had taken.
    QString simulatorLog;
    QString events;

    // Returns the whole log since init, not just the new part. Code that uses simulatorLog
    // directly sees the state of the latest call.
    const QString& readSimulator() {
        simulatorLog += QString::fromUtf8(simulator.readAllStandardOutput());
        return simulatorLog;
    }
    const QString& readEvents() {
        events += QString::fromLocal8Bit(keldora.readAllStandardError());
        return events;
    }

    // Must run before startKeldora, which passes on both ports set here.
    void startSimulator() {
        listenPort = freeLoopbackPort();
        QVERIFY(listenPort != 0);
        // Both channels go into one log, so the searches need not know which one a message was
        // written to.
        simulator.setProcessChannelMode(QProcess::MergedChannels);
        simulator.start(QStringLiteral(KELDORA_DEVSIM_PATH),
                        {QStringLiteral("--address"), QStringLiteral("127.0.0.2"),
                         QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--link"),
                         prefix + QStringLiteral("DEV"), QStringLiteral("--return-to"),
                         QStringLiteral("127.0.0.1"), QStringLiteral("--return-port"),
                         QString::number(listenPort)});
        QVERIFY(simulator.waitForStarted());
        const QRegularExpression listening(
            QStringLiteral("listening for commands on 127\\.0\\.0\\.2:(\\d+)"));
        QRegularExpressionMatch match;
        // The comma expression reads new output before each attempt to match, so every retry
        // searches an up-to-date log.
        QTRY_VERIFY_WITH_TIMEOUT(
            (readSimulator(), (match = listening.match(simulatorLog)).hasMatch()), 10000);
        devicePort = static_cast<std::uint16_t>(match.captured(1).toUInt());
    }

    // Port 0 lets the system pick a free port; the real one is taken from the message that
    // announces the endpoint.
    void startKeldora(const QString& endpoint = QStringLiteral("127.0.0.1:0")) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Keeps the settings of the user who runs the tests out of the result.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), work.path());
        // Without the display variables the program has to manage with no display server, as
        // --headless promises.
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        keldora.setProcessEnvironment(environment);
        keldora.start(QStringLiteral(KELDORA_PATH),
                      {QStringLiteral("--headless"), QStringLiteral("--rfc2217"), endpoint,
                       QStringLiteral("--device"), QStringLiteral("127.0.0.2"),
                       QStringLiteral("--device-port"), QString::number(devicePort),
                       QStringLiteral("--listen-port"), QString::number(listenPort),
                       QStringLiteral("--listen-address"), QStringLiteral("127.0.0.1")});
        QVERIFY(keldora.waitForStarted());
        const QRegularExpression serving(
            QStringLiteral("serving RFC 2217 on (127\\.0\\.0\\.1:\\d+), one client at a time"));
        QRegularExpressionMatch match;
        QTRY_VERIFY_WITH_TIMEOUT((readEvents(), (match = serving.match(events)).hasMatch()), 10000);
        url = QStringLiteral("rfc2217://") + match.captured(1);
        // Serving clients does not yet mean that the device forwards; a test begins only when the
        // simulator has logged a Start frame.
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Start)")), 10000);
    }

    // Starts pyserial's client on `scenario`.
    void startClient(QProcess& client, const QStringList& scenario) {
        // The client's errors go to the test's own error output, so standard output holds only the
        // lines that the tests compare.
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QStringLiteral(KELDORA_PYTHON3),
                     QStringList{QStringLiteral(KELDORA_RFC2217_CLIENT), url} + scenario);
        QVERIFY(client.waitForStarted());
    }

    // What a client said until it ended (within `timeoutMs`) with status 0.
    QString finish(QProcess& client, int timeoutMs = 60000) {
        const bool ended = client.waitForFinished(timeoutMs);
        const QString said = QString::fromUtf8(client.readAllStandardOutput());
        // The output is kept behind a prefix, so that a comparison of the whole text or its
        // beginning fails and still shows what the client said.
        if (!ended || client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0)
            return QStringLiteral("client failed: ") + said;
        return said;
    }

    // Waits until a running client has said `line`; what it said so far.
    bool says(QProcess& client, QString& said, const QString& line, int timeoutMs = 30000) {
        // `said` belongs to the caller and grows over several calls; a line that is already in it
        // ends the wait at once.
        QDeadlineTimer deadline(timeoutMs);
        while (!said.contains(line) && !deadline.hasExpired() &&
               client.state() == QProcess::Running) {
            client.waitForReadyRead(100);
            said += QString::fromUtf8(client.readAllStandardOutput());
        }
        // Takes what was written between the last read and the end of the process.
        said += QString::fromUtf8(client.readAllStandardOutput());
        return said.contains(line);
    }

    // The far end of the simulated serial line: bytes written here go to the client, and the
    // client's bytes are read here. The caller owns the descriptor.
    UniqueFd openDeviceLine() {
        UniqueFd line = openRaw(prefix + QStringLiteral("DEV"));
        return line;
    }

private slots:
    // A failure here makes Qt Test skip all the test functions, so a missing Python module is
    // reported once, with the way to install it.
    void initTestCase() {
        QVERIFY(work.isValid());
        QProcess probe;
        probe.start(QStringLiteral(KELDORA_PYTHON3),
                    {QStringLiteral("-c"), QStringLiteral("import serial.rfc2217")});
        QVERIFY(probe.waitForFinished(30000));
        QVERIFY2(probe.exitCode() == 0,
                 "pyserial is needed (python3-serial): scripts/deps.sh test installs it");
    }

    void init() {
        prefix = QStringLiteral("/tmp/keldora-rfc2217-%1-").arg(QCoreApplication::applicationPid());
        // The process objects and logs are reused by each test; an old "(Start)" left in a log
        // would end the waits too early.
        simulatorLog.clear();
        events.clear();
        startSimulator();
        startKeldora();
    }

    void cleanup() {
        // The server goes first, while its device is still there. A process that ignores the
        // request to end for 10 seconds is killed, because the next init can start a QProcess only
        // when it is not running.
        for (QProcess* process : {&keldora, &simulator}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(10000))
                    process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // An endpoint that another program listens on ends the start with status 1, naming it,
    // before the device is configured.
    void aTakenEndpointEndsTheStart() {
        // Cuts the scheme off and leaves ADDRESS:PORT, which the running server already listens
        // on.
        const QString endpoint = url.mid(QStringLiteral("rfc2217://").size());
        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), work.path());
        second.setProcessEnvironment(environment);
        // Leaves the bracket open, to count Configure frames whatever their line settings are.
        const qsizetype configured = readSimulator().count(QStringLiteral("(Configure"));
        second.start(QStringLiteral(KELDORA_PATH),
                     {QStringLiteral("--headless"), QStringLiteral("--rfc2217"), endpoint,
                      QStringLiteral("--device"), QStringLiteral("127.0.0.2"),
                      QStringLiteral("--device-port"), QString::number(devicePort)});
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitCode(), 1);
        const QString said = QString::fromLocal8Bit(second.readAllStandardError());
        // arg() replaces both %1 with the endpoint. The system's own text after "bind: " is not
        // compared.
        QVERIFY2(said.contains(QStringLiteral("could not open serial port rfc2217://%1: %1: bind: ")
                                   .arg(endpoint)),
                 qPrintable(said));
        QCOMPARE(readSimulator().count(QStringLiteral("(Configure")), configured);
    }

    // The client's line reaches the device as Configure frames, between Stop and Start; a
    // value the device cannot take is refused, and the line stays.
    void theClientSetsTheDevicesLine() {
        QProcess client;
        startClient(client, {QStringLiteral("line")});
        const QString said = finish(client);
        QCOMPARE(said, QStringLiteral("open at 9600 8N1\nset to 57600 8E1\n"
                                      "1.5 stop bits refused: remote rejected value for option "
                                      "'stopsize'\nclosed\n"));
        // The closing bracket matters: without it "57600 8E1" would also match a frame with 1.5
        // stop bits.
        QTRY_VERIFY2(readSimulator().contains(QStringLiteral("(Configure 57600 8E1)")),
                     qPrintable(simulatorLog));
        const qsizetype at9600 = simulatorLog.indexOf(QStringLiteral("(Configure 9600 8N1)"));
        const qsizetype at57600 = simulatorLog.indexOf(QStringLiteral("(Configure 57600 8E1)"));
        QVERIFY2(at9600 > 0 && at57600 > at9600, qPrintable(simulatorLog));
        // Searches backwards from the second Configure: a Stop found after the first Configure
        // lies between the two, so the device was stopped for this change and not just for an
        // earlier one.
        QVERIFY(simulatorLog.lastIndexOf(QStringLiteral("(Stop)"), at57600) > at9600);
        QVERIFY(simulatorLog.indexOf(QStringLiteral("(Start)"), at57600) > at57600);
        QVERIFY2(!simulatorLog.contains(QStringLiteral("57600 8E1.5")), qPrintable(simulatorLog));
        QTRY_VERIFY2(
            readEvents().contains(QStringLiteral("set the line: the device now runs at 57600 8E1")),
            qPrintable(events));
        QVERIFY(events.contains(QStringLiteral("set the line: the device now runs at 9600 8N1")));
        QTRY_VERIFY2(readEvents().contains(QStringLiteral(" left")), qPrintable(events));
    }

    // 100 KB each way, every byte value and many 0xFF among them, byte for byte.
    void bytesPassBothWaysExactly() {
        // Different seeds give the two directions different contents, so bytes that merely came
        // back to their sender would not pass.
        const QByteArray up = everyValue(1);
        const QByteArray down = everyValue(2);
        const QString upPath = work.filePath(QStringLiteral("up.bin"));
        const QString downPath = work.filePath(QStringLiteral("down.bin"));
        const QString outPath = work.filePath(QStringLiteral("out.bin"));
        for (const auto& [path, bytes] : {std::pair{upPath, up}, std::pair{downPath, down}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), bytes.size());
        }
        // The simulator makes this link itself, so it may not be there yet.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd line = openDeviceLine();
        QVERIFY(line);

        QProcess client;
        startClient(client, {QStringLiteral("exchange"), upPath, downPath, outPath});
        QString said;
        // The device's bytes are sent only once the client is connected to receive them.
        QVERIFY2(says(client, said, QStringLiteral("open\n")), qPrintable(said));
        // The device's end: take what the client sends while the device's bytes go out.
        QByteArray arrived;
        qsizetype written = 0;
        // One time limit for both loops below.
        QDeadlineTimer deadline(180000);
        while (arrived.size() < up.size() && !deadline.hasExpired()) {
            // The simulator logs every frame: its output is read as it comes, so that it never
            // waits for this test.
            QCoreApplication::processEvents();
            // POLLOUT is asked for only while bytes are left to send; otherwise a writable line
            // would make poll return at once each time and the loop would spin.
            pollfd fds{line.get(), short(POLLIN | (written < down.size() ? POLLOUT : 0)), 0};
            if (::poll(&fds, 1, 20) <= 0)
                continue;
            if (fds.revents & POLLIN) {
                char buffer[65536];
                const ssize_t got = ::read(line.get(), buffer, sizeof buffer);
                if (got > 0)
                    arrived.append(buffer, got);
            }
            if ((fds.revents & POLLOUT) && written < down.size()) {
                // At most 4096 bytes a turn, so that reading gets its share. The line may take
                // fewer, hence the count of bytes written.
                const ssize_t put = ::write(line.get(), down.constData() + written,
                                            std::min<qsizetype>(down.size() - written, 4096));
                if (put > 0)
                    written += put;
            }
        }
        QCOMPARE(arrived.size(), up.size());
        QVERIFY(arrived == up);
        // Everything from the client has arrived, so only the rest of the device's bytes remains.
        // When the line takes none, qWait handles events for 5 ms, which also keeps the
        // simulator's output flowing.
        while (written < down.size() && !deadline.hasExpired()) {
            const ssize_t put = ::write(line.get(), down.constData() + written,
                                        std::min<qsizetype>(down.size() - written, 4096));
            if (put > 0)
                written += put;
            else
                QTest::qWait(5);
        }
        // This wait handles events too, so the simulator's log is read while the client finishes.
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 180000);
        QVERIFY2(finish(client).endsWith(QStringLiteral("received 102400\n")), qPrintable(said));
        QFile out(outPath);
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QByteArray received = out.readAll();
        QCOMPARE(received.size(), down.size());
        QVERIFY(received == down);
    }

    // One client at a time: a second one is refused at once while the first goes on; when the
    // first leaves, the device keeps forwarding and the next client is served.
    void oneClientAtATimeAndTheNextAfterIt() {
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd line = openDeviceLine();
        QVERIFY(line);
        // One exchange through a client: for "ping" and "pong" the client gets "ping" on its
        // standard input, the line must deliver the 5 bytes "ping\n", and after "pong\n" is
        // written back the client must say "got pong".
        const auto roundTrip = [&](QProcess& client, QString& said, const QByteArray& out,
                                   const QByteArray& back) {
            client.write(out + '\n');
            if (readFrom(line.get(), out.size() + 1) != out + '\n')
                return false;
            const QByteArray reply = back + '\n';
            if (::write(line.get(), reply.constData(), static_cast<std::size_t>(reply.size())) !=
                reply.size())
                return false;
            return says(client, said, QStringLiteral("got ") + QString::fromLatin1(back));
        };

        QProcess first;
        startClient(first, {QStringLiteral("keep")});
        QString firstSaid;
        QVERIFY2(says(first, firstSaid, QStringLiteral("open\n")), qPrintable(firstSaid));

        QProcess second;
        startClient(second, {QStringLiteral("open")});
        // The client reports the refusal itself and ends with status 0. A crash would begin with
        // "client failed: " and not pass.
        QVERIFY2(finish(second).startsWith(QStringLiteral("failed: ")), qPrintable(events));
        QTRY_VERIFY2(readEvents().contains(QStringLiteral(" refused: ")), qPrintable(events));
        QVERIFY(roundTrip(first, firstSaid, "ping", "pong"));

        // The end of its standard input is what makes this client close the port and leave.
        first.closeWriteChannel();
        QVERIFY(finish(first).endsWith(QStringLiteral("closed\n")));
        QTRY_VERIFY2(readEvents().contains(QStringLiteral(" left")), qPrintable(events));
        QVERIFY(keldora.state() == QProcess::Running);

        QProcess next;
        startClient(next, {QStringLiteral("keep")});
        QString nextSaid;
        QVERIFY2(says(next, nextSaid, QStringLiteral("open\n")), qPrintable(nextSaid));
        QVERIFY(roundTrip(next, nextSaid, "again", "welcome back"));
        next.closeWriteChannel();
        QVERIFY(finish(next).endsWith(QStringLiteral("closed\n")));
        // Only the first and the third client may count as connected; the refused one must not
        // have an event of this form.
        int connections = 0;
        for (auto match = QRegularExpression(QStringLiteral("client [0-9.:]+ connected\n"))
                              .globalMatch(readEvents());
             match.hasNext(); match.next())
            ++connections;
        QVERIFY2(connections == 2, qPrintable(events));
        // The change of clients must not interrupt forwarding, so no Stop may appear in either
        // log.
        QVERIFY(!events.contains(QStringLiteral("Stop")));
        QVERIFY(!readSimulator().contains(QStringLiteral("(Stop)")));
    }
};

// Runs with a QCoreApplication, so the test program itself needs no display.
QTEST_GUILESS_MAIN(tst_Rfc2217)
#include "tst_rfc2217.moc"
