// Faults from outside driven through the real window: a device that resets, closes or answers
// late, a flood of return connections, a serial port that vanishes or stops taking bytes, a
// port taken by another program, an address that does not resolve, a damaged settings file.
// Each scenario ends in bounded time with the state and messages the user should see, and
// every byte the device acknowledged or returned is shown once, in order.
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "app/ErrorText.h"
#include "device/ReturnChannel.h"
#include "platform/SerialPort.h"
#include "platform/Socket.h"
#include "tests/support/DeviceBack.h"
#include "tests/support/LocalEnds.h"
#include "tests/support/LoopbackGuard.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestBytes.h"
#include "tests/support/WindowFixture.h"
#include "tests/support/WorkerThreads.h"
#include "views/ByteStore.h"
#include "views/TrafficFormat.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

using Frame = std::vector<std::uint8_t>;
const Frame kConfigureDefault{0x01, 0x00, 0x01, 0xC2, 0x00, 0x08, 0x01, 0x00};
const Frame kStart{0x04};
const Frame kStop{0x02};

const QString kConnectFailed = QStringLiteral("Connection to Keldora device failed.");
const QString kStopTransmission =
    QStringLiteral("Connection to Keldora device failed.\r\nDo you want to stop transmission?");
const QString kDisconnectAnyway =
    QStringLiteral("Connection to Keldora device failed.\r\nDo you want to disconnect anyway?");

constexpr ExchangeTimings kRealWaits{kConnectWait, kReplyWait};
constexpr int kWait = 10000; // ms for anything that should happen at once

QString hexOf(const QByteArray& bytes) {
    return formatTraffic(asBytes(bytes)).hex;
}

QByteArray pattern(int size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

Frame dataFrame(const QByteArray& payload) {
    Frame frame(static_cast<std::size_t>(payload.size()) + 2);
    frame[0] = 0x03;
    frame[1] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + 2);
    return frame;
}

// The bytes behind a hex view's text ("41 42 " gives 41 42).
QByteArray bytesOfHex(const QString& hex) {
    return QByteArray::fromHex(hex.toLatin1());
}

// The window shows the state that Working says: the caption, the setup and traffic groups.
void verifyLook(const WindowFixture& f, bool working) {
    QCOMPARE(f.frm->isWorking(), working);
    QCOMPARE(f.button(QStringLiteral("ConBtn"))->text(),
             working ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
    QCOMPARE(f.combo(QStringLiteral("ComCmb"))->isEnabled(), !working);
    QCOMPARE(f.edit(QStringLiteral("IpEdt"))->isEnabled(), !working);
    QCOMPARE(f.button(QStringLiteral("ASCIIBtn"))->isEnabled(), working);
    QCOMPARE(f.view(QStringLiteral("RecHMem"))->isEnabled(), working);
}

// A port held on 127.0.0.1 by another program, which reads what it is sent.
struct PortSquatter : HeldLoopbackPort {
    // Takes one pending connection and reads what it carries until it closes.
    QByteArray acceptAndRead() {
        if (waitReadable(socket.get(), 5000ms) != Readiness::Ready)
            return {};
        const UniqueFd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        QByteArray bytes;
        char buffer[256];
        while (connection && waitReadable(connection.get(), 5000ms) == Readiness::Ready) {
            const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            bytes.append(buffer, got);
        }
        return bytes;
    }
};

// A window forwarding between a pty pair and the fake device; the poll is held so that a test
// decides when a tick runs.
struct HeldPoll {
    PtyPair pty;
    WindowFixture f{{pty.slaveName()}};

    HeldPoll() {
        f.selectPort(pty.slaveName());
        f.clickConnect();
        f.pollTimer()->stop();
    }

    // Puts bytes into the port's input, waits until the port has them all and runs one tick.
    bool tick(const QByteArray& bytes) {
        if (!pty.arrive(bytes, std::chrono::milliseconds(kWait)))
            return false;
        f.frm->ComTimTimer();
        return true;
    }
};

} // namespace

class tst_Faults : public QObject {
    Q_OBJECT

private slots:
    void connectCutShort_data() {
        QTest::addColumn<Behaviour>("configure");
        QTest::addColumn<Behaviour>("start");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<std::vector<Frame>>("frames");
        const std::vector<Frame> configureOnly{kConfigureDefault};
        const std::vector<Frame> both{kConfigureDefault, kStart};
        QTest::addRow("Configure reset before any reply byte")
            << Behaviour::resetAfter({}) << Behaviour::acknowledge() << false << configureOnly;
        QTest::addRow("Configure reset after a wrong byte")
            << Behaviour::resetAfter({0x00}) << Behaviour::acknowledge() << false << configureOnly;
        QTest::addRow("Configure reset right after 01")
            << Behaviour::resetAfter({0x00, 0x01}) << Behaviour::acknowledge() << true << both;
        QTest::addRow("Configure closed before replying")
            << Behaviour::closeWithoutReply() << Behaviour::acknowledge() << false << configureOnly;
        QTest::addRow("Start reset after a wrong byte")
            << Behaviour::acknowledge() << Behaviour::resetAfter({0x01}) << false << both;
        QTest::addRow("Start reset right after 2C")
            << Behaviour::acknowledge() << Behaviour::resetAfter({0x2C}) << true << both;
        QTest::addRow("Start reset mid-reply, 2C among other bytes")
            << Behaviour::acknowledge()
            << Behaviour::resetAfter({0x00, 0x2C, 0x00, 0x07}).spacedBy(5ms) << true << both;
    }
    // The device cuts a Connect exchange short: acknowledged or not, the window ends in the
    // matching state, no Stop follows a failure, and the next Connect works.
    void connectCutShort() {
        QFETCH(Behaviour, configure);
        QFETCH(Behaviour, start);
        QFETCH(bool, connected);
        QFETCH(std::vector<Frame>, frames);
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.device.enqueue(configure);
        if (frames.size() > 1)
            f.device.enqueue(start);
        f.clickConnect();

        QCOMPARE(f.device.frames(), frames);
        verifyLook(f, connected);
        QCOMPARE(f.frm->session().state().portOpen, connected);
        QCOMPARE(f.frm->session().state().listening, connected);
        QCOMPARE(f.prompts->texts(), connected ? QStringList() : QStringList{kConnectFailed});

        if (!connected) {
            f.clickConnect();
            verifyLook(f, true);
            QCOMPARE(f.prompts->boxes.size(), 1);
        }
        // Forwarding works after the fault: the device's bytes reach the port.
        PeerConnection back =
            PeerConnection::open(kFakeDeviceHost, "127.0.0.1", f.frm->session().state().listenPort);
        QVERIFY(back.send(asBytes(QByteArrayLiteral("after"))));
        QCOMPARE(pty.readExactly(5), QByteArrayLiteral("after"));
    }

    void dataCutShort_data() {
        QTest::addColumn<Behaviour>("fault");
        QTest::addColumn<bool>("acknowledged");
        // The device did not answer at all: it is probed before the next chunk.
        QTest::addColumn<bool>("probed");
        QTest::addRow("reset before any reply byte") << Behaviour::resetAfter({}) << false << true;
        QTest::addRow("reset after a wrong byte")
            << Behaviour::resetAfter({0x00}) << false << false;
        QTest::addRow("reset right after 01") << Behaviour::resetAfter({0x01}) << true << false;
        QTest::addRow("reset mid-reply, 01 among other bytes")
            << Behaviour::resetAfter({0x00, 0x01, 0x01, 0x02}).spacedBy(5ms) << true << false;
        QTest::addRow("closed before replying") << Behaviour::closeWithoutReply() << false << true;
    }
    // A chunk that the poll forwards meets a reset or a close: it is shown exactly when it was
    // acknowledged, it is never sent twice, and the chunks around it go through untouched.
    void dataCutShort() {
        QFETCH(Behaviour, fault);
        QFETCH(bool, acknowledged);
        QFETCH(bool, probed);
        HeldPoll p;
        const QByteArray before = pattern(100, 1);
        const QByteArray cut = pattern(255, 2);
        const QByteArray after = pattern(37, 3);
        QVERIFY(p.tick(before));
        p.f.device.enqueue(fault);
        p.f.prompts->answers = {false};
        QVERIFY(p.tick(cut));
        // A device that did not answer is probed and set up again before the next chunk.
        QVERIFY(waitForDeviceBack(p.f.frm->session()));
        QVERIFY(p.tick(after));

        const std::vector<Frame> expected =
            probed ? std::vector<Frame>{dataFrame(before), dataFrame(cut), kProbeFrame,
                                        dataFrame(after)}
                   : std::vector<Frame>{dataFrame(before), dataFrame(cut), dataFrame(after)};
        QCOMPARE(p.f.dataFrames(), expected);
        QCOMPARE(p.f.view(QStringLiteral("SendHMem"))->text(),
                 hexOf(before + (acknowledged ? cut : QByteArray()) + after));
        QCOMPARE(p.f.prompts->texts(),
                 acknowledged ? QStringList() : QStringList{kStopTransmission});
        verifyLook(p.f, true);
    }

    void disconnectCutShort_data() {
        QTest::addColumn<Behaviour>("fault");
        QTest::addColumn<bool>("acknowledged");
        QTest::addRow("Stop reset after a wrong byte") << Behaviour::resetAfter({0x00}) << false;
        QTest::addRow("Stop reset right after 01") << Behaviour::resetAfter({0x01}) << true;
        QTest::addRow("Stop closed before replying") << Behaviour::closeWithoutReply() << false;
    }
    // Disconnect meets a reset or a close: without the 01 the user is asked, and Yes ends it.
    void disconnectCutShort() {
        QFETCH(Behaviour, fault);
        QFETCH(bool, acknowledged);
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.clickConnect();
        verifyLook(f, true);
        f.device.setBehaviour(0x02, fault);
        f.prompts->answers = {true};
        f.clickConnect();
        QCOMPARE(f.device.frames().back(), kStop);
        QCOMPARE(f.prompts->texts(), acknowledged ? QStringList() : QStringList{kDisconnectAnyway});
        verifyLook(f, false);
        QVERIFY(!f.frm->session().state().portOpen);
        QVERIFY(!f.frm->session().state().listening);
        QVERIFY(!f.frm->isPolling());
    }

    void lateReply_data() {
        QTest::addColumn<int>("command");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("acknowledged");
        // Half a second either side of the wait: a loaded machine may wake the device or the
        // exchange that much late, which 100 ms did not always cover.
        QTest::addRow("Configure answered after 2.5 s") << 0x01 << 2500 << true;
        QTest::addRow("Configure answered after 3.5 s") << 0x01 << 3500 << false;
        QTest::addRow("Data answered after 2.5 s") << 0x03 << 2500 << true;
        QTest::addRow("Data answered after 3.5 s") << 0x03 << 3500 << false;
    }
    // The real 3000 ms reply wait: a reply inside it counts, one after it does not.
    void lateReply() {
        QFETCH(int, command);
        QFETCH(int, delayMs);
        QFETCH(bool, acknowledged);
        WindowFixture f({}, kRealWaits);
        const Behaviour late = Behaviour::acknowledge().after(std::chrono::milliseconds(delayMs));
        if (command == 0x01) {
            f.device.setBehaviour(0x01, late);
            f.clickConnect();
            verifyLook(f, acknowledged);
            QCOMPARE(f.prompts->texts(),
                     acknowledged ? QStringList() : QStringList{kConnectFailed});
            return;
        }
        f.clickConnect();
        verifyLook(f, true);
        f.device.setBehaviour(0x03, late);
        f.edit(QStringLiteral("SendEdt"))->setText(QStringLiteral("late"));
        f.combo(QStringLiteral("ApendCmb"))->setCurrentIndex(0);
        f.prompts->answers = {false};
        f.button(QStringLiteral("ASCIIBtn"))->click();
        QCOMPARE(f.dataFrames(), std::vector<Frame>{dataFrame(QByteArrayLiteral("late"))});
        QCOMPARE(f.view(QStringLiteral("SendAMem"))->text(),
                 acknowledged ? QStringLiteral("late") : QString());
        QCOMPARE(f.prompts->texts(), acknowledged ? QStringList() : QStringList{kStopTransmission});
        verifyLook(f, true);
    }

    // As many return connections at once as are served: every byte reaches the port and the
    // views once, and each connection's bytes keep their order.
    void fullHouseOfReturnConnections() {
        constexpr int kConnections = static_cast<int>(kMaxReturnConnections);
        constexpr int kPerConnection = 60;
        constexpr int kRounds = 3;
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.clickConnect();
        verifyLook(f, true);

        // Connection i speaks only the bytes 2i and 2i + 1, in an order of its own.
        std::vector<QByteArray> sent(kConnections);
        std::mt19937 random(9);
        for (int i = 0; i < kConnections; ++i)
            for (int n = 0; n < kPerConnection; ++n)
                sent[i].append(static_cast<char>(2 * i + static_cast<int>(random() & 1)));
        const auto of = [](const QByteArray& mix, int i) {
            QByteArray picked;
            for (const char byte : mix)
                if (static_cast<std::uint8_t>(byte) / 2 == i)
                    picked.append(byte);
            return picked;
        };

        std::vector<PeerConnection> devices;
        for (int i = 0; i < kConnections; ++i) {
            devices.push_back(PeerConnection::open(kFakeDeviceHost, "127.0.0.1",
                                                   f.frm->session().state().listenPort));
            QVERIFY2(devices.back().isOpen(), qPrintable(QString::number(devices.back().error())));
        }
        constexpr int kSlice = kPerConnection / kRounds;
        for (int round = 0; round < kRounds; ++round)
            for (int i = 0; i < kConnections; ++i)
                QVERIFY(devices[i].send(asBytes(sent[i].mid(round * kSlice, kSlice))));
        for (PeerConnection& device : devices)
            device.close();

        const QByteArray written = pty.readExactly(kConnections * kPerConnection, 30s);
        QCOMPARE(written.size(), kConnections * kPerConnection);
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("RecHMem"))->text().size(),
                                  kConnections * kPerConnection * 3, 30000);
        const QByteArray shown = bytesOfHex(f.view(QStringLiteral("RecHMem"))->text());
        for (int i = 0; i < kConnections; ++i) {
            QCOMPARE(of(written, i), sent[i]);
            QCOMPARE(of(shown, i), sent[i]);
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.frm->session().state().returnConnections, std::size_t{0},
                                  kWait);
        QCOMPARE(f.device.frames(), (std::vector<Frame>{kConfigureDefault, kStart}));
        QVERIFY(f.prompts->boxes.isEmpty());
    }

    // The far end of the port vanishes while bytes flow both ways: one report, returned bytes
    // are shown and not written while it is away, Disconnect works; a new pair connects again.
    void portVanishesAndComesBack() {
        auto first = std::make_unique<PtyPair>();
        WindowFixture f({first->slaveName()});
        f.selectPort(first->slaveName());
        f.clickConnect();
        verifyLook(f, true);
        QVERIFY(f.frm->isPolling());

        const std::uint16_t listenerPort = f.frm->session().state().listenPort;
        PeerConnection device = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", listenerPort);
        QVERIFY(device.send(asBytes(QByteArrayLiteral("down1"))));
        QCOMPARE(first->readExactly(5), QByteArrayLiteral("down1"));
        QVERIFY(first->writeAll(QByteArrayLiteral("up1")));
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("SendAMem"))->text(), QStringLiteral("up1"),
                                  kWait);

        first->closeMaster();
        QTRY_COMPARE_WITH_TIMEOUT(f.prompts->boxes.size(), 1, kWait);
        const RecordingPrompts::Box report = f.prompts->boxes.front();
        QCOMPARE(report.caption, applicationTitle(QCoreApplication::applicationFilePath()));
        QCOMPARE(report.text, first->slaveName() + QStringLiteral(": Input/output error."));
        // The failed port is let go: returned bytes are shown and written nowhere, as for a
        // closed port, and the connection stays.
        QVERIFY(!f.frm->session().state().portOpen);
        QVERIFY(device.send(asBytes(QByteArrayLiteral("away"))));
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("RecAMem"))->text(),
                                  QStringLiteral("down1away"), kWait);
        QVERIFY(!device.waitForPeerClose(200ms));
        QCOMPARE(f.prompts->boxes.size(), 1);
        verifyLook(f, true);

        f.clickConnect();
        verifyLook(f, false);
        QCOMPARE(f.device.frames().back(), kStop);
        QVERIFY(!f.frm->session().state().portOpen);
        QCOMPARE(f.prompts->boxes.size(), 1);
        first.reset();

        PtyPair second;
        f.portNames = {second.slaveName()};
        f.frm->ComCmbDropDown();
        f.selectPort(second.slaveName());
        f.clickConnect();
        verifyLook(f, true);
        PeerConnection again =
            PeerConnection::open(kFakeDeviceHost, "127.0.0.1", f.frm->session().state().listenPort);
        QVERIFY(again.send(asBytes(QByteArrayLiteral("down2"))));
        QCOMPARE(second.readExactly(5), QByteArrayLiteral("down2"));
        QVERIFY(second.writeAll(QByteArrayLiteral("up2")));
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("SendAMem"))->text(),
                                  QStringLiteral("up1up2"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("RecAMem"))->text(),
                                  QStringLiteral("down1awaydown2"), kWait);
        QCOMPARE(f.prompts->boxes.size(), 1);
    }

    // Disconnect while a return connection's write waits on a port that takes nothing: the
    // close aborts it instead of waiting out its time-out, the aborted chunk is neither shown
    // nor written later, and the port works again at the next Connect.
    void disconnectWhileWritesBlocked() {
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.clickConnect();
        const QByteArray shown = QByteArray(50, 'A');
        const QByteArray blocked = QByteArray(100, 'B');
        {
            PeerConnection device = PeerConnection::open(kFakeDeviceHost, "127.0.0.1",
                                                         f.frm->session().state().listenPort);
            QVERIFY(device.send(asBytes(shown)));
            QCOMPARE(pty.readExactly(shown.size()), shown);
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("RecAMem"))->text(),
                                  QString::fromLatin1(shown), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(f.frm->session().state().returnConnections, std::size_t{0},
                                  kWait);

        pty.stopSlaveOutput();
        PeerConnection device =
            PeerConnection::open(kFakeDeviceHost, "127.0.0.1", f.frm->session().state().listenPort);
        QVERIFY(device.send(asBytes(blocked)));
        QTRY_VERIFY_WITH_TIMEOUT(workerWaitsInPortWrite(), kWait);

        QElapsedTimer disconnecting;
        disconnecting.start();
        f.clickConnect();
        QVERIFY(disconnecting.elapsed() < SerialPort::writeTimeout(blocked.size()).count());
        verifyLook(f, false);
        QVERIFY(!f.frm->session().state().portOpen);
        QVERIFY(f.prompts->boxes.isEmpty());
        QVERIFY(device.waitForPeerClose(5000ms));
        QTRY_COMPARE_WITH_TIMEOUT(f.frm->session().state().returnConnections, std::size_t{0},
                                  kWait);
        QCoreApplication::processEvents();
        QCOMPARE(f.view(QStringLiteral("RecAMem"))->text(), QString::fromLatin1(shown));

        pty.resumeSlaveOutput();
        f.clickConnect();
        verifyLook(f, true);
        PeerConnection next =
            PeerConnection::open(kFakeDeviceHost, "127.0.0.1", f.frm->session().state().listenPort);
        QVERIFY(next.send(asBytes(QByteArrayLiteral("CC"))));
        QCOMPARE(pty.readExactly(2), QByteArrayLiteral("CC"));
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("RecAMem"))->text(),
                                  QString::fromLatin1(shown + "CC"), kWait);
    }

    // Closing the window while return connections are idle, streaming, and blocked in a port
    // write: the window goes in bounded time and every connection is closed from our side.
    void shutdownWithReturnConnectionsOpen() {
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.clickConnect();
        verifyLook(f, true);
        const std::uint16_t port = f.frm->session().state().listenPort;

        PeerConnection idle = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", port);
        PeerConnection blocked = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", port);
        PeerConnection streaming = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", port);
        QVERIFY(idle.isOpen() && blocked.isOpen() && streaming.isOpen());
        pty.stopSlaveOutput();
        QVERIFY(blocked.send(asBytes(pattern(250, 4))));
        QTRY_VERIFY_WITH_TIMEOUT(workerWaitsInPortWrite(), kWait);

        std::atomic<bool> stop{false};
        std::thread streamer([&] {
            const QByteArray chunk = pattern(50, 5);
            while (!stop && streaming.send(asBytes(chunk))) {
            }
            streaming.waitForPeerClose(5000ms);
        });
        QTRY_COMPARE_WITH_TIMEOUT(f.frm->session().state().returnConnections, std::size_t{3},
                                  kWait);

        QElapsedTimer closing;
        closing.start();
        f.frm.reset();
        QVERIFY(closing.elapsed() < SerialPort::writeTimeout(250).count());
        QCOMPARE(f.device.frames().back(), kStop);
        QVERIFY(f.prompts->boxes.isEmpty());
        QVERIFY(idle.waitForPeerClose(5000ms));
        QVERIFY(blocked.waitForPeerClose(5000ms));
        stop = true;
        streamer.join();
        // The port is free again.
        pty.resumeSlaveOutput();
        SerialPort again;
        again.open(pty.slavePath(), LineSettings{});
    }

    // Another program holds the listener's port: Connect still succeeds, tells the user once
    // that nothing can come back and why, and bytes still go to the device; once the port is
    // free again the next Connect listens on it without a word.
    void listenerPortTaken() {
        auto squatter = std::make_unique<PortSquatter>();
        QVERIFY(squatter->port != 0);
        const std::uint16_t taken = squatter->port;
        WindowFixture f({}, {400ms, 400ms}, [&](MainSeams& seams) { seams.listenerPort = taken; });
        f.clickConnect();
        verifyLook(f, true);
        QCOMPARE(f.prompts->texts(),
                 QStringList{QStringLiteral("Could not listen on port %1 for data from Keldora "
                                            "device.\r\nAddress already in use. Another program "
                                            "may be using this port.")
                                 .arg(taken)});
        QCOMPARE(f.prompts->boxes.front().caption, QStringLiteral("Error"));
        QVERIFY(!f.frm->session().state().listening);

        f.edit(QStringLiteral("SendEdt"))->setText(QStringLiteral("out"));
        f.combo(QStringLiteral("ApendCmb"))->setCurrentIndex(0);
        f.button(QStringLiteral("ASCIIBtn"))->click();
        QCOMPARE(f.dataFrames(), std::vector<Frame>{dataFrame(QByteArrayLiteral("out"))});
        QCOMPARE(f.view(QStringLiteral("SendAMem"))->text(), QStringLiteral("out"));

        // The device's connection reaches the other program, not the window.
        PeerConnection device = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", taken);
        QVERIFY(device.isOpen());
        QVERIFY(device.send(asBytes(QByteArrayLiteral("elsewhere"))));
        device.close();
        QCOMPARE(squatter->acceptAndRead(), QByteArrayLiteral("elsewhere"));
        QCoreApplication::processEvents();
        QVERIFY(f.view(QStringLiteral("RecHMem"))->text().isEmpty());
        QCOMPARE(f.frm->session().state().returnConnections, std::size_t{0});

        f.clickConnect();
        verifyLook(f, false);
        QCOMPARE(f.prompts->boxes.size(), 1);

        squatter.reset();
        f.clickConnect();
        verifyLook(f, true);
        QCOMPARE(f.prompts->boxes.size(), 1);
        QVERIFY(f.frm->session().state().listening);
        QCOMPARE(f.frm->session().state().listenPort, taken);
        PeerConnection back = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", taken);
        QVERIFY(back.send(asBytes(QByteArrayLiteral("home"))));
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("RecAMem"))->text(), QStringLiteral("home"),
                                  kWait);
    }

    void earlierSessionStaysOut_data() {
        QTest::addColumn<QString>("nextDevice");
        QTest::addRow("Connect to the same device") << QString::fromLatin1(kFakeDeviceHost);
        QTest::addRow("Connect to another device") << QStringLiteral("127.0.0.5");
    }
    // A return connection that goes on sending after Disconnect is shown but not written; once
    // the next Connect starts, nothing more of it reaches the port or the views, and it is
    // closed from our side.
    void earlierSessionStaysOut() {
        QFETCH(QString, nextDevice);
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.clickConnect();
        verifyLook(f, true);
        PeerConnection old =
            PeerConnection::open(kFakeDeviceHost, "127.0.0.1", f.frm->session().state().listenPort);
        QVERIFY(old.send(asBytes(QByteArrayLiteral("first"))));
        QCOMPARE(pty.readExactly(5), QByteArrayLiteral("first"));
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("RecAMem"))->text(),
                                  QStringLiteral("first"), kWait);

        f.clickConnect();
        verifyLook(f, false);
        std::jthread streamer([&](std::stop_token stop) {
            const QByteArray piece(50, 'o');
            // Paced like a device's serial line, so the views do not fill up meanwhile.
            while (!stop.stop_requested() && old.send(asBytes(piece)))
                std::this_thread::sleep_for(5ms);
        });
        QTRY_VERIFY_WITH_TIMEOUT(f.view(QStringLiteral("RecAMem"))->text().size() > 5, kWait);
        QCOMPARE(pty.readAvailable(), QByteArray());

        std::optional<FakeDevice> other;
        if (nextDevice != QLatin1String(kFakeDeviceHost))
            other.emplace(nextDevice.toStdString(), f.device.port());
        f.edit(QStringLiteral("IpEdt"))->setText(nextDevice);
        f.clickConnect();
        verifyLook(f, true);
        // Configure and Start went to the device now chosen.
        QCOMPARE((other ? *other : f.device).frames(),
                 (other ? std::vector<Frame>{kConfigureDefault, kStart}
                        : std::vector<Frame>{kConfigureDefault, kStart, kStop, kConfigureDefault,
                                             kStart}));
        // What the old connection delivered before the new session began still shows.
        QTRY_VERIFY_WITH_TIMEOUT(!f.view(QStringLiteral("RecAMem"))->store().hasUnshown(), kWait);
        const QString shownBefore = f.view(QStringLiteral("RecAMem"))->text();
        QVERIFY(old.waitForPeerClose(5000ms));
        streamer.request_stop();
        streamer.join();

        PeerConnection next = PeerConnection::open(nextDevice.toStdString(), "127.0.0.1",
                                                   f.frm->session().state().listenPort);
        QVERIFY(next.send(asBytes(QByteArrayLiteral("new"))));
        QCOMPARE(pty.readExactly(3), QByteArrayLiteral("new"));
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("RecAMem"))->text(),
                                  shownBefore + QStringLiteral("new"), kWait);
        QCOMPARE(pty.readAvailable(), QByteArray());
        QVERIFY(f.prompts->boxes.isEmpty());
    }

    void unresolvableAddress_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("withPort");
        // Longer than a DNS label may be: the resolver refuses it without asking a server.
        const QString name = QString(64, QLatin1Char('x')) + QStringLiteral(".invalid");
        QTest::addRow("host name that does not resolve, no port") << name << false;
        QTest::addRow("host name that does not resolve, with a port") << name << true;
        QTest::addRow("dotted address out of range") << QStringLiteral("127.0.0.300") << true;
        QTest::addRow("empty address") << QString() << true;
    }
    // A device address without an endpoint: the Connect failure message, no traffic, the port
    // closed again; the right address connects afterwards.
    void unresolvableAddress() {
        QFETCH(QString, address);
        QFETCH(bool, withPort);
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        if (withPort)
            f.selectPort(pty.slaveName());
        f.edit(QStringLiteral("IpEdt"))->setText(address);
        f.clickConnect();
        QCOMPARE(f.prompts->texts(), QStringList{kConnectFailed});
        QCOMPARE(f.device.connectionCount(), std::size_t{0});
        verifyLook(f, false);
        QVERIFY(!f.frm->session().state().portOpen);

        f.edit(QStringLiteral("IpEdt"))->setText(QString::fromLatin1(kFakeDeviceHost));
        f.clickConnect();
        verifyLook(f, true);
        QCOMPARE(f.frm->session().state().portOpen, withPort);
    }

    void damagedSettingsFile_data() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("report");
        const QByteArray whole =
            "[General]\nPort=None\nRate=6\nBits=2\nStop=1\nPrty=2\nIP=127.0.0.7\nAppend=1\n";
        const QStringList saved{QStringLiteral("None"), QStringLiteral("9600"),
                                QStringLiteral("7"),    QStringLiteral("2"),
                                QStringLiteral("Even"), QStringLiteral("127.0.0.7"),
                                QStringLiteral("CR")};
        const QStringList firstStart{QStringLiteral("None"),   QStringLiteral("115200"),
                                     QStringLiteral("8"),      QStringLiteral("1"),
                                     QStringLiteral("None"),   QStringLiteral("192.168.4.1"),
                                     QStringLiteral("CR + LF")};
        QStringList upToRate = firstStart;
        upToRate[1] = QStringLiteral("9600");
        // No full stop is added to these reports: the closing quote sorts before it.
        QTest::addRow("truncated after a whole line")
            << whole.left(whole.indexOf("Bits")) << upToRate
            << QStringLiteral("Failed to get data for 'Bits'");
        QStringList upToStop = upToRate;
        upToStop[2] = QStringLiteral("7");
        upToStop[3] = QStringLiteral("2");
        QTest::addRow("truncated inside a name")
            << whole.left(whole.indexOf("Prty") + 3) << upToStop
            << QStringLiteral("Failed to get data for 'Prty'");
        QTest::addRow("truncated inside a value")
            << whole.left(whole.indexOf("Prty") + 5) << upToStop
            << QStringLiteral("Invalid data type for 'Prty'");
        QByteArray binary(4096, Qt::Uninitialized);
        std::mt19937 random(7);
        for (char& byte : binary)
            byte = static_cast<char>(random() & 0xFF);
        QStringList nothingChosen = firstStart;
        nothingChosen[0] = QString();
        QTest::addRow("binary") << binary << nothingChosen
                                << QStringLiteral("Failed to get data for 'Rate'");
        QTest::addRow("binary after the values") << whole + binary << saved << QString();
        QByteArray padded = whole;
        padded.reserve(20 * 1024 * 1024 + whole.size());
        for (int i = 0; padded.size() < 20 * 1024 * 1024; ++i)
            padded += "; filler line " + QByteArray::number(i) +
                      " of a file that has grown out of bounds\n";
        // Beyond the size limit of a settings file: read as an unreadable one, not at all.
        QTest::addRow("huge, 20 MB of comments after the values")
            << padded << firstStart << QString();
        QTest::addRow("huge, a 20 MB address")
            << QByteArray(whole).replace("127.0.0.7", QByteArray(20 * 1024 * 1024, '7'))
            << firstStart << QString();
        QStringList longAddress = saved;
        longAddress[5] = QString(32767, QLatin1Char('7'));
        QTest::addRow("an address longer than the field takes")
            << QByteArray(whole).replace("127.0.0.7", QByteArray(40000, '7')) << longAddress
            << QString();
    }
    // A settings file that is truncated, binary or huge: the window opens, with a report where
    // a value is missing or defaults where the file cannot be read, and it saves a good file
    // that the next start reads without a report.
    void damagedSettingsFile() {
        QFETCH(QByteArray, contents);
        QFETCH(QStringList, shown);
        QFETCH(QString, report);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("Keldora.conf"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(contents), contents.size());
        }
        auto prompts = std::make_shared<RecordingPrompts>();
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [] { return QStringList{QStringLiteral("ttyS0")}; };
        seams.hostNameAddress = [] { return Ipv4Address::fromText("127.0.0.1"); };
        seams.listenerPort = 0;
        seams.settingsFile = path;

        auto frm = std::make_unique<TMainFrm>(seams);
        keepDeviceOnLoopback(*frm);
        frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(frm.get()));
        QCOMPARE(prompts->texts(), report.isEmpty() ? QStringList() : QStringList{report});
        QCOMPARE(choices(*frm), shown);

        // Leave with every list chosen, then start again from what was saved.
        for (const char* name :
             {"ComCmb", "RateCmb", "BitsCmb", "StopCmb", "PrtyCmb", "ApendCmb"}) {
            auto* list = frm->findChild<QComboBox*>(QString::fromLatin1(name));
            if (list->currentIndex() < 0)
                list->setCurrentIndex(0);
        }
        const QStringList leaving = choices(*frm);
        frm.reset();
        QCOMPARE(prompts->boxes.size(), report.isEmpty() ? 0 : 1);
        frm = std::make_unique<TMainFrm>(seams);
        keepDeviceOnLoopback(*frm);
        QCOMPARE(prompts->boxes.size(), report.isEmpty() ? 0 : 1);
        QCOMPARE(choices(*frm), leaving);
    }

private:
    // Port, rate, data bits, stop bits, parity, device address, append: empty for no selection.
    static QStringList choices(const TMainFrm& frm) {
        QStringList texts;
        for (const char* name : {"ComCmb", "RateCmb", "BitsCmb", "StopCmb", "PrtyCmb"}) {
            const auto* list = frm.findChild<QComboBox*>(QString::fromLatin1(name));
            texts << (list->currentIndex() < 0 ? QString() : list->currentText());
        }
        texts << frm.findChild<QLineEdit*>(QStringLiteral("IpEdt"))->text();
        const auto* append = frm.findChild<QComboBox*>(QStringLiteral("ApendCmb"));
        texts << (append->currentIndex() < 0 ? QString() : append->currentText());
        return texts;
    }
};

QTEST_MAIN(tst_Faults)
#include "tst_faults.moc"
