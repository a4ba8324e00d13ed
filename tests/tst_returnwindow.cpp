#include <QTest>

#include <chrono>
#include <random>

#include "device/ReturnChannel.h"
#include "platform/SerialPort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestBytes.h"
#include "tests/support/WindowFixture.h"
#include "views/TrafficFormat.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

QString hexOf(const QByteArray& bytes) {
    return formatTraffic(asBytes(bytes)).hex;
}

// A window forwarding between a pty pair and the fake device, which connects back from
// 127.0.0.2 to the window's listener.
struct ReturnFixture {
    PtyPair pty;
    WindowFixture f{{pty.slaveName()}};

    explicit ReturnFixture(bool withPort = true) {
        if (withPort)
            f.selectPort(pty.slaveName());
        f.clickConnect();
    }
    PeerConnection connectBack(const std::string& from = kFakeDeviceHost) {
        return PeerConnection::open(from, "127.0.0.1", f.frm->session().state().listenPort);
    }
    QString receivedHex() const { return f.view(QStringLiteral("RecHMem"))->text(); }
};

} // namespace

class tst_ReturnWindow : public QObject {
    Q_OBJECT

private slots:
    // 600 bytes on one connection reach the port byte-exact and the received views in order.
    void bytesReachPortAndViews() {
        ReturnFixture r;
        QVERIFY(r.f.frm->isWorking());
        const QByteArray bytes = randomBytes(600, 1);
        PeerConnection device = r.connectBack();
        QVERIFY(device.isOpen());
        QVERIFY(device.send(asBytes(bytes)));
        QCOMPARE(r.pty.readExactly(600), bytes);
        QTRY_COMPARE_WITH_TIMEOUT(r.receivedHex(), hexOf(bytes), 5000);
        QCOMPARE(r.f.view(QStringLiteral("RecDMem"))->text(), formatTraffic(asBytes(bytes)).dec);
        QVERIFY(r.f.view(QStringLiteral("SendHMem"))->text().isEmpty());
        device.close();
    }

    // Without a port the bytes are shown and written nowhere.
    void noPortShowsOnly() {
        ReturnFixture r(false);
        QVERIFY(!r.f.frm->session().state().portOpen);
        const QByteArray bytes = randomBytes(300, 2);
        PeerConnection device = r.connectBack();
        QVERIFY(device.send(asBytes(bytes)));
        QTRY_COMPARE_WITH_TIMEOUT(r.receivedHex(), hexOf(bytes), 5000);
        QVERIFY(r.pty.readAvailable().isEmpty());
    }

    // An empty connection shows nothing; a stranger is closed and shows nothing either.
    void emptyAndForeignConnections() {
        ReturnFixture r;
        PeerConnection empty = r.connectBack();
        empty.close();
        PeerConnection stranger = r.connectBack("127.0.0.3");
        stranger.send(asBytes(QByteArrayLiteral("intruder")));
        QVERIFY(stranger.waitForPeerClose(5000ms));
        // A marker from the device proves everything before it has been handled.
        PeerConnection device = r.connectBack();
        QVERIFY(device.send(asBytes(QByteArrayLiteral("ok"))));
        QTRY_COMPARE_WITH_TIMEOUT(r.receivedHex(), QStringLiteral("6F 6B "), 5000);
        QCOMPARE(r.pty.readExactly(2), QByteArrayLiteral("ok"));
        QVERIFY(r.pty.readAvailable().isEmpty());
    }

    // Not forwarding: the system refuses the device's connection.
    void refusedWhenNotConnected() {
        ReturnFixture r;
        const std::uint16_t port = r.f.frm->session().state().listenPort;
        r.f.clickConnect();
        QVERIFY(!r.f.frm->isWorking());
        PeerConnection late = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", port);
        QVERIFY(!late.isOpen());
        QCOMPARE(late.error(), ECONNREFUSED);
    }

    // Twenty connections at once: every byte arrives, each connection's bytes in order.
    void manyConnections() {
        ReturnFixture r(false);
        constexpr int kConnections = 20;
        constexpr int kSize = 3000;
        std::vector<PeerConnection> devices;
        for (int i = 0; i < kConnections; ++i)
            devices.push_back(r.connectBack());
        // Each connection sends its own byte value, so its bytes can be told apart.
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < kConnections; ++i)
                QVERIFY(devices[i].send(asBytes(QByteArray(kSize / 3, static_cast<char>(i)))));
        for (PeerConnection& device : devices)
            device.close();
        QTRY_COMPARE_WITH_TIMEOUT(r.receivedHex().size(), kConnections * kSize * 3, 10000);
        const QString hex = r.receivedHex();
        for (int i = 0; i < kConnections; ++i)
            QCOMPARE(hex.count(QStringLiteral("%1 ").arg(i, 2, 16, QLatin1Char('0')).toUpper()),
                     kSize);
    }

    // Disconnect while a worker is blocked writing to a port nobody reads: no hang.
    void disconnectWhileWriteBlocked() {
        ReturnFixture r;
        r.pty.stopSlaveOutput();
        PeerConnection device = r.connectBack();
        QVERIFY(device.send(asBytes(randomBytes(1000, 3))));
        QTRY_COMPARE_WITH_TIMEOUT(r.f.frm->session().state().returnConnections, std::size_t{1},
                                  5000);
        r.f.clickConnect();
        QVERIFY(!r.f.frm->isWorking());
        QVERIFY(!r.f.frm->session().state().portOpen);
        // Whether the close met the write in flight or came first, the window goes on.
        device.close();
        QTRY_COMPARE_WITH_TIMEOUT(r.f.frm->session().state().returnConnections, std::size_t{0},
                                  5000);
    }

    // Shutdown with connections still open ends them and joins every worker.
    void shutdownWithOpenConnections() {
        ReturnFixture r;
        PeerConnection idle = r.connectBack();
        PeerConnection busy = r.connectBack();
        QVERIFY(busy.send(asBytes(randomBytes(100, 4))));
        QTRY_VERIFY_WITH_TIMEOUT(!r.receivedHex().isEmpty(), 5000);
        r.f.frm.reset();
        QVERIFY(idle.waitForPeerClose(5000ms));
        QVERIFY(busy.waitForPeerClose(5000ms));
    }
};

QTEST_MAIN(tst_ReturnWindow)
#include "tst_returnwindow.moc"
