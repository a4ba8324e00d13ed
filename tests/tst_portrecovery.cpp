#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <chrono>

#include <poll.h>
#include <unistd.h>

#include "tests/support/LocalEnds.h"
#include "tests/support/OddTargets.h"
#include "tests/support/SessionFixture.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

QByteArray pattern(int size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 11 + seed) & 0xFF);
    return bytes;
}

std::vector<std::uint8_t> bytesOf(const QByteArray& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The payloads of the Data frames the device received from `first` on, joined.
QByteArray forwarded(const SessionFixture& f, std::size_t first = 0) {
    QByteArray bytes;
    const auto frames = f.dataFrames();
    for (std::size_t i = first; i < frames.size(); ++i)
        bytes.append(reinterpret_cast<const char*>(frames[i].data()) + 2,
                     qsizetype(frames[i].size()) - 2);
    return bytes;
}

} // namespace

// A pair of virtual ports that goes away while connected and is made again with the same names.
class tst_PortRecovery : public QObject {
    Q_OBJECT

    QString local;
    QString far;
    QProcess socat;

    void startPair() {
        const QString socatPath = QStandardPaths::findExecutable(QStringLiteral("socat"));
        QVERIFY2(!socatPath.isEmpty(), "socat is needed: scripts/deps.sh test installs it");
        socat.start(socatPath, {QStringLiteral("pty,raw,echo=0,link=") + local,
                                QStringLiteral("pty,raw,echo=0,link=") + far});
        QVERIFY(socat.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(local).exists() && QFileInfo(far).exists(), 10000);
    }

    // As an adapter pulled out: the pair ends at once, its links left behind.
    void killPair() {
        socat.kill();
        socat.waitForFinished(5000);
    }

private slots:
    void init() {
        const QString prefix =
            QStringLiteral("/tmp/keldora-recovery-%1-").arg(QCoreApplication::applicationPid());
        local = prefix + QStringLiteral("V0");
        far = prefix + QStringLiteral("V1");
    }

    void cleanup() {
        if (socat.state() != QProcess::NotRunning)
            killPair();
        QFile::remove(local);
        QFile::remove(far);
    }

    // Forwarding resumes both ways, byte-exact and without duplicates, once the pair is back.
    void pairMadeAgain() {
        startPair();
        SessionFixture f;
        QSignalSpy back(f.session.get(), &BridgeSession::portBack);
        QVERIFY(f.connect(QFile::encodeName(local).toStdString()));
        PeerConnection device = f.device.connectBack("127.0.0.1", f.session->state().listenPort);
        QVERIFY(device.isOpen());

        {
            const UniqueFd farEnd = openRaw(far);
            QVERIFY(farEnd);
            const QByteArray before = pattern(1000, 1);
            QCOMPARE(::write(farEnd.get(), before.constData(), before.size()), before.size());
            QTRY_COMPARE_WITH_TIMEOUT(f.sent, before, 20000);
            QVERIFY(device.send(bytesOf(pattern(300, 2))));
            QCOMPARE(readFrom(farEnd.get(), 300), pattern(300, 2));
            killPair();
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.failures.size(), 1, 20000);
        QCOMPARE(f.failures.front(), SessionFailure::Port);
        QVERIFY2(f.failureTexts.front().startsWith(local + QStringLiteral(": ")),
                 qPrintable(f.failureTexts.front()));
        QVERIFY(f.session->isWorking());

        // While the port is away, returned bytes are told and written nowhere.
        const QByteArray whileAway = pattern(50, 3);
        PeerConnection device2 = f.device.connectBack("127.0.0.1", f.session->state().listenPort);
        QVERIFY(device2.send(bytesOf(whileAway)));
        QTRY_VERIFY_WITH_TIMEOUT(f.received().endsWith(whileAway), 20000);

        const std::size_t framesBefore = f.dataFrames().size();
        const QByteArray sentBefore = f.sent;
        startPair();
        QTRY_COMPARE_WITH_TIMEOUT(back.size(), 1, 20000);
        QCOMPARE(f.failures.size(), 1);

        const UniqueFd farEnd = openRaw(far);
        QVERIFY(farEnd);
        const QByteArray up = pattern(2000, 4);
        QCOMPARE(::write(farEnd.get(), up.constData(), up.size()), up.size());
        QTRY_COMPARE_WITH_TIMEOUT(forwarded(f, framesBefore), up, 20000);
        QCOMPARE(f.sent, sentBefore + up);
        PeerConnection device3 = f.device.connectBack("127.0.0.1", f.session->state().listenPort);
        const QByteArray down = pattern(700, 5);
        QVERIFY(device3.send(bytesOf(down)));
        QCOMPARE(readFrom(farEnd.get(), down.size() + 1, 1000), down);

        QVERIFY(f.session->disconnectBridge());
        QCOMPARE(f.device.frames().back(), (std::vector<std::uint8_t>{0x02}));
    }

    // Something other than a terminal at the port's path while it is away is never opened: a
    // FIFO there would release a program waiting to write to it.
    void probeLeavesAFifoAlone() {
        startPair();
        SessionFixture f;
        QSignalSpy back(f.session.get(), &BridgeSession::portBack);
        QVERIFY(f.connect(QFile::encodeName(local).toStdString()));
        killPair();
        QTRY_COMPARE_WITH_TIMEOUT(f.failures.size(), 1, 20000);
        QVERIFY(QFile::remove(local));
        QVERIFY(makeFifo(local));
        OpenWatch watch(local);
        QVERIFY(watch.isWatching());
        QVERIFY(!back.wait(500)); // longer than two reopen intervals
        QVERIFY(!watch.opened());
        QVERIFY(!f.session->state().portOpen);
        QCOMPARE(f.failures.size(), 1);

        // Once the terminal is back at the path, the probe opens it.
        QVERIFY(QFile::remove(local));
        startPair();
        QTRY_COMPARE_WITH_TIMEOUT(back.size(), 1, 20000);
        QVERIFY(f.session->state().portOpen);
        QVERIFY(f.session->disconnectBridge());
    }

    // Disconnect while the port is away works as always and stops watching for it.
    void disconnectWhileAway() {
        startPair();
        SessionFixture f;
        QSignalSpy back(f.session.get(), &BridgeSession::portBack);
        QVERIFY(f.connect(QFile::encodeName(local).toStdString()));
        killPair();
        QTRY_COMPARE_WITH_TIMEOUT(f.failures.size(), 1, 20000);
        QVERIFY(f.session->isPolling());
        QVERIFY(f.session->disconnectBridge());
        QVERIFY(!f.session->isWorking());
        QVERIFY(!f.session->isPolling());
        QCOMPARE(f.workingChanges, (QList<bool>{true, false}));
        startPair();
        QVERIFY(!back.wait(500)); // longer than two reopen intervals
        QVERIFY(!f.session->state().portOpen);
    }
};

QTEST_GUILESS_MAIN(tst_PortRecovery)
#include "tst_portrecovery.moc"
