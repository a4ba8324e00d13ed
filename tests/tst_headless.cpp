#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "tests/support/LocalEnds.h"

using namespace keldora;
using namespace keldora::test;

namespace {

bool writeTo(int fd, const QByteArray& bytes) {
    qsizetype written = 0;
    QDeadlineTimer deadline(10000);
    while (written < bytes.size() && !deadline.hasExpired()) {
        const ssize_t put = ::write(fd, bytes.constData() + written, bytes.size() - written);
        if (put > 0)
            written += put;
        else
            QTest::qWait(1);
    }
    return written == bytes.size();
}

QByteArray pattern(int size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 13 + seed) & 0xFF);
    return bytes;
}

// A program at the port's far end that writes faster than the device takes the bytes, until it
// is stopped or `limit` has passed; gaveUp() tells the second.
class Outpacer {
public:
    Outpacer(int fd, std::chrono::milliseconds limit)
        : thread_([this, fd,
                   deadline = std::chrono::steady_clock::now() + limit](std::stop_token stop) {
              const QByteArray piece = pattern(4096, 7);
              while (!stop.stop_requested()) {
                  if (std::chrono::steady_clock::now() >= deadline) {
                      gaveUp_ = true;
                      return;
                  }
                  if (::write(fd, piece.constData(), static_cast<std::size_t>(piece.size())) < 0) {
                      pollfd writable{fd, POLLOUT, 0};
                      ::poll(&writable, 1, 50);
                  }
              }
          }) {}
    ~Outpacer() { stop(); }
    void stop() {
        thread_.request_stop();
        if (thread_.joinable())
            thread_.join();
    }
    bool gaveUp() const { return gaveUp_; }

private:
    std::atomic<bool> gaveUp_{false};
    std::jthread thread_;
};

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

    void startKeldora(const QStringList& extra) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        keldora.setProcessEnvironment(environment);
        keldora.start(QStringLiteral(KELDORA_PATH),
                      QStringList{QStringLiteral("--headless"), QStringLiteral("--port"),
                                  prefix + QStringLiteral("V0"), QStringLiteral("--device"),
                                  QStringLiteral("127.0.0.2"), QStringLiteral("--device-port"),
                                  QString::number(devicePort), QStringLiteral("--listen-port"),
                                  QString::number(listenPort), QStringLiteral("--listen-address"),
                                  QStringLiteral("127.0.0.1")} +
                          extra);
        QVERIFY(keldora.waitForStarted());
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
    }

    // Configure and Start, bytes both ways, then SIGTERM: the Stop frame and exit status 0.
    void forwardsUntilTerminated() {
        startPair();
        startSimulator();
        const QString logFile = home.filePath(QStringLiteral("traffic.log"));
        startKeldora(
            {QStringLiteral("--rate"), QStringLiteral("57600"), QStringLiteral("--log"), logFile});
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Start)")), 10000);
        QVERIFY(simulatorLog.contains(QStringLiteral("(Configure 57600 8N1)")));
        QTRY_VERIFY_WITH_TIMEOUT(readEvents().contains(QStringLiteral("listening on 127.0.0.1")),
                                 10000);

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
        QVERIFY2(readEvents().contains(QStringLiteral("stopped")), qPrintable(events));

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
    }

    // A device that is not there: exit status 1, with a line that says so.
    void deviceAbsent() {
        startPair();
        devicePort = freeLoopbackPort(); // nothing listens there on 127.0.0.2 either
        listenPort = freeLoopbackPort();
        startKeldora({});
        QVERIFY(keldora.waitForFinished(20000));
        QCOMPARE(keldora.exitCode(), 1);
        QVERIFY2(
            readEvents().contains(QStringLiteral("connection to the device at 127.0.0.2 failed")),
            qPrintable(events));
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
        keldora.start(QStringLiteral(KELDORA_PATH),
                      {QStringLiteral("--stop-bits"), QStringLiteral("9")});
        QVERIFY(keldora.waitForFinished(10000));
        QCOMPARE(keldora.exitCode(), 2);
    }
};

QTEST_GUILESS_MAIN(tst_Headless)
#include "tst_headless.moc"
