// The whole bridge as a user runs it: the simulator as a separate process, a socat pair of
// virtual ports, and the real window driven through its controls.
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "app/MainU.h"
#include "platform/UniqueFd.h"
#include "tests/support/LocalEnds.h"
#include "tests/support/LoopbackGuard.h"
#include "tests/support/RecordingPrompts.h"
#include "tests/support/TestBytes.h"
#include "views/TrafficFormat.h"
#include "views/TrafficView.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

constexpr int kBytesEachWay = 1 << 20;
constexpr int kTransferTimeoutMs = 240000;

QString hexOf(const QByteArray& bytes) {
    return formatTraffic({reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                          static_cast<std::size_t>(bytes.size())})
        .hex;
}

// Writes `bytes` to one port while reading `expected` bytes from another, until done or
// stopped; runs on a thread of its own.
struct Pump {
    int writeFd = -1;
    QByteArray toWrite;
    int readFd = -1;
    qsizetype toRead = 0;
    QByteArray received;
    std::atomic<bool> done{false};
    std::atomic<bool>* stop = nullptr;

    void run() {
        qsizetype written = 0;
        std::array<char, 4096> buffer{};
        while (!*stop && (written < toWrite.size() || received.size() < toRead)) {
            pollfd fds[2] = {{readFd, POLLIN, 0},
                             {writeFd, written < toWrite.size() ? short(POLLOUT) : short(0), 0}};
            if (::poll(fds, 2, 100) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const ssize_t got = ::read(readFd, buffer.data(), buffer.size());
                if (got > 0)
                    received.append(buffer.data(), got);
            }
            if (fds[1].revents & POLLOUT) {
                const ssize_t put = ::write(writeFd, toWrite.constData() + written,
                                            std::min<qsizetype>(toWrite.size() - written, 1024));
                if (put > 0)
                    written += put;
            }
        }
        done = true;
    }
};

} // namespace

class tst_EndToEnd : public QObject {
    Q_OBJECT

    QString prefix;
    QProcess socat;
    QProcess simulator;

private slots:
    void init() {
        prefix = QStringLiteral("/tmp/keldora-e2e-%1-").arg(QCoreApplication::applicationPid());
    }

    void cleanup() {
        for (QProcess* process : {&simulator, &socat}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000))
                    process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    void megabyteEachWay() {
        const QString socatPath = QStandardPaths::findExecutable(QStringLiteral("socat"));
        QVERIFY2(!socatPath.isEmpty(), "socat is needed: scripts/deps.sh test installs it");
        const QString local = prefix + QStringLiteral("V0");
        const QString far = prefix + QStringLiteral("V1");
        const QString deviceLine = prefix + QStringLiteral("DEV");

        socat.start(socatPath, {QStringLiteral("-d"), QStringLiteral("-d"),
                                QStringLiteral("pty,raw,echo=0,link=") + local,
                                QStringLiteral("pty,raw,echo=0,link=") + far});
        QVERIFY(socat.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(local) && QFileInfo::exists(far), 10000);

        const std::uint16_t listenerPort = freeLoopbackPort();
        QVERIFY(listenerPort != 0);
        simulator.setProcessChannelMode(QProcess::SeparateChannels);
        simulator.start(QStringLiteral(KELDORA_DEVSIM_PATH),
                        {QStringLiteral("--address"), QStringLiteral("127.0.0.2"),
                         QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--link"),
                         deviceLine, QStringLiteral("--return-to"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("--return-port"), QString::number(listenerPort),
                         QStringLiteral("--quiet")});
        QVERIFY(simulator.waitForStarted());
        const QRegularExpression listening(
            QStringLiteral("listening for commands on 127\\.0\\.0\\.2:(\\d+)"));
        QString startup;
        QRegularExpressionMatch match;
        QTRY_VERIFY_WITH_TIMEOUT((startup += QString::fromUtf8(simulator.readAllStandardOutput()),
                                  (match = listening.match(startup)).hasMatch()),
                                 10000);
        const auto devicePort = static_cast<std::uint16_t>(match.captured(1).toUInt());

        auto prompts = std::make_shared<test::RecordingPrompts>();
        MainSeams seams;
        seams.prompts = prompts;
        seams.hostNameAddress = [] { return Ipv4Address::fromText("127.0.0.1"); };
        seams.listenerPort = listenerPort;
        seams.devicePort = devicePort;
        QTemporaryDir settingsDir;
        seams.settingsFile = settingsDir.filePath(QStringLiteral("Keldora.conf"));
        TMainFrm frm(seams);
        keepDeviceOnLoopback(frm);
        frm.show();

        // Choose the port from the real list, as the user does.
        auto* ports = frm.findChild<QComboBox*>(QStringLiteral("ComCmb"));
        ports->showPopup();
        ports->hidePopup();
        const int entry = ports->findText(local);
        QVERIFY2(entry > 0, qPrintable(local + QStringLiteral(" is not in the port list")));
        ports->setCurrentIndex(entry);
        frm.findChild<QLineEdit*>(QStringLiteral("IpEdt"))->setText(QStringLiteral("127.0.0.2"));
        frm.findChild<QPushButton*>(QStringLiteral("ConBtn"))->click();
        QVERIFY2(frm.isWorking(), qPrintable(prompts->texts().join(u'|')));

        const UniqueFd farFd = openRaw(far);
        const UniqueFd deviceFd = openRaw(deviceLine);
        QVERIFY(farFd && deviceFd);

        const QByteArray forward = randomBytes(kBytesEachWay, 11);
        const QByteArray back = randomBytes(kBytesEachWay, 12);
        std::atomic<bool> stop{false};
        Pump toDevice;
        toDevice.writeFd = farFd.get();
        toDevice.toWrite = forward;
        toDevice.readFd = deviceFd.get();
        toDevice.toRead = kBytesEachWay;
        toDevice.stop = &stop;
        Pump fromDevice;
        fromDevice.writeFd = deviceFd.get();
        fromDevice.toWrite = back;
        fromDevice.readFd = farFd.get();
        fromDevice.toRead = kBytesEachWay;
        fromDevice.stop = &stop;
        std::jthread forwardThread([&] { toDevice.run(); });
        std::jthread backThread([&] { fromDevice.run(); });

        QTRY_VERIFY_WITH_TIMEOUT(toDevice.done && fromDevice.done, kTransferTimeoutMs);
        stop = true;
        forwardThread.join();
        backThread.join();

        QCOMPARE(toDevice.received.size(), forward.size());
        QVERIFY(toDevice.received == forward);
        QCOMPARE(fromDevice.received.size(), back.size());
        QVERIFY(fromDevice.received == back);
        QTRY_COMPARE_WITH_TIMEOUT(
            frm.findChild<TrafficView*>(QStringLiteral("RecHMem"))->text().size(), back.size() * 3,
            30000);
        QVERIFY(frm.findChild<TrafficView*>(QStringLiteral("SendHMem"))->text() == hexOf(forward));
        QVERIFY(frm.findChild<TrafficView*>(QStringLiteral("RecHMem"))->text() == hexOf(back));
        QVERIFY(prompts->boxes.isEmpty());

        frm.findChild<QPushButton*>(QStringLiteral("ConBtn"))->click();
        QVERIFY(!frm.isWorking());

        simulator.terminate();
        QVERIFY(simulator.waitForFinished(10000));
        QCOMPARE(simulator.exitStatus(), QProcess::NormalExit);
        QCOMPARE(simulator.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(deviceLine));
    }
};

QTEST_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
