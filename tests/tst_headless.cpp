#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/support/FakeDevice.h"
#include "tests/support/LocalEnds.h"
#include "tests/support/OddTargets.h"
#include "tests/support/Outpacer.h"
#include "tests/support/PtyPair.h"

using namespace keldora;
using namespace keldora::test;

namespace {

QByteArray pattern(int size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 13 + seed) & 0xFF);
    return bytes;
}

// Writes `bytes` to `to` while it reads what arrives on `from`, until all of it has or the time
// is up: a pseudo-terminal takes only a few kilobytes before someone reads the other end. The
// programs' output is read meanwhile, so that none of them waits for its log to be read.
QByteArray pump(int to, const QByteArray& bytes, int from, int timeoutMs = 600000) {
    QByteArray received;
    qsizetype written = 0;
    QDeadlineTimer deadline(timeoutMs);
    while (received.size() < bytes.size() && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        pollfd fds[2] = {{from, POLLIN, 0}, {to, short(written < bytes.size() ? POLLOUT : 0), 0}};
        if (::poll(fds, 2, 20) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            char buffer[65536];
            const ssize_t got = ::read(from, buffer, sizeof buffer);
            if (got > 0)
                received.append(buffer, got);
        }
        if (fds[1].revents & POLLOUT) {
            const ssize_t put = ::write(to, bytes.constData() + written,
                                        std::min<qsizetype>(bytes.size() - written, 65536));
            if (put > 0)
                written += put;
        }
    }
    return received;
}

qint64 sizeOf(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// The last line of a file of lines, read from its end.
QByteArray lastLineOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    file.seek(std::max<qint64>(0, file.size() - 200));
    const QList<QByteArray> lines = file.readAll().split('\n');
    return lines.size() >= 2 ? lines.at(lines.size() - 2) : QByteArray();
}

constexpr qint64 kLogLimit = 64 * 1024 * 1024;

} // namespace

// keldora --headless as a separate process, against keldora-devsim and a socat pair.
class tst_Headless : public QObject {
    Q_OBJECT

    QString prefix;
    QTemporaryDir home;
    QProcess socat;
    QProcess simulator;
    QProcess keldora;
    std::uint16_t devicePort = 0;
    std::uint16_t listenPort = 0;
    QString simulatorLog;
    QString events; // keldora's standard error so far

    const QString& readEvents() {
        events += QString::fromLocal8Bit(keldora.readAllStandardError());
        return events;
    }

    void startPair() {
        const QString socatPath = QStandardPaths::findExecutable(QStringLiteral("socat"));
        QVERIFY2(!socatPath.isEmpty(), "socat is needed: scripts/deps.sh test installs it");
        socat.start(socatPath,
                    {QStringLiteral("pty,raw,echo=0,link=") + prefix + QStringLiteral("V0"),
                     QStringLiteral("pty,raw,echo=0,link=") + prefix + QStringLiteral("V1")});
        QVERIFY(socat.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("V0")) &&
                                     QFileInfo::exists(prefix + QStringLiteral("V1")),
                                 10000);
    }

    void startSimulator(const QStringList& misbehaviour = {}) {
        listenPort = freeLoopbackPort();
        QVERIFY(listenPort != 0);
        simulator.start(QStringLiteral(KELDORA_DEVSIM_PATH),
                        QStringList{QStringLiteral("--address"), QStringLiteral("127.0.0.2"),
                                    QStringLiteral("--port"), QStringLiteral("0"),
                                    QStringLiteral("--link"), prefix + QStringLiteral("DEV"),
                                    QStringLiteral("--return-to"), QStringLiteral("127.0.0.1"),
                                    QStringLiteral("--return-port"), QString::number(listenPort)} +
                            misbehaviour);
        QVERIFY(simulator.waitForStarted());
        const QRegularExpression listening(
            QStringLiteral("listening for commands on 127\\.0\\.0\\.2:(\\d+)"));
        QRegularExpressionMatch match;
        QTRY_VERIFY_WITH_TIMEOUT(
            (readSimulator(), (match = listening.match(simulatorLog)).hasMatch()), 10000);
        devicePort = static_cast<std::uint16_t>(match.captured(1).toUInt());
    }

    const QString& readSimulator() {
        simulatorLog += QString::fromUtf8(simulator.readAllStandardOutput());
        return simulatorLog;
    }

    // Runs `keldora --headless` against the simulator (through the pair's V0 unless `extra`
    // names another --port); `inChild` runs in the child before it starts, to take away or
    // limit what the program inherits.
    void startKeldora(const QStringList& extra, const std::function<void()>& inChild = {}) {
        startKeldoraAs(keldora, extra, inChild);
    }
    // The same for a run of the test's own, beside the one that `keldora` holds.
    void startKeldoraAs(QProcess& process, const QStringList& extra,
                        const std::function<void()>& inChild = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        process.setProcessEnvironment(environment);
        process.setChildProcessModifier(inChild);
        const QStringList port =
            extra.contains(QStringLiteral("--port")) ||
                    extra.contains(QStringLiteral("--virtual-port"))
                ? QStringList()
                : QStringList{QStringLiteral("--port"), prefix + QStringLiteral("V0")};
        process.start(QStringLiteral(KELDORA_PATH),
                      QStringList{QStringLiteral("--headless")} + port +
                          QStringList{QStringLiteral("--device"), QStringLiteral("127.0.0.2"),
                                      QStringLiteral("--device-port"), QString::number(devicePort),
                                      QStringLiteral("--listen-port"), QString::number(listenPort),
                                      QStringLiteral("--listen-address"),
                                      QStringLiteral("127.0.0.1")} +
                          extra);
        QVERIFY(process.waitForStarted());
    }

    // Waits until the run forwards: the device started, Keldora listening.
    void waitUntilForwarding() {
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Start)")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(readEvents().contains(QStringLiteral("listening on 127.0.0.1")),
                                 10000);
    }

    // Asks the run to stop with `signalNumber`: it tells the device Stop and ends with 0.
    void stopWith(int signalNumber) {
        QCOMPARE(::kill(static_cast<pid_t>(keldora.processId()), signalNumber), 0);
        QVERIFY(keldora.waitForFinished(10000));
        QCOMPARE(keldora.exitStatus(), QProcess::NormalExit);
        QCOMPARE(keldora.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Stop)")), 5000);
    }

    // A line each way between the far end of the pair and the device's line.
    void forwardsBothWays() {
        const UniqueFd far = openRaw(prefix + QStringLiteral("V1"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd deviceLine = openRaw(prefix + QStringLiteral("DEV"));
        QVERIFY(far && deviceLine);
        QVERIFY(writeTo(far.get(), QByteArrayLiteral("to the device")));
        QCOMPARE(readFrom(deviceLine.get(), 13), QByteArrayLiteral("to the device"));
        QVERIFY(writeTo(deviceLine.get(), QByteArrayLiteral("from the device")));
        QCOMPARE(readFrom(far.get(), 15), QByteArrayLiteral("from the device"));
    }

    // Ends the simulator as a power cut would leave the device and starts it again on the same
    // address and port: it has forgotten the line and forwards nothing until it is started.
    void rebootSimulator(const std::function<void()>& whileDown = {}) {
        simulator.kill();
        QVERIFY(simulator.waitForFinished(5000));
        if (whileDown)
            whileDown();
        simulatorLog.clear();
        simulator.start(QStringLiteral(KELDORA_DEVSIM_PATH),
                        QStringList{QStringLiteral("--address"), QStringLiteral("127.0.0.2"),
                                    QStringLiteral("--port"), QString::number(devicePort),
                                    QStringLiteral("--link"), prefix + QStringLiteral("DEV"),
                                    QStringLiteral("--return-to"), QStringLiteral("127.0.0.1"),
                                    QStringLiteral("--return-port"), QString::number(listenPort)});
        QVERIFY(simulator.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("listening for commands")),
                                 10000);
    }

private slots:
    void init() {
        prefix =
            QStringLiteral("/tmp/keldora-headless-%1-").arg(QCoreApplication::applicationPid());
        simulatorLog.clear();
        events.clear();
    }

    void cleanup() {
        for (QProcess* process : {&keldora, &simulator, &socat}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000))
                    process->kill();
                process->waitForFinished(5000);
            }
        }
        keldora.setStandardInputFile(QString());
    }

    // Configure and Start, bytes both ways, then SIGTERM: the Stop frame and exit status 0.
    void forwardsUntilTerminated() {
        startPair();
        startSimulator();
        const QString logFile = home.filePath(QStringLiteral("traffic.log"));
        startKeldora(
            {QStringLiteral("--rate"), QStringLiteral("57600"), QStringLiteral("--log"), logFile});
        waitUntilForwarding();
        QVERIFY(simulatorLog.contains(QStringLiteral("(Configure 57600 8N1)")));

        const UniqueFd far = openRaw(prefix + QStringLiteral("V1"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd deviceLine = openRaw(prefix + QStringLiteral("DEV"));
        QVERIFY(far && deviceLine);
        const QByteArray forward = pattern(3000, 1);
        const QByteArray back = pattern(3000, 2);
        QVERIFY(writeTo(far.get(), forward));
        QCOMPARE(readFrom(deviceLine.get(), forward.size()), forward);
        QVERIFY(writeTo(deviceLine.get(), back));
        QCOMPARE(readFrom(far.get(), back.size()), back);

        keldora.terminate();
        QVERIFY(keldora.waitForFinished(10000));
        QCOMPARE(keldora.exitStatus(), QProcess::NormalExit);
        QCOMPARE(keldora.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Stop)")), 5000);
        QVERIFY2(readEvents().contains(QStringLiteral("keldora: SIGTERM: stopping")),
                 qPrintable(events));
        QVERIFY2(events.contains(QStringLiteral("stopped")), qPrintable(events));
        // One time format, UTC, in both programs' lines.
        const QRegularExpression stamp(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "));
        for (const QString& line : events.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
        for (const QString& line : simulatorLog.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));

        QFile log(logFile);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = log.readAll().split('\n');
        qsizetype sentLines = 0;
        qsizetype receivedLines = 0;
        for (const QByteArray& line : lines) {
            sentLines += line.contains(" > ");
            receivedLines += line.contains(" < ");
        }
        // 16 bytes a line, whatever the chunks were.
        QVERIFY(sentLines >= 3000 / 16);
        QVERIFY(receivedLines >= 3000 / 16);
    }

    void terminationIsServedWhileInputOutpacesTheDevice_data() {
        QTest::addColumn<QStringList>("device");
        QTest::addRow("a slow device, 20 ms a reply")
            << QStringList{QStringLiteral("--slow"), QStringLiteral("20"), QStringLiteral("--only"),
                           QStringLiteral("data")};
        QTest::addRow("a WiFi-like link, 10 ms one way")
            << QStringList{QStringLiteral("--latency"), QStringLiteral("10")};
        QTest::addRow("every Data connection held open, 3 s an exchange") << QStringList{
            QStringLiteral("--keep-open"), QStringLiteral("--only"), QStringLiteral("data")};
    }
    // Input keeps arriving faster than the device takes it: SIGTERM is still acted on between two
    // exchanges, with Stop sent and status 0, long before the input ends.
    void terminationIsServedWhileInputOutpacesTheDevice() {
        QFETCH(QStringList, device);
        startPair();
        startSimulator(device);
        startKeldora({});
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Start)")), 10000);
        const UniqueFd far = openRaw(prefix + QStringLiteral("V1"));
        QVERIFY(far);
        Outpacer program(far.get(), std::chrono::seconds(40));
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Data, 255 bytes)")),
                                 10000);

        keldora.terminate();
        QVERIFY(keldora.waitForFinished(40000));
        QVERIFY2(!program.gaveUp(), "keldora ended only once the input had stopped");
        program.stop();
        QCOMPARE(keldora.exitStatus(), QProcess::NormalExit);
        QCOMPARE(keldora.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Stop)")), 5000);
    }

    // --stop-on-failure ends the run when the device does not acknowledge a chunk.
    void stopsOnFailure() {
        startPair();
        startSimulator(
            {QStringLiteral("--wrong-reply"), QStringLiteral("--only"), QStringLiteral("data")});
        startKeldora({QStringLiteral("--stop-on-failure")});
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Start)")), 10000);
        const UniqueFd far = openRaw(prefix + QStringLiteral("V1"));
        QVERIFY(far);
        QVERIFY(writeTo(far.get(), QByteArrayLiteral("hello")));
        QVERIFY(keldora.waitForFinished(20000));
        QCOMPARE(keldora.exitStatus(), QProcess::NormalExit);
        QCOMPARE(keldora.exitCode(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Stop)")), 5000);
        QVERIFY2(readEvents().contains(QStringLiteral(
                     "the device at 127.0.0.2 did not acknowledge a chunk (wrong reply): stopping "
                     "(--stop-on-failure)")),
                 qPrintable(events));
    }

    // A device that fails Configure: exit status 1, with a line that says why, and address.
    void deviceFails_data() {
        QTest::addColumn<QStringList>("misbehaviour"); // empty: nothing listens
        QTest::addColumn<QString>("reason");
        QTest::addRow("nothing listens") << QStringList() << QStringLiteral("connection refused");
        QTest::addRow("the device resets")
            << QStringList{QStringLiteral("--reset")}
            << QStringLiteral("the connection failed before a reply: Connection reset by peer");
        QTest::addRow("the device replies wrongly")
            << QStringList{QStringLiteral("--wrong-reply")} << QStringLiteral("wrong reply");
        QTest::addRow("the device is silent")
            << QStringList{QStringLiteral("--silent")} << QStringLiteral("no reply within 3 s");
    }
    void deviceFails() {
        QFETCH(QStringList, misbehaviour);
        QFETCH(QString, reason);
        startPair();
        if (misbehaviour.isEmpty()) {
            devicePort = freeLoopbackPort(); // nothing listens there on 127.0.0.2 either
            listenPort = freeLoopbackPort();
        } else {
            startSimulator(misbehaviour);
        }
        startKeldora({});
        QVERIFY(keldora.waitForFinished(20000));
        QCOMPARE(keldora.exitCode(), 1);
        const QString line = QStringLiteral("connection to the device at 127.0.0.2 (port %1) "
                                            "failed: %2\n")
                                 .arg(devicePort)
                                 .arg(reason);
        QVERIFY2(readEvents().contains(line), qPrintable(events));
    }

    // Keldora's own virtual port against the real simulator: every byte value both ways, 200 KB
    // each, in bursts with the program on the link closing and opening it again between them;
    // the line that the program sets reaches the device as Configure; a setting the device
    // cannot carry is logged once; SIGTERM removes the link.
    void virtualPort() {
        startSimulator();
        const QString link = prefix + QStringLiteral("K");
        startKeldora({QStringLiteral("--virtual-port"), link});
        waitUntilForwarding();
        QVERIFY2(events.contains(QStringLiteral("virtual port %1 at 115200 8N1").arg(link)),
                 qPrintable(events));
        QVERIFY(QFile::symLinkTarget(link).startsWith(QStringLiteral("/dev/pts/")));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd deviceLine = openRaw(prefix + QStringLiteral("DEV"));
        QVERIFY(deviceLine);

        constexpr int kBursts = 4;
        constexpr int kEachWay = 200 * 1024;
        QByteArray toDevice;
        QByteArray fromDevice;
        for (int burst = 0; burst < kBursts; ++burst) {
            const UniqueFd program = openRaw(link);
            QVERIFY(program);
            QByteArray out;
            QByteArray back;
            for (int i = 0; i < kEachWay / kBursts; ++i) {
                out.append(static_cast<char>((i + burst) & 0xFF));
                back.append(static_cast<char>((255 - i - burst) & 0xFF));
            }
            toDevice += pump(program.get(), out, deviceLine.get(), 120000);
            fromDevice += pump(deviceLine.get(), back, program.get(), 120000);
            QCOMPARE(toDevice.size(), qsizetype{(burst + 1) * (kEachWay / kBursts)});
            QCOMPARE(fromDevice.size(), qsizetype{(burst + 1) * (kEachWay / kBursts)});
        }
        QByteArray expectedOut;
        QByteArray expectedBack;
        for (int burst = 0; burst < kBursts; ++burst)
            for (int i = 0; i < kEachWay / kBursts; ++i) {
                expectedOut.append(static_cast<char>((i + burst) & 0xFF));
                expectedBack.append(static_cast<char>((255 - i - burst) & 0xFF));
            }
        QVERIFY(toDevice == expectedOut);
        QVERIFY(fromDevice == expectedBack);
        QVERIFY2(!readEvents().contains(QStringLiteral("failed")), qPrintable(events));

        // 9600 7E1, as a program sets it: a pseudo-terminal keeps the rate and never the data
        // bits or the parity, so the device gets 9600 with the line's 8N1.
        const UniqueFd program = openRaw(link);
        QVERIFY(setFarLine(program.get(), 9600, CS7 | PARENB, CSIZE));
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral(
                                     "frame 01 00 00 25 80 08 01 00 (Configure 9600 8N1)")),
                                 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            readEvents().contains(
                QStringLiteral("the program on %1 set the line: the device now runs at "
                               "9600 8N1")
                    .arg(link)),
            10000);
        const qsizetype configures = simulatorLog.count(QStringLiteral("(Configure "));
        for (int i = 0; i < 2; ++i)
            QVERIFY(setFarLine(program.get(), 9600, PARENB | CMSPAR, CSIZE));
        const QString refusal =
            QStringLiteral("%1: the program on it asked for mark or space parity, which the "
                           "device has no setting for; the line stays 9600 8N1")
                .arg(link);
        QTRY_VERIFY_WITH_TIMEOUT(readEvents().contains(refusal), 10000);
        QVERIFY(writeTo(program.get(), QByteArrayLiteral("after")));
        QCOMPARE(readFrom(deviceLine.get(), 5), QByteArrayLiteral("after"));
        QCOMPARE(readEvents().count(refusal), qsizetype{1});
        QCOMPARE(readSimulator().count(QStringLiteral("(Configure ")), configures);

        stopWith(SIGTERM);
        QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
    }

    // picocom, a terminal program that nobody here wrote, on the virtual port: the rate it sets
    // reaches the device, bytes go both ways, and when it ends it puts the line back as it found
    // it, which the device follows too.
    void virtualPortWithPicocom() {
        const QString picocomPath = QStandardPaths::findExecutable(QStringLiteral("picocom"));
        QVERIFY2(!picocomPath.isEmpty(), "picocom is needed: scripts/deps.sh test installs it");
        startSimulator();
        const QString link = prefix + QStringLiteral("K");
        startKeldora({QStringLiteral("--virtual-port"), link});
        waitUntilForwarding();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd deviceLine = openRaw(prefix + QStringLiteral("DEV"));
        QVERIFY(deviceLine);

        QProcess picocom;
        picocom.start(picocomPath, {QStringLiteral("--quiet"), QStringLiteral("-b"),
                                    QStringLiteral("57600"), link});
        QVERIFY(picocom.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Configure 57600 8N1)")),
                                 10000);
        picocom.write("typed in picocom");
        QCOMPARE(readFrom(deviceLine.get(), 16), QByteArrayLiteral("typed in picocom"));
        QVERIFY(writeTo(deviceLine.get(), QByteArrayLiteral("from the far device")));
        QByteArray shown;
        QTRY_VERIFY_WITH_TIMEOUT(
            (shown += picocom.readAllStandardOutput()).contains("from the far device"), 10000);
        picocom.closeWriteChannel(); // picocom ends at the end of its input
        QVERIFY(picocom.waitForFinished(10000));
        QTRY_COMPARE_WITH_TIMEOUT(readSimulator().count(QStringLiteral("(Configure 115200 8N1)")),
                                  qsizetype{2}, 10000);
        QVERIFY2(!readEvents().contains(QStringLiteral("asked for")), qPrintable(events));
        stopWith(SIGTERM);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    // A link that cannot be made ends the start with status 1 and a line that names it, before
    // anything reaches the device; what stands there stays.
    void virtualPortRefused() {
        startSimulator();
        const QString link = prefix + QStringLiteral("K");
        QFile::remove(link);
        QVERIFY(QDir().mkdir(link));
        startKeldora({QStringLiteral("--virtual-port"), link});
        QVERIFY(keldora.waitForFinished(20000));
        QCOMPARE(keldora.exitCode(), 1);
        QVERIFY2(readEvents().contains(QStringLiteral("could not make the virtual port: %1: a "
                                                      "folder is there")
                                           .arg(link)),
                 qPrintable(events));
        QVERIFY(!readSimulator().contains(QStringLiteral("frame")));
        QVERIFY(QFileInfo(link).isDir());
        QVERIFY(QDir().rmdir(link));
    }

    // The link of a Keldora that runs stays: a second one at that link is refused, with the link
    // and the first one's process named. Once the first is killed, its link is left behind and
    // the next Connect replaces it, also when the system has given the number of its
    // pseudo-terminal to another program meanwhile.
    void virtualPortLeftBehind() {
        startSimulator();
        const QString link = prefix + QStringLiteral("K");
        startKeldora({QStringLiteral("--virtual-port"), link});
        waitUntilForwarding();
        const QString pty = QFile::symLinkTarget(link);
        QVERIFY(pty.startsWith(QStringLiteral("/dev/pts/")));

        QProcess second;
        startKeldoraAs(second, {QStringLiteral("--virtual-port"), link});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 1);
        const QString refusal = QString::fromLocal8Bit(second.readAllStandardError());
        QVERIFY2(refusal.contains(QStringLiteral("could not make the virtual port: %1: a link to "
                                                 "%2 is there, the virtual port of the Keldora "
                                                 "that runs as process %3;")
                                      .arg(link, pty)
                                      .arg(keldora.processId())),
                 qPrintable(refusal));
        QCOMPARE(QFile::symLinkTarget(link), pty);

        QCOMPARE(::kill(static_cast<pid_t>(keldora.processId()), SIGKILL), 0);
        QVERIFY(keldora.waitForFinished(10000));
        QCOMPARE(QFile::symLinkTarget(link), pty);
        // The system gives the lowest free number: the test takes pseudo-terminals until it
        // holds the one the link names, unless another program got it first.
        std::vector<std::unique_ptr<PtyPair>> held;
        while (held.size() < 64 && (held.empty() || held.back()->slaveName() != pty))
            held.push_back(std::make_unique<PtyPair>());
        const bool reused = held.back()->slaveName() == pty;
        if (!reused)
            qInfo("%s went to another program meanwhile", qPrintable(pty));

        events.clear();
        startKeldora({QStringLiteral("--virtual-port"), link});
        QTRY_VERIFY_WITH_TIMEOUT(readEvents().contains(QStringLiteral("listening on 127.0.0.1")),
                                 10000);
        const QString replaced = QFile::symLinkTarget(link);
        QVERIFY2(replaced.startsWith(QStringLiteral("/dev/pts/")) && (!reused || replaced != pty),
                 qPrintable(replaced));
        stopWith(SIGTERM);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    // A leftover link whose number the system has given to the terminal that Keldora itself
    // runs in: Keldora has that terminal open, but holds no master side of it, so the link is
    // replaced.
    void virtualPortLeftoverToKeldorasTerminal() {
        startSimulator();
        const QString link = prefix + QStringLiteral("K");
        const PtyPair terminal;
        QFile::remove(link);
        QVERIFY(QFile::link(terminal.slaveName(), link));
        keldora.setStandardInputFile(terminal.slaveName());
        startKeldora({QStringLiteral("--virtual-port"), link});
        waitUntilForwarding();
        const QString replaced = QFile::symLinkTarget(link);
        QVERIFY2(replaced.startsWith(QStringLiteral("/dev/pts/")) &&
                     replaced != terminal.slaveName(),
                 qPrintable(replaced));
        stopWith(SIGTERM);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    // SIGHUP (the terminal or ssh session that started the run went away) stops it as SIGINT
    // and SIGTERM do: Stop sent to the device, exit status 0, the signal named.
    void stopSignals_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("name");
        QTest::addRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
        QTest::addRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
        QTest::addRow("SIGHUP") << int(SIGHUP) << QStringLiteral("SIGHUP");
    }
    void stopSignals() {
        QFETCH(int, signalNumber);
        QFETCH(QString, name);
        startPair();
        startSimulator();
        startKeldora({});
        waitUntilForwarding();
        stopWith(signalNumber);
        QVERIFY2(readEvents().contains(QStringLiteral("keldora: %1: stopping\n").arg(name)),
                 qPrintable(events));
    }

    // Nobody reads the events any more (a log pipe, a terminal multiplexer that ended): the
    // lines are dropped, forwarding goes on and a signal still stops the run with Stop sent.
    void eventsNobodyReads() {
        startPair();
        startSimulator();
        startKeldora({});
        waitUntilForwarding();
        keldora.closeReadChannel(QProcess::StandardError);
        // A stranger's return connection makes an event line, which now has nowhere to go.
        PeerConnection stranger =
            PeerConnection::open("127.0.0.1", "127.0.0.1", static_cast<std::uint16_t>(listenPort));
        QVERIFY(stranger.isOpen());
        QVERIFY(stranger.waitForPeerClose(std::chrono::seconds(10)));
        forwardsBothWays();
        QCOMPARE(keldora.state(), QProcess::Running);
        stopWith(SIGTERM);
    }

    // Started without standard error at all (2>&-): nothing that the run opens takes its place,
    // so no event line lands in the traffic log or on the port.
    void startedWithoutStandardError() {
        startPair();
        startSimulator();
        const QString logFile = home.filePath(QStringLiteral("limited.log"));
        startKeldora({QStringLiteral("--log"), logFile}, [] { ::close(STDERR_FILENO); });
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Start)")), 10000);
        forwardsBothWays();
        stopWith(SIGTERM);
        QFile log(logFile);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY2(!text.contains("keldora:"), text.constData());
        QVERIFY(text.contains(" > ") && text.contains(" < "));
    }

    // A traffic log that is not a regular file ends the start before anything reaches the
    // device, naming the file; a FIFO that nobody reads does not hold the start up.
    void logTargetRefused_data() {
        QTest::addColumn<OddTarget>("odd");
        QTest::addColumn<QString>("reason");
        QTest::addRow("FIFO") << OddTarget::Fifo << QStringLiteral("a FIFO, not a regular file");
        QTest::addRow("a full device")
            << OddTarget::FullDevice << QStringLiteral("a device, not a regular file");
        QTest::addRow("folder") << OddTarget::Folder
                                << QStringLiteral("a folder, not a regular file");
        QTest::addRow("another user's link")
            << OddTarget::OthersLinkToOwnFile
            << QStringLiteral("another user's link, which is not followed");
    }
    void logTargetRefused() {
        QFETCH(OddTarget, odd);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("outside")));
        const QString logFile = dir.filePath(QStringLiteral("traffic.log"));
        if (!placeOddTarget(odd, logFile, dir.filePath(QStringLiteral("outside"))))
            QSKIP("only root can make devices and other users' links");
        startPair();
        startSimulator();
        startKeldora({QStringLiteral("--log"), logFile});
        QVERIFY(keldora.waitForFinished(20000));
        QCOMPARE(keldora.exitCode(), 1);
        QVERIFY2(readEvents().contains(
                     QStringLiteral("cannot write the traffic log %1: %2\n").arg(logFile, reason)),
                 qPrintable(events));
        QVERIFY2(!readSimulator().contains(QStringLiteral("(Configure")), qPrintable(simulatorLog));
    }

    // --log - writes the traffic to standard output.
    void logToStandardOutput() {
        startPair();
        startSimulator();
        startKeldora({QStringLiteral("--log"), QStringLiteral("-")});
        waitUntilForwarding();
        forwardsBothWays();
        stopWith(SIGTERM);
        const QByteArray text = keldora.readAllStandardOutput();
        QVERIFY2(text.contains(" > 74 6F 20 74 68 65 20 64 65 76 69 63 65 ") &&
                     text.contains(" < 66 72 6F 6D 20 74 68 65 20 64 65 76 69 63 65 "),
                 text.constData());
    }

    // A log that can no longer be written (here the program's file size limit, as on a full
    // disk) is told once; forwarding goes on.
    void logWriteFails() {
        startPair();
        startSimulator();
        const QString logFile = home.filePath(QStringLiteral("limited.log"));
        startKeldora({QStringLiteral("--log"), logFile}, [] {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 1024;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        waitUntilForwarding();
        const UniqueFd far = openRaw(prefix + QStringLiteral("V1"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd deviceLine = openRaw(prefix + QStringLiteral("DEV"));
        for (int round = 0; round < 3; ++round) {
            const QByteArray bytes = pattern(2000, round);
            QVERIFY(writeTo(deviceLine.get(), bytes));
            QCOMPARE(readFrom(far.get(), bytes.size()), bytes);
        }
        stopWith(SIGTERM);
        const QString told = QStringLiteral("cannot write the traffic log %1: File too large; no "
                                            "more traffic is logged, forwarding goes on")
                                 .arg(logFile);
        QCOMPARE(readEvents().count(told), 1);
        QVERIFY(sizeOf(logFile) <= 1024);
    }

    // With more traffic than the bound holds several times over, the log and FILE.1 stay at
    // 64 MiB at most, whatever sits at FILE.1, and a log reached through a link rotates at its
    // end.
    void logKeepsItsBound_data() {
        QTest::addColumn<int>("setup"); // 0: plain, 1: FILE.1 a folder, 2: FILE a link
        QTest::addRow("FILE.1 replaced") << 0;
        QTest::addRow("FILE.1 a folder with a file in it") << 1;
        QTest::addRow("FILE a link to a file elsewhere") << 2;
    }
    void logKeepsItsBound() {
        QFETCH(int, setup);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("outside")));
        const QString logFile = dir.filePath(QStringLiteral("traffic.log"));
        const QString written = setup == 2 ? dir.filePath(QStringLiteral("outside/mine")) : logFile;
        if (setup == 1)
            QVERIFY(placeOddTarget(OddTarget::Folder, logFile + QStringLiteral(".1"),
                                   dir.filePath(QStringLiteral("outside"))));
        if (setup == 2)
            QVERIFY(placeOddTarget(OddTarget::LinkToOwnFile, logFile,
                                   dir.filePath(QStringLiteral("outside"))));
        const QStringList olderBefore = folderState(logFile + QStringLiteral(".1"));
        startPair();
        startSimulator();
        startKeldora({QStringLiteral("--log"), logFile});
        waitUntilForwarding();
        const UniqueFd far = openRaw(prefix + QStringLiteral("V1"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd deviceLine = openRaw(prefix + QStringLiteral("DEV"));
        QVERIFY(far && deviceLine);
        // More than 64 MiB of traffic, at 94 bytes of log a line of 16: 382 MiB of log.
        const QByteArray bytes = pattern(65 * 1024 * 1024, 7);
        const QByteArray received = pump(deviceLine.get(), bytes, far.get());
        QCOMPARE(received.size(), bytes.size());
        QVERIFY(received == bytes);
        stopWith(SIGTERM);

        QVERIFY(sizeOf(written) <= kLogLimit);
        QVERIFY(sizeOf(written) > 0);
        QVERIFY(lastLineOf(written).contains(" < "));
        if (setup == 1) {
            QCOMPARE(folderState(logFile + QStringLiteral(".1")), olderBefore);
            QVERIFY2(readEvents().contains(QStringLiteral("the traffic log %1 was emptied at its "
                                                          "limit: %1.1 cannot be replaced")
                                               .arg(logFile)),
                     qPrintable(events));
            return;
        }
        QVERIFY(sizeOf(written + QStringLiteral(".1")) <= kLogLimit);
        QVERIFY(sizeOf(written + QStringLiteral(".1")) > kLogLimit - 1024);
        QVERIFY(!readEvents().contains(QStringLiteral("emptied")));
        if (setup == 2) {
            QVERIFY(QFileInfo(logFile).isSymLink());
            QVERIFY(!QFileInfo::exists(logFile + QStringLiteral(".1")));
        }
    }

    // --help prints and ends without a display.
    void helpWithoutDisplay() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        keldora.setProcessEnvironment(environment);
        keldora.start(QStringLiteral(KELDORA_PATH), {QStringLiteral("--help")});
        QVERIFY(keldora.waitForFinished(10000));
        QCOMPARE(keldora.exitCode(), 0);
        QVERIFY(keldora.readAllStandardOutput().contains("--headless"));
        keldora.start(QStringLiteral(KELDORA_PATH), {QStringLiteral("--help-all")});
        QVERIFY(keldora.waitForFinished(10000));
        QCOMPARE(keldora.exitCode(), 0);
        QVERIFY(keldora.readAllStandardOutput().contains("-platform <name>"));
        keldora.start(QStringLiteral(KELDORA_PATH),
                      {QStringLiteral("--stop-bits"), QStringLiteral("9")});
        QVERIFY(keldora.waitForFinished(10000));
        QCOMPARE(keldora.exitCode(), 2);
    }

    // A device that reboots, during traffic or while the line is quiet, is noticed, probed
    // until it is back, and configured and started again without anyone acting; every byte
    // read from the port is acknowledged or counted as dropped.
    void rebootedDeviceIsSetUpAgain_data() {
        QTest::addColumn<bool>("traffic");
        QTest::addRow("while the line is quiet") << false;
        QTest::addRow("while the port brings bytes") << true;
    }
    void rebootedDeviceIsSetUpAgain() {
        QFETCH(bool, traffic);
        startPair();
        startSimulator();
        startKeldora({QStringLiteral("--rate"), QStringLiteral("9600"),
                      QStringLiteral("--probe-interval"), QStringLiteral("1")});
        waitUntilForwarding();
        const UniqueFd far = openRaw(prefix + QStringLiteral("V1"));
        QVERIFY(far);
        const QByteArray whileDown = traffic ? pattern(700, 5) : QByteArray();
        rebootSimulator([&] {
            QTRY_VERIFY_WITH_TIMEOUT(
                readEvents().contains(QStringLiteral("the device at 127.0.0.2 does not answer (")),
                20000);
            QVERIFY(writeTo(far.get(), whileDown));
        });
        const QRegularExpression back(
            QStringLiteral("device at 127\\.0\\.0\\.2 back after \\d+\\.\\d s: line 9600 8N1 "
                           "set, forwarding started"));
        QTRY_VERIFY_WITH_TIMEOUT(back.match(readEvents()).hasMatch(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Start)")), 10000);
        QVERIFY2(simulatorLog.contains(QStringLiteral("(Configure 9600 8N1)")),
                 qPrintable(simulatorLog));

        // What reached the device's line: the bytes that were not dropped, then a marker.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd deviceLine = openRaw(prefix + QStringLiteral("DEV"));
        QVERIFY(deviceLine);
        const QByteArray marker = QByteArrayLiteral("to the device");
        QVERIFY(writeTo(far.get(), marker));
        QByteArray arrived;
        QTRY_VERIFY_WITH_TIMEOUT(
            (arrived += readFrom(deviceLine.get(), 1, 50), arrived.endsWith(marker)), 10000);
        arrived.chop(marker.size());
        QVERIFY(whileDown.endsWith(arrived)); // the oldest go first
        QVERIFY(writeTo(deviceLine.get(), QByteArrayLiteral("from the device")));
        QCOMPARE(readFrom(far.get(), 15), QByteArrayLiteral("from the device"));

        stopWith(SIGTERM);
        const QRegularExpression totals(
            QStringLiteral("totals: from the port (\\d+) bytes read, (\\d+) acknowledged, (\\d+) "
                           "dropped in (\\d+) pieces; from the device (\\d+) bytes returned, "
                           "(\\d+) written to the port, (\\d+) not written"));
        const QRegularExpressionMatch counted = totals.match(readEvents());
        QVERIFY2(counted.hasMatch(), qPrintable(events));
        const auto number = [&](int i) { return counted.captured(i).toLongLong(); };
        QCOMPARE(number(1), whileDown.size() + marker.size());
        QCOMPARE(number(2), arrived.size() + marker.size());
        QCOMPARE(number(3), whileDown.size() - arrived.size());
        QCOMPARE(number(6), 15);
    }

    // A run that cannot listen for the device's bytes ends before it configures the device.
    void cannotListenEndsTheStart() {
        startPair();
        startSimulator();
        const HeldLoopbackPort taken;
        QVERIFY(taken.port != 0);
        listenPort = taken.port;
        startKeldora({});
        QVERIFY(keldora.waitForFinished(10000));
        QCOMPARE(keldora.exitCode(), 1);
        QVERIFY2(readEvents().contains(
                     QStringLiteral("cannot listen on 127.0.0.1 port %1 for the device's bytes: ")
                         .arg(listenPort)),
                 qPrintable(events));
        QVERIFY2(!readSimulator().contains(QStringLiteral("(Configure")), qPrintable(simulatorLog));
    }

    // Each dropped chunk says its size and the total; a steady failure makes one line a minute
    // with a count, not a line a chunk.
    void droppedChunksAreCounted() {
        startPair();
        startSimulator(
            {QStringLiteral("--wrong-reply"), QStringLiteral("--only"), QStringLiteral("data")});
        startKeldora({});
        waitUntilForwarding();
        const UniqueFd far = openRaw(prefix + QStringLiteral("V1"));
        QVERIFY(far);
        for (int i = 1; i <= 5; ++i) {
            QVERIFY(writeTo(far.get(), QByteArrayLiteral("hello")));
            QTRY_VERIFY_WITH_TIMEOUT(readSimulator().count(QStringLiteral("(Data")) >= i, 10000);
        }
        stopWith(SIGTERM);
        readEvents();
        QVERIFY2(
            events.contains(QStringLiteral(
                "the device at 127.0.0.2 did not acknowledge a chunk of 5 bytes (wrong reply): "
                "chunk dropped, 5 bytes dropped since Connect, forwarding goes on\n")),
            qPrintable(events));
        QVERIFY2(events.contains(QStringLiteral(
                     "chunk of 5 bytes (wrong reply): chunk dropped, 25 bytes dropped since "
                     "Connect, forwarding goes on (4 times in the last minute)")),
                 qPrintable(events));
        QCOMPARE(events.count(QStringLiteral("did not acknowledge a chunk")), 2);
        QVERIFY2(events.contains(QStringLiteral("25 dropped in 5 pieces")), qPrintable(events));
    }
};

QTEST_GUILESS_MAIN(tst_Headless)
#include "tst_headless.moc"
