#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/SerialPort.h"
#include "tests/support/AskingPort.h"
#include "tests/support/DeviceBack.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SessionFixture.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

using Frame = std::vector<std::uint8_t>;
using Question = ScriptedSessionPrompts::Question;
const Frame kStart{0x04};
const Frame kStop{0x02};
// The rate is four bytes, high byte first, then come data bits, stop bits and parity: 0x0001C200
// is 115200, followed by 8, 1 and 0. The line test's 9600 7E2 has the same layout, with 0x00002580
// for 9600 and 2 for even parity.
const Frame kConfigureDefault{0x01, 0x00, 0x01, 0xC2, 0x00, 0x08, 0x01, 0x00};

// Since 7 is odd, the values repeat only after 256 bytes, one more than the largest chunk, so a
// chunk that is lost, doubled or out of place shows in a comparison. With seed 0 the first chunk
// starts with 0 and the second, at index 255, with 1785 & 0xFF = 249. Different seeds keep batches
// of equal size apart.
QByteArray pattern(int size, int seed = 0) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

// Builds the frame the device should get for one chunk: 0x03, the length, the payload. The length
// is a single byte, so the payload must not exceed 255 bytes; 256 would wrap to 0.
Frame dataFrame(const QByteArray& payload) {
    Frame frame;
    frame.reserve(static_cast<std::size_t>(payload.size()) + 2);
    frame.push_back(0x03);
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<std::uint8_t> bytesOf(const QByteArray& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A session connected through a pty pair whose poll is held, so a test decides when a tick runs.
struct ConnectedPort {
    // Declared before the fixture so that it is destroyed after it: the session is gone before the
    // pty pair its port sits on.
    PtyPair pty;
    SessionFixture f;

    ConnectedPort() {
        f.connect(pty.slavePath());
        // Without this the running poll could take bytes before the test calls tick(), and the
        // checks on single chunks would depend on timing.
        f.pollTimer()->stop();
    }

    // Puts bytes into the port's input and waits until the port has them all.
    bool arrive(const QByteArray& bytes) { return pty.arrive(bytes); }
};

} // namespace

class tst_Session : public QObject {
    Q_OBJECT

private slots:
    void followsTheLineTheLocalProgramAsksFor_data() {
        QTest::addColumn<bool>("polling");
        QTest::addColumn<bool>("refuseConfigure");
        QTest::addRow("taken, while the port is busy") << true << false;
        QTest::addRow("taken, while the poll sleeps") << false << false;
        QTest::addRow("Configure refused: the line stays") << true << true;
    }
    // The local program sets 9600 7E2: the device gets Stop, Configure and Start, as at
    // Disconnect and Connect, and the port stays open; a refusal keeps the line in force.
    void followsTheLineTheLocalProgramAsksFor() {
        QFETCH(bool, polling);
        QFETCH(bool, refuseConfigure);
        PtyPair pty;
        AskingPort* port = nullptr;
        SessionFixture f({400ms, 400ms}, [&](const LocalSide& side, const LineSettings& line) {
            auto opened = std::make_unique<AskingPort>(side.name, line);
            port = opened.get();
            return opened;
        });
        QVERIFY(f.connect(pty.slavePath()));
        QVERIFY(port);
        const LineSettings asked{9600, 7, 2, Parity::Even};
        const Frame configureAsked{0x01, 0x00, 0x00, 0x25, 0x80, 0x07, 0x02, 0x02};
        if (refuseConfigure)
            f.device.setScript([&](const std::vector<std::uint8_t>& frame) {
                return frame == configureAsked ? Behaviour::reply({0x00})
                                               : Behaviour::acknowledge();
            });
        // A program that writes while it changes the line.
        std::jthread writer;
        if (polling) {
            writer = std::jthread([&] { pty.writeAll(pattern(20000), 10s); });
            QTRY_VERIFY_WITH_TIMEOUT(f.dataFrames().size() >= 2, 5000);
        } else
            QTRY_VERIFY_WITH_TIMEOUT(!f.pollTimer()->isActive(), 5000);

        port->ask(asked);
        const std::vector<Frame> expected{kConfigureDefault, kStart, kStop, configureAsked, kStart};
        const auto commandCount = [&] {
            std::size_t count = 0;
            for (const Frame& frame : f.device.frames())
                count += frame.front() != 0x03;
            return count;
        };
        QTRY_COMPARE_WITH_TIMEOUT(commandCount(), expected.size(), 5000);
        std::vector<Frame> commands;
        for (const Frame& frame : f.device.frames())
            if (frame.front() != 0x03)
                commands.push_back(frame);
        QCOMPARE(commands, expected);
        QTRY_VERIFY_WITH_TIMEOUT(!port->told().empty() &&
                                     port->told().back() ==
                                         (refuseConfigure ? LineSettings{} : asked),
                                 5000);
        QCOMPARE(f.session->state().line, refuseConfigure ? LineSettings{} : asked);
        QCOMPARE(f.lineChanges.size(), refuseConfigure ? std::size_t{0} : std::size_t{1});
        QCOMPARE(f.failures, refuseConfigure ? QList<SessionFailure>{SessionFailure::Line}
                                             : QList<SessionFailure>{});
        QVERIFY(f.session->isWorking());
        QVERIFY(f.session->state().portOpen);

        // Asking for the line in force costs no command.
        const std::size_t toldBefore = port->told().size();
        port->ask(f.session->state().line);
        QTRY_VERIFY_WITH_TIMEOUT(port->told().size() > toldBefore, 5000);
        QCOMPARE(port->told().back(), f.session->state().line);
        QCOMPARE(commandCount(), expected.size());
        // Not a byte of the program's was lost on the way.
        if (polling)
            QTRY_COMPARE_WITH_TIMEOUT(f.sent, pattern(20000), 10000);
    }

    // Connect configures and starts the device and listens; Disconnect stops it and closes.
    void connectAndDisconnect_data() {
        QTest::addColumn<bool>("withPort");
        QTest::addRow("no local port") << false;
        QTest::addRow("a pty") << true;
    }
    void connectAndDisconnect() {
        QFETCH(bool, withPort);
        PtyPair pty;
        SessionFixture f;
        QVERIFY(f.connect(withPort ? std::optional(pty.slavePath()) : std::nullopt));
        QVERIFY(f.session->isWorking());
        QCOMPARE(f.workingChanges, QList<bool>{true});
        QCOMPARE(f.device.frames(), (std::vector<Frame>{kConfigureDefault, kStart}));
        QCOMPARE(f.session->state().portOpen, withPort);
        QCOMPARE(f.session->isPolling(), withPort);
        QVERIFY(f.session->state().listening);
        QVERIFY(f.failures.isEmpty());

        QVERIFY(f.session->disconnectBridge());
        QVERIFY(!f.session->isWorking());
        QCOMPARE(f.workingChanges, (QList<bool>{true, false}));
        QCOMPARE(f.device.frames().back(), kStop);
        QVERIFY(!f.session->state().portOpen);
        QVERIFY(!f.session->isPolling());
        QVERIFY(!f.session->state().listening);
        QVERIFY(f.prompts.asked.isEmpty());
    }

    // What fails at Connect is told once, where it fails, and leaves nothing open.
    void connectFailures_data() {
        QTest::addColumn<bool>("badPort");
        QTest::addColumn<Behaviour>("configure");
        QTest::addColumn<Behaviour>("start");
        QTest::addColumn<int>("frames");
        QTest::addColumn<SessionFailure>("failure");
        QTest::addRow("port cannot open")
            << true << Behaviour::acknowledge() << Behaviour::acknowledge() << 0
            << SessionFailure::PortOpen;
        QTest::addRow("Configure silent")
            << false << Behaviour::silent() << Behaviour::acknowledge() << 1
            << SessionFailure::Device;
        QTest::addRow("Start answered 01")
            << false << Behaviour::acknowledge() << Behaviour::reply({0x01}) << 2
            << SessionFailure::Device;
    }
    void connectFailures() {
        QFETCH(bool, badPort);
        QFETCH(Behaviour, configure);
        QFETCH(Behaviour, start);
        QFETCH(int, frames);
        QFETCH(SessionFailure, failure);
        PtyPair pty;
        SessionFixture f;
        f.device.setBehaviour(0x01, configure);
        f.device.setBehaviour(0x04, start);
        QVERIFY(!f.connect(badPort ? std::string("/nonexistent/tty") : pty.slavePath()));
        QCOMPARE(f.failures, QList<SessionFailure>{failure});
        QCOMPARE(f.device.frameCount(), static_cast<std::size_t>(frames));
        QVERIFY(!f.session->isWorking());
        QVERIFY(f.workingChanges.isEmpty());
        QVERIFY(!f.session->state().portOpen);
        QVERIFY(!f.session->isPolling());
        QVERIFY(!f.session->state().listening);
    }

    // An unacknowledged Stop asks; No keeps everything running, Yes ends it anyway.
    void unacknowledgedStop() {
        ConnectedPort c;
        c.f.device.setBehaviour(0x02, Behaviour::silent());
        c.f.prompts.answers = {false, true};
        QVERIFY(!c.f.session->disconnectBridge());
        QVERIFY(c.f.session->isWorking());
        QVERIFY(c.f.session->state().portOpen);
        QVERIFY(c.f.session->state().listening);
        QVERIFY(c.f.session->disconnectBridge());
        QCOMPARE(c.f.prompts.asked,
                 (QList<Question>{Question::DisconnectAnyway, Question::DisconnectAnyway}));
        QVERIFY(!c.f.session->isWorking());
        QVERIFY(!c.f.session->state().portOpen);
        QVERIFY(!c.f.session->state().listening);
    }

    // Each tick sends one chunk of at most 255 bytes; the bytes are told in order once the port
    // has nothing more.
    void eachTickSendsOneChunk_data() {
        QTest::addColumn<int>("waiting");
        // The limit applies to the payload, not to the frame: the two bytes in front come on top,
        // so 254 bytes make a frame of 256 and 255 bytes one of 257. The rows on either side of
        // 256 catch a limit counted on the whole frame.
        QTest::addColumn<QList<int>>("chunks");
        QTest::addRow("600 bytes: 255, 255 and 90") << 600 << QList<int>{255, 255, 90};
        QTest::addRow("254 bytes: one frame of 256") << 254 << QList<int>{254};
        QTest::addRow("255 bytes: one frame of 257") << 255 << QList<int>{255};
        QTest::addRow("one byte") << 1 << QList<int>{1};
    }
    void eachTickSendsOneChunk() {
        QFETCH(int, waiting);
        QFETCH(QList<int>, chunks);
        ConnectedPort c;
        const QByteArray bytes = pattern(waiting);
        // Waits for the whole input, so that the first tick finds a full chunk and not whatever
        // part has come through so far.
        QVERIFY(c.arrive(bytes));
        std::vector<Frame> expected;
        int offset = 0;
        for (int size : chunks) {
            c.f.session->tick();
            // For 600 bytes the slices start at 0, 255 and 510. Comparing the whole list after
            // each tick also catches a tick that sends two chunks.
            expected.push_back(dataFrame(bytes.mid(offset, size)));
            offset += size;
            QCOMPARE(c.f.dataFrames(), expected);
        }
        // One tick more than there are chunks: it finds the port empty and must send no empty
        // frame. Only after it are the told bytes compared.
        c.f.session->tick();
        QCOMPARE(c.f.dataFrames(), expected);
        QCOMPARE(c.f.sent, bytes);
        QVERIFY(c.f.prompts.asked.isEmpty());
    }

    // An unacknowledged chunk: No drops it, the device is probed and set up again, and the next
    // tick sends the next chunk; Yes ends forwarding.
    void unacknowledgedChunk_data() {
        QTest::addColumn<bool>("stop");
        QTest::addRow("No: dropped, the next chunk goes out") << false;
        QTest::addRow("Yes: forwarding ends") << true;
    }
    void unacknowledgedChunk() {
        QFETCH(bool, stop);
        ConnectedPort c;
        c.f.device.enqueue(Behaviour::silent());
        const QByteArray bytes = pattern(300);
        QVERIFY(c.arrive(bytes));
        c.f.prompts.answers = {stop};
        c.f.session->tick();
        if (!stop)
            QVERIFY(waitForDeviceBack(*c.f.session));
        c.f.session->tick();
        QCOMPARE(c.f.prompts.asked, QList<Question>{Question::StopTransmission});
        QCOMPARE(c.f.session->isWorking(), !stop);
        if (stop) {
            QCOMPARE(c.f.dataFrames().size(), std::size_t{1});
            QCOMPARE(c.f.device.frames().back(), kStop);
            QVERIFY(c.f.sent.isEmpty());
            QVERIFY(!c.f.session->state().portOpen);
            QVERIFY(!c.f.session->isPolling());
        } else {
            QCOMPARE(c.f.device.frames(),
                     (std::vector<Frame>{kConfigureDefault, kStart, dataFrame(bytes.left(255)),
                                         kProbeFrame, kConfigureDefault, kStart,
                                         dataFrame(bytes.mid(255))}));
            QCOMPARE(c.f.sent, bytes.mid(255));
        }
    }

    // No tick runs while a question is open, nor while the gate says no.
    void noTickWhileAsked() {
        ConnectedPort c;
        c.f.device.enqueue(Behaviour::silent());
        QVERIFY(c.arrive(pattern(10)));
        std::size_t framesDuringQuestion = 0;
        c.f.prompts.onQuestion = [&] {
            QVERIFY(c.arrive(pattern(10, 1)));
            c.f.session->tick();
            framesDuringQuestion = c.f.device.frameCount();
        };
        const std::size_t before = c.f.device.frameCount();
        c.f.session->tick();
        QCOMPARE(framesDuringQuestion, before + 1);
        QVERIFY(waitForDeviceBack(*c.f.session));
        c.f.session->tick();
        QCOMPARE(c.f.dataFrames().back(), dataFrame(pattern(10, 1)));

        bool open = false;
        c.f.session->setTickGate([&] { return !open; });
        open = true;
        QVERIFY(c.arrive(pattern(5, 2)));
        c.f.session->tick();
        QCOMPARE(c.f.dataFrames().back(), dataFrame(pattern(10, 1)));
        open = false;
        c.f.session->tick();
        QCOMPARE(c.f.dataFrames().back(), dataFrame(pattern(5, 2)));
    }

    // The running poll forwards, sleeps when the port is idle and wakes on input.
    void pollSleepsAndWakes() {
        ConnectedPort c;
        // ConnectedPort has stopped the timer, so it is started again here to let the poll run by
        // itself.
        c.f.pollTimer()->start();
        QTRY_VERIFY_WITH_TIMEOUT(!c.f.pollTimer()->isActive(), 5000);
        // isPolling() says that forwarding is on, not that the timer runs: it stays true while the
        // poll sleeps.
        QVERIFY(c.f.session->isPolling());
        // At 255 bytes a chunk this takes at least eight ticks, so the poll has to stay awake
        // after the input that woke it.
        const QByteArray bytes = pattern(2000, 5);
        QVERIFY(c.pty.writeAll(bytes));
        QTRY_COMPARE_WITH_TIMEOUT(c.f.sent, bytes, 10000);
        QVERIFY(c.f.session->isPolling());
    }

    // A failing port is told once, whether the poll ticks or sleeps when it fails; forwarding
    // goes on and Disconnect still works.
    void portFailureToldOnce_data() {
        QTest::addColumn<bool>("asleep");
        QTest::addRow("while the poll ticks") << false;
        QTest::addRow("while the poll sleeps") << true;
    }
    void portFailureToldOnce() {
        QFETCH(bool, asleep);
        ConnectedPort c;
        c.f.pollTimer()->start();
        if (asleep)
            QTRY_VERIFY_WITH_TIMEOUT(!c.f.pollTimer()->isActive(), 5000);
        c.pty.closeMaster();
        QTRY_COMPARE_WITH_TIMEOUT(c.f.failures.size(), 1, 5000);
        QTest::qWait(100);
        QCOMPARE(c.f.failures, QList<SessionFailure>{SessionFailure::Port});
        QCOMPARE(c.f.failureTexts.front(),
                 c.pty.slaveName() + QStringLiteral(": Input/output error"));
        QVERIFY(c.f.session->isWorking());
        QVERIFY(!c.f.session->state().portOpen);
        QVERIFY(!c.f.pollTimer()->isActive());
        QVERIFY(c.f.session->disconnectBridge());
        QVERIFY(!c.f.session->isPolling());
    }

    // A manual send goes out in frames of at most 255 bytes and stops at the first failure.
    void manualSend_data() {
        QTest::addColumn<int>("size");
        // Counts data frames from 0. In the row with 1, the first 255 bytes are acknowledged and
        // told, the second frame goes out unanswered, and the last 90 bytes are never sent.
        QTest::addColumn<int>("silentFrame"); // -1: all acknowledged
        QTest::addColumn<int>("framesSent");
        QTest::addColumn<int>("bytesTold");
        QTest::addRow("empty payload: one empty frame") << 0 << -1 << 1 << 0;
        QTest::addRow("600 bytes: 255, 255, 90") << 600 << -1 << 3 << 600;
        QTest::addRow("second frame silent: the rest not sent") << 600 << 1 << 2 << 255;
    }
    void manualSend() {
        QFETCH(int, size);
        QFETCH(int, silentFrame);
        QFETCH(int, framesSent);
        QFETCH(int, bytesTold);
        SessionFixture f;
        QVERIFY(f.connect());
        int frame = 0;
        f.device.setScript([&](const std::vector<std::uint8_t>& bytes) {
            // The order of the two conditions matters: `frame` advances only for data frames, so
            // other commands do not shift the count.
            if (bytes.front() == 0x03 && frame++ == silentFrame)
                return Behaviour::silent();
            return Behaviour::acknowledge();
        });
        const QByteArray payload = pattern(size);
        f.session->send(bytesOf(payload));
        QCOMPARE(f.dataFrames().size(), static_cast<std::size_t>(framesSent));
        QCOMPARE(f.sent, payload.left(bytesTold));
        // The failed frame leads to one question, however many bytes were still to go, and the
        // session keeps working afterwards.
        QCOMPARE(f.prompts.asked.size(), silentFrame < 0 ? 0 : 1);
        QVERIFY(f.session->isWorking());
    }

    // Bytes the device returns reach the port and are told; without a port they are only told.
    void returnedBytes_data() {
        QTest::addColumn<bool>("withPort");
        QTest::addRow("to the port") << true;
        QTest::addRow("no local port") << false;
    }
    void returnedBytes() {
        QFETCH(bool, withPort);
        PtyPair pty;
        SessionFixture f;
        QVERIFY(f.connect(withPort ? std::optional(pty.slavePath()) : std::nullopt));
        PeerConnection device = f.device.connectBack("127.0.0.1", f.session->state().listenPort);
        QVERIFY(device.isOpen());
        const QByteArray bytes = pattern(600, 9);
        QVERIFY(device.send(bytesOf(bytes)));
        QTRY_COMPARE_WITH_TIMEOUT(f.received(), bytes, 5000);
        if (withPort)
            QCOMPARE(pty.readExactly(bytes.size()), bytes);
    }

    // A connection from another address is closed at once and told, never served.
    void strangerRefusedAndTold() {
        SessionFixture f;
        QSignalSpy refused(f.session.get(), &BridgeSession::refused);
        QVERIFY(f.connect());
        PeerConnection stranger =
            PeerConnection::open("127.0.0.3", "127.0.0.1", f.session->state().listenPort);
        QVERIFY(stranger.isOpen());
        QVERIFY(stranger.send(bytesOf(QByteArrayLiteral("not the device"))));
        QVERIFY(stranger.waitForPeerClose(5s));
        QTRY_VERIFY_WITH_TIMEOUT(!refused.isEmpty(), 5000);
        QCOMPARE(refused.first().at(0).toString(), QStringLiteral("127.0.0.3"));
        QCOMPARE(refused.first().at(1).toInt(), 1);
        QVERIFY(f.received().isEmpty());
    }

    // Shutdown while forwarding ends every part; a second call and the destructor do nothing more.
    void shutdownWhileWorking() {
        ConnectedPort c;
        PeerConnection device =
            c.f.device.connectBack("127.0.0.1", c.f.session->state().listenPort);
        QVERIFY(device.isOpen());
        QTRY_COMPARE_WITH_TIMEOUT(c.f.session->state().returnConnections, std::size_t{1}, 5000);
        c.f.session->shutdown();
        QVERIFY(!c.f.session->state().portOpen);
        QVERIFY(!c.f.session->isPolling());
        QVERIFY(!c.f.session->state().listening);
        QCOMPARE(c.f.session->state().returnConnections, std::size_t{0});
        c.f.session->shutdown();
        QVERIFY(device.waitForPeerClose(5s));
    }

    // The device watch ------------------------------------------------------------------------

    // A quiet line is probed with an empty Data frame once per interval; a busy one is not.
    void probesOnlyAQuietLine() {
        PtyPair pty;
        SessionFixture f({400ms, 400ms}, {}, 150ms);
        QVERIFY(f.connect(pty.slavePath()));
        QTRY_VERIFY_WITH_TIMEOUT(f.device.frameCount() >= 4, 5000); // Configure, Start, 2 probes
        const std::vector<Frame> quiet = f.device.frames();
        QCOMPARE(quiet[2], kProbeFrame);
        QCOMPARE(quiet[3], kProbeFrame);

        const std::size_t before = f.device.frameCount();
        for (int i = 0; i < 20; ++i) {
            QVERIFY(pty.writeAll(pattern(10, i)));
            QTRY_COMPARE_WITH_TIMEOUT(f.sent.size(), 10 * (i + 1), 5000);
            QTest::qWait(20);
        }
        const std::vector<Frame> busy = f.device.frames();
        // While chunks flow nothing but the chunks reaches the device (a probe may have been
        // on its way when the first chunk came).
        int probes = 0;
        for (std::size_t i = before; i < busy.size(); ++i)
            probes += busy[i] == kProbeFrame ? 1 : 0;
        QVERIFY2(probes <= 1, qPrintable(QString::number(probes)));
        QVERIFY(f.session->state().deviceState.answers);
    }

    // A device that stops answering is probed at once, then at an interval that doubles; when it
    // answers again it is configured with the line in force and started before anything else.
    void awayThenBackIsSetUpAgain() {
        std::atomic<bool> away = false;
        SessionFixture f({400ms, 400ms}, {}, 100ms);
        f.device.setScript([&away](const Frame& frame) {
            return away && frame.front() == 0x03 ? Behaviour::closeWithoutReply()
                                                 : Behaviour::acknowledge();
        });
        QSignalSpy changes(f.session.get(), &BridgeSession::deviceChanged);
        const LineSettings line{9600, 7, 2, Parity::Even};
        QVERIFY(f.connect(std::nullopt, line));
        away = true;
        QTRY_VERIFY_WITH_TIMEOUT(changes.size() >= 4, 10000);
        std::vector<std::chrono::milliseconds> waits;
        for (int i = 0; i < 4; ++i) {
            const auto state = changes.at(i).at(0).value<DeviceState>();
            QVERIFY(!state.answers);
            QCOMPARE(state.failedProbes, i);
            QCOMPARE(state.reason,
                     QStringLiteral("the device closed the connection without a reply"));
            waits.push_back(state.retryInterval);
        }
        QCOMPARE(waits, (std::vector<std::chrono::milliseconds>{100ms, 100ms, 200ms, 400ms}));
        QVERIFY(f.session->isWorking());

        const std::size_t before = f.device.frameCount();
        away = false;
        QVERIFY(waitForDeviceBack(*f.session));
        const std::vector<Frame> frames = f.device.frames();
        const Frame configure{0x01, 0x00, 0x00, 0x25, 0x80, 0x07, 0x02, 0x02};
        QCOMPARE(std::vector<Frame>(frames.begin() + static_cast<std::ptrdiff_t>(before),
                                    frames.begin() + static_cast<std::ptrdiff_t>(before) + 3),
                 (std::vector<Frame>{kProbeFrame, configure, kStart}));
        const DeviceState back = f.session->state().deviceState;
        QVERIFY(back.backAt.isValid());
        QVERIFY(back.absence >= 400ms);
    }

    // While the device does not answer, what the port brings is read and dropped, and counted;
    // a send sets the device up again first.
    void awayDropsAndCountsThenASendSetsUp() {
        std::atomic<bool> away = false;
        PtyPair pty;
        SessionFixture f({400ms, 400ms}, {}, 10s);
        f.device.setScript([&away](const Frame&) {
            return away ? Behaviour::closeWithoutReply() : Behaviour::acknowledge();
        });
        QVERIFY(f.connect(pty.slavePath()));
        f.pollTimer()->stop();
        QVERIFY(pty.arrive(pattern(100)));
        away = true;
        f.prompts.answers = {false};
        f.session->tick();
        QCOMPARE(f.prompts.asked, QList<Question>{Question::StopTransmission});
        // The probe right after the failure fails too; the next is ten seconds away.
        QTRY_COMPARE_WITH_TIMEOUT(f.session->state().deviceState.failedProbes, 1, 5000);
        const std::size_t before = f.device.frameCount();
        QVERIFY(pty.arrive(pattern(300, 1)));
        f.session->tick();
        f.session->tick();
        QCOMPARE(f.device.frameCount(), before);
        SessionCounts counts = f.session->state().counts;
        QCOMPARE(counts.portRead, 400u);
        QCOMPARE(counts.dropped, 400u);
        QCOMPARE(counts.droppedPieces, 3u);
        QCOMPARE(counts.droppedWhileAway, 400u); // the chunk that found it away among them
        QCOMPARE(counts.acknowledged, 0u);
        QCOMPARE(f.prompts.asked.size(), 1); // dropping while away asks nothing

        away = false;
        f.session->send(bytesOf(QByteArrayLiteral("hi")));
        const std::vector<Frame> frames = f.device.frames();
        QCOMPARE(
            std::vector<Frame>(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end()),
            (std::vector<Frame>{kConfigureDefault, kStart, dataFrame("hi")}));
        QVERIFY(f.session->state().deviceState.answers);
        QCOMPARE(f.sent, QByteArrayLiteral("hi"));
    }

    // A stop asked for (a signal not served yet) goes before the next exchange: no chunk is
    // sent, and a Connect under way does not send Start.
    void stopRequestGoesFirst() {
        {
            ConnectedPort c;
            bool pending = false;
            c.f.session->setStopRequest([&pending] { return pending; });
            QVERIFY(c.arrive(pattern(10)));
            pending = true;
            const std::size_t before = c.f.device.frameCount();
            c.f.session->tick();
            QCOMPARE(c.f.device.frameCount(), before);
            pending = false;
            c.f.session->tick();
            QCOMPARE(c.f.dataFrames(), std::vector<Frame>{dataFrame(pattern(10))});
        }
        SessionFixture f;
        std::atomic<bool> pending = false;
        f.session->setStopRequest([&pending] { return pending.load(); });
        f.device.setScript([&pending](const Frame&) {
            pending = true; // the signal comes while Configure is exchanged
            return Behaviour::acknowledge();
        });
        QVERIFY(!f.connect());
        QCOMPARE(f.device.frames(), std::vector<Frame>{kConfigureDefault});
        QVERIFY(!f.session->isWorking());
        QVERIFY(f.failures.isEmpty());
    }
};

QTEST_MAIN(tst_Session)
#include "tst_session.moc"
