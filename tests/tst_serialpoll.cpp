#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "app/ErrorText.h"
#include "platform/SerialPort.h"
#include "tests/support/DeviceBack.h"
#include "tests/support/Outpacer.h"
#include "tests/support/PtyPair.h"
#include "tests/support/WindowFixture.h"
#include "views/ByteStore.h"
#include "views/TrafficFormat.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

using Frame = std::vector<std::uint8_t>;
const QString kStopTransmission =
    QStringLiteral("Connection to Keldora device failed.\r\nDo you want to stop transmission?");

QByteArray pattern(int size, int seed = 0) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

Frame dataFrame(const QByteArray& payload) {
    Frame frame;
    frame.reserve(static_cast<std::size_t>(payload.size()) + 2);
    frame.push_back(0x03);
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

QString hexOf(const QByteArray& bytes) {
    return formatTraffic(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                   static_cast<std::size_t>(bytes.size())))
        .hex;
}

// A connected window on a pty pair whose poll is held, so a test decides when a tick runs.
struct PollFixture {
    PtyPair pty;
    WindowFixture f{{pty.slaveName()}};

    PollFixture() {
        f.selectPort(pty.slaveName());
        f.clickConnect();
        f.pollTimer()->stop();
    }

    // Puts bytes into the port's input and waits until the port has them all.
    bool arrive(const QByteArray& bytes) { return pty.arrive(bytes); }

    std::vector<Frame> dataFrames() const { return f.dataFrames(); }
};

} // namespace

class tst_SerialPoll : public QObject {
    Q_OBJECT

private slots:
    // The port never runs dry while a slow device takes its chunks: a click on Disconnect is
    // still served at once, between two exchanges, and the device is stopped.
    void disconnectIsServedWhileInputOutpacesTheDevice() {
        PollFixture p;
        p.f.device.setBehaviour(0x03,
                                Behaviour::acknowledge().after(std::chrono::milliseconds(20)));
        Outpacer program(p.pty.masterFd(), std::chrono::seconds(20));
        p.f.pollTimer()->start();
        QTRY_VERIFY_WITH_TIMEOUT(p.dataFrames().size() >= 3, 10000);

        QTimer::singleShot(0, p.f.frm.get(), [&] { p.f.clickConnect(); });
        QTRY_VERIFY_WITH_TIMEOUT(!p.f.frm->isWorking(), 10000);
        QVERIFY2(!program.gaveUp(), "Disconnect waited until the port's input stopped");
        program.stop();
        QCOMPARE(p.f.device.frames().back(), Frame{0x02});
        QVERIFY(!p.f.frm->session().state().portOpen);
    }

    // While a slow device keeps the poll busy, what the device returns goes on reaching the
    // port at full speed, byte for byte, and the received views show all of it.
    void returnFlowsWhileForwardingIsSaturated() {
        constexpr qsizetype kReturned = 4 * 1024 * 1024;
        PollFixture p;
        p.f.device.setBehaviour(0x03, Behaviour::acknowledge().after(std::chrono::milliseconds(5)));
        Outpacer program(p.pty.masterFd(), std::chrono::seconds(60));
        p.f.pollTimer()->start();
        QTRY_VERIFY_WITH_TIMEOUT(p.dataFrames().size() >= 3, 10000);

        const QByteArray back = pattern(kReturned, 4);
        QByteArray atThePort;
        std::atomic<bool> allRead{false};
        std::jthread reader([&] {
            atThePort = p.pty.readExactly(kReturned, std::chrono::seconds(60));
            allRead = true;
        });
        PeerConnection device = PeerConnection::open(kFakeDeviceHost, "127.0.0.1",
                                                     p.f.frm->session().state().listenPort);
        QVERIFY(device.isOpen());
        std::jthread sender([&] {
            device.send(std::span(reinterpret_cast<const std::uint8_t*>(back.constData()),
                                  static_cast<std::size_t>(back.size())));
            device.close();
        });
        // The window's thread goes on serving its events meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(allRead || program.gaveUp(), 60000);
        reader.join();
        sender.join();
        QVERIFY2(!program.gaveUp(), "the return direction waited for the forward one");
        program.stop();
        QCOMPARE(atThePort.size(), kReturned);
        QVERIFY(atThePort == back);
        const ByteStore& shown = p.f.view(QStringLiteral("RecHMem"))->store();
        QTRY_COMPARE_WITH_TIMEOUT(shown.end(), std::int64_t{kReturned}, 10000);
        QVERIFY(p.f.frm->isWorking());
    }

    // The running timer forwards what a program writes to the far end.
    void timerForwards() {
        PollFixture p;
        p.f.pollTimer()->start();
        const QByteArray bytes = pattern(2000, 3);
        QVERIFY(p.pty.writeAll(bytes));
        QTRY_COMPARE_WITH_TIMEOUT(p.f.view(QStringLiteral("SendHMem"))->text(), hexOf(bytes),
                                  10000);
        QByteArray forwarded;
        for (const Frame& frame : p.dataFrames()) {
            QVERIFY(frame.size() <= 257);
            QCOMPARE(std::size_t{frame[1]} + 2, frame.size());
            forwarded.append(reinterpret_cast<const char*>(frame.data()) + 2, frame.size() - 2);
        }
        QCOMPARE(forwarded, bytes);
    }

    // An unacknowledged chunk: No drops it, the device is probed and set up again, and the next
    // tick sends the next chunk.
    void silentDeviceAnsweredNo() {
        PollFixture p;
        p.f.device.enqueue(Behaviour::silent());
        const QByteArray bytes = pattern(300);
        QVERIFY(p.arrive(bytes));
        p.f.prompts->answers = {false};
        p.f.frm->ComTimTimer();
        QVERIFY(waitForDeviceBack(p.f.frm->session()));
        p.f.frm->ComTimTimer();
        QCOMPARE(p.f.prompts->texts(), QStringList{kStopTransmission});
        QVERIFY(p.f.prompts->boxes.front().question);
        QCOMPARE(p.dataFrames(), (std::vector<Frame>{dataFrame(bytes.left(255)), kProbeFrame,
                                                     dataFrame(bytes.mid(255))}));
        QCOMPARE(p.f.view(QStringLiteral("SendHMem"))->text(), hexOf(bytes.mid(255)));
        QVERIFY(p.f.frm->isWorking());
    }

    // While a box waits for its answer no tick runs, so prompts never stack.
    void noTickWhileABoxIsOpen() {
        PollFixture p;
        p.f.device.enqueue(Behaviour::silent());
        QVERIFY(p.arrive(pattern(10)));
        std::size_t framesDuringBox = 0;
        p.f.prompts->onQuestion = [&] {
            QVERIFY(p.arrive(pattern(10, 1)));
            p.f.frm->ComTimTimer();
            framesDuringBox = p.f.device.frameCount();
        };
        p.f.prompts->answers = {false};
        const std::size_t before = p.f.device.frameCount();
        p.f.frm->ComTimTimer();
        QCOMPARE(framesDuringBox, before + 1);
        QCOMPARE(p.f.prompts->boxes.size(), 1);
        // Once the device is set up again, the next tick picks up what arrived meanwhile.
        QVERIFY(waitForDeviceBack(p.f.frm->session()));
        p.f.frm->ComTimTimer();
        QCOMPARE(p.dataFrames().back(), dataFrame(pattern(10, 1)));
    }

    void portFailureReportedOnce() {
        PollFixture p;
        p.f.pollTimer()->start();
        p.pty.closeMaster();
        QTRY_COMPARE_WITH_TIMEOUT(p.f.prompts->boxes.size(), 1, 5000);
        QTest::qWait(100);
        QCOMPARE(p.f.prompts->boxes.size(), 1);
        const RecordingPrompts::Box box = p.f.prompts->boxes.front();
        QCOMPARE(box.caption, applicationTitle(QCoreApplication::applicationFilePath()));
        QCOMPARE(box.text, p.pty.slaveName() + QStringLiteral(": Input/output error."));
        QVERIFY(p.f.frm->isWorking());
        QVERIFY(!p.f.frm->session().state().portOpen);

        p.f.clickConnect();
        QVERIFY(!p.f.frm->isWorking());
        QVERIFY(!p.f.frm->isPolling());
        QCOMPARE(p.f.prompts->boxes.size(), 1);
    }
};

QTEST_MAIN(tst_SerialPoll)
#include "tst_serialpoll.moc"
