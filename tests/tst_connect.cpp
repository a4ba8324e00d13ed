/*
 * Drives the program's window through its Connect button and checks that the controls, message
 * boxes, device frames, session state and serial port agree. A test builds its own WindowFixture,
 * which holds the window, a fake device and the recorded prompts; a PtyPair is added where a port
 * is to be opened. Clicks go in at the window, and the results are read back from the session,
 * from the frames the device got and from the boxes. The fake device answers by the behaviour set
 * at that moment, so a test can change it between clicks to let one step work and a later one
 * fail.
 */
#include <QCursor>
#include <QGuiApplication>
#include <QTest>

#include <chrono>

#include "device/ReturnChannel.h"
#include "platform/SerialPort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/WindowFixture.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

using Frame = std::vector<std::uint8_t>;
const Frame kStart{0x04};
const Frame kStop{0x02};
// One command byte, then the rate in four bytes, highest first, then data bits, stop bits and
// parity. Here 0x0001C200 is 115200, followed by 8 data bits, 1 stop bit and 0 for no parity.
const Frame kConfigureDefault{0x01, 0x00, 0x01, 0xC2, 0x00, 0x08, 0x01, 0x00};

// The texts are compared letter for letter, line break included, so a message reworded in the
// program has to be changed here too.
const QString kOpenFailed = QStringLiteral("Could not open serial port.");
const QString kConnectFailed = QStringLiteral("Connection to Keldora device failed.");
const QString kDisconnectAnyway =
    QStringLiteral("Connection to Keldora device failed.\r\nDo you want to disconnect anyway?");

// These controls must be enabled exactly while the window is not working, those in kTrafficGroup
// exactly while it is. A new control is covered only once its name stands in one of the two lists.
const char* const kSetupGroup[] = {"ComLbl",  "ComCmb",  "RateLbl", "RateCmb", "BitsLbl", "BitsCmb",
                                   "StopLbl", "StopCmb", "PrtyLbl", "PrtyCmb", "IPLbl",   "IpEdt"};
const char* const kTrafficGroup[] = {
    "SendEdt", "PlusLbl",  "ApendCmb", "ASCIIBtn", "HexBtn",   "DecimalBtn", "CRBtn",   "LFBtn",
    "CRLFBtn", "ClearBtn", "SendAMem", "SendHMem", "SendDMem", "RecAMem",    "RecHMem", "RecDMem"};

// Whether the wait cursor shows over the program right now.
bool waitCursorShows() {
    // overrideCursor() gives null when no override is set, so the null test has to come before
    // shape().
    const QCursor* cursor = QGuiApplication::overrideCursor();
    return cursor != nullptr && cursor->shape() == Qt::WaitCursor;
}

// The window shows the state that Working says: setup or traffic controls, the caption.
void verifyLook(const WindowFixture& f, bool working) {
    // A failed check returns from this helper only: the failure is recorded, but the calling test
    // goes on with its next line.
    QCOMPARE(f.frm->isWorking(), working);
    QCOMPARE(f.button(QStringLiteral("ConBtn"))->text(),
             working ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
    // The name doubles as the failure message, since the line number alone would not tell which
    // control of the loop was wrong.
    for (const char* name : kSetupGroup)
        QVERIFY2(f.control(QString::fromLatin1(name))->isEnabled() == !working, name);
    for (const char* name : kTrafficGroup)
        QVERIFY2(f.control(QString::fromLatin1(name))->isEnabled() == working, name);
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the rows for the
// slot without that ending, which then runs once per row.
class tst_Connect : public QObject {
    Q_OBJECT

private slots:
    // While an exchange holds the window's thread (Connect, Send, Disconnect) the wait cursor
    // shows; never over a box, and never once the click is done.
    void waitCursorWhileTheDeviceIsAsked() {
        WindowFixture f;
        QList<bool> cursorAtEvents;
        // The cursor is sampled from inside the signals, because the test gets no other chance to
        // look while a click is still being handled.
        QObject::connect(&f.frm->session(), &BridgeSession::workingChanged,
                         [&] { cursorAtEvents << waitCursorShows(); });
        QObject::connect(&f.frm->session(), &BridgeSession::sent,
                         [&] { cursorAtEvents << waitCursorShows(); });

        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        QVERIFY(!waitCursorShows());
        f.edit(QStringLiteral("SendEdt"))->setText(QStringLiteral("hello"));
        f.button(QStringLiteral("ASCIIBtn"))->click();
        QVERIFY(!waitCursorShows());
        f.clickConnect();
        QVERIFY(!f.frm->isWorking());
        // One sample each from connecting, sending and disconnecting. An additional or missing
        // signal fails here just as a false does.
        QCOMPARE(cursorAtEvents, (QList<bool>{true, true, true}));

        // With a device that no longer answers, the connect fails and a box comes up; its recorded
        // waitCursor tells what showed at that moment.
        f.device.setDefaultBehaviour(Behaviour::silent());
        f.clickConnect();
        QCOMPARE(f.prompts->texts(), QStringList{kConnectFailed});
        QVERIFY(!f.prompts->boxes.front().waitCursor);
        QVERIFY(!waitCursorShows());
    }

    // "None": the device is configured and started, no port is opened and nothing is polled.
    void connectWithoutPortAndBack() {
        WindowFixture f;
        f.clickConnect();
        verifyLook(f, true);
        QVERIFY(f.prompts->boxes.isEmpty());
        // The whole list is compared, so the order counts and an additional frame fails. No list
        // was touched, so the window's initial choices must yield kConfigureDefault.
        QCOMPARE(f.device.frames(), (std::vector<Frame>{kConfigureDefault, kStart}));
        QVERIFY(!f.frm->session().state().portOpen);
        QVERIFY(!f.frm->isPolling());
        QVERIFY(f.frm->session().state().listening);

        f.clickConnect();
        verifyLook(f, false);
        QVERIFY(f.prompts->boxes.isEmpty());
        QCOMPARE(f.device.frames().back(), kStop);
        QVERIFY(!f.frm->session().state().listening);
    }

    // The four numbers are positions in the window's lists, not values. The row for 9600 7 2 Even
    // picks entries 6, 2, 1 and 2, while its frame carries the values: 0x00002580 is 9600, then 7,
    // 2 and 2. An entry inserted into a list shifts the positions behind it.
    void configureFrameFollowsTheLists_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("stop");
        QTest::addColumn<int>("parity");
        QTest::addColumn<Frame>("frame");
        QTest::addRow("115200 8 1 None") << 12 << 3 << 0 << 0 << kConfigureDefault;
        QTest::addRow("9600 7 2 Even")
            << 6 << 2 << 1 << 2 << Frame{0x01, 0x00, 0x00, 0x25, 0x80, 0x07, 0x02, 0x02};
        // 0x0003E800 is 256000, a rate that does not fit in 16 bits. The last byte is 1 for Odd,
        // where Even gives 2.
        QTest::addRow("256000 5 1 Odd")
            << 14 << 0 << 0 << 1 << Frame{0x01, 0x00, 0x03, 0xE8, 0x00, 0x05, 0x01, 0x01};
        QTest::addRow("110 6 2 None")
            << 0 << 1 << 1 << 0 << Frame{0x01, 0x00, 0x00, 0x00, 0x6E, 0x06, 0x02, 0x00};
    }
    // With a real port: it is opened with the same settings and the poll runs.
    void configureFrameFollowsTheLists() {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(int, stop);
        QFETCH(int, parity);
        QFETCH(Frame, frame);
        PtyPair pty;
        // The pair is declared before the window and so destroyed after it; the port outlasts
        // whatever the window has open on it.
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.combo(QStringLiteral("RateCmb"))->setCurrentIndex(rate);
        f.combo(QStringLiteral("BitsCmb"))->setCurrentIndex(bits);
        f.combo(QStringLiteral("StopCmb"))->setCurrentIndex(stop);
        f.combo(QStringLiteral("PrtyCmb"))->setCurrentIndex(parity);
        f.clickConnect();
        verifyLook(f, true);
        QCOMPARE(f.device.frames(), (std::vector<Frame>{frame, kStart}));
        QVERIFY(f.frm->session().state().portOpen);
        // The rate set on the port itself is compared with the text in the list, so device and
        // port are shown to get the same one.
        QCOMPARE(pty.slaveBaudRate(), f.combo(QStringLiteral("RateCmb"))->currentText().toUInt());
        QVERIFY(f.frm->isPolling());

        f.clickConnect();
        verifyLook(f, false);
        QVERIFY(!f.frm->session().state().portOpen);
        QVERIFY(!f.frm->isPolling());
    }

    // A port that another program holds: one message, no device traffic.
    void portHeldElsewhere() {
        PtyPair pty;
        SerialPort other;
        // Keeps the port taken for the whole test. That the device then sees no connection shows
        // the order: the port is opened before the device is asked.
        other.open(pty.slavePath(), LineSettings{});
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.clickConnect();
        QCOMPARE(f.prompts->texts(), QStringList{kOpenFailed});
        QCOMPARE(f.prompts->boxes.front().caption, QStringLiteral("Error"));
        QCOMPARE(f.device.connectionCount(), std::size_t{0});
        verifyLook(f, false);
    }

    // The frames column fixes where the sequence stops: after a failed Configure no Start is sent,
    // and after a failed Start no Stop.
    void deviceFailsToStart_data() {
        QTest::addColumn<Behaviour>("configure");
        QTest::addColumn<Behaviour>("start");
        QTest::addColumn<std::vector<Frame>>("frames");
        QTest::addRow("silent device") << Behaviour::silent() << Behaviour::acknowledge()
                                       << std::vector<Frame>{kConfigureDefault};
        QTest::addRow("Configure refused") << Behaviour::reply({0x00}) << Behaviour::acknowledge()
                                           << std::vector<Frame>{kConfigureDefault};
        QTest::addRow("Start answered with 0x01, no Stop follows")
            << Behaviour::acknowledge() << Behaviour::reply({0x01})
            << std::vector<Frame>{kConfigureDefault, kStart};
        QTest::addRow("Start closed without reply")
            << Behaviour::acknowledge() << Behaviour::closeWithoutReply()
            << std::vector<Frame>{kConfigureDefault, kStart};
    }
    // A failed exchange: the message, the port opened for it closed again, no listener.
    void deviceFailsToStart() {
        QFETCH(Behaviour, configure);
        QFETCH(Behaviour, start);
        QFETCH(std::vector<Frame>, frames);
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        // Behaviours are chosen by the command byte of the frame, 0x01 for Configure and 0x04 for
        // Start.
        f.device.setBehaviour(0x01, configure);
        f.device.setBehaviour(0x04, start);
        f.selectPort(pty.slaveName());
        f.clickConnect();
        QCOMPARE(f.prompts->texts(), QStringList{kConnectFailed});
        QCOMPARE(f.device.frames(), frames);
        verifyLook(f, false);
        QVERIFY(!f.frm->session().state().portOpen);
        QVERIFY(!f.frm->session().state().listening);
        QVERIFY(!f.frm->isPolling());
        // The port is free again for the next attempt.
        SerialPort again;
        again.open(pty.slavePath(), LineSettings{});
    }

    void nothingToConnectWith_data() {
        QTest::addColumn<QString>("list");
        QTest::addRow("no port selected") << QStringLiteral("ComCmb");
        QTest::addRow("no rate selected") << QStringLiteral("RateCmb");
        QTest::addRow("no data bits selected") << QStringLiteral("BitsCmb");
        QTest::addRow("no stop bits selected") << QStringLiteral("StopCmb");
        QTest::addRow("no parity selected") << QStringLiteral("PrtyCmb");
    }
    // A list without a selection: Connect does nothing visible and sends nothing.
    void nothingToConnectWith() {
        QFETCH(QString, list);
        WindowFixture f;
        // Index -1 clears the one list under test. The others keep their choice, so a single empty
        // list must be enough to hold Connect back.
        f.combo(list)->setCurrentIndex(-1);
        f.clickConnect();
        QVERIFY(f.prompts->boxes.isEmpty());
        QCOMPARE(f.device.connectionCount(), std::size_t{0});
        verifyLook(f, false);
    }

    // The device is gone at Disconnect: No keeps forwarding as it was, Yes ends it.
    void disconnectWithDeviceGone() {
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.clickConnect();
        verifyLook(f, true);

        // Silent only from here on: Configure and Start have been acknowledged, and just the Stop
        // goes unanswered.
        f.device.setDefaultBehaviour(Behaviour::silent());
        f.prompts->answers = {false};
        f.clickConnect();
        QCOMPARE(f.prompts->texts(), QStringList{kDisconnectAnyway});
        QVERIFY(f.prompts->boxes.front().question);
        verifyLook(f, true);
        QVERIFY(f.frm->session().state().portOpen);
        QVERIFY(f.frm->session().state().listening);
        QVERIFY(f.frm->isPolling());

        f.prompts->answers = {true};
        f.clickConnect();
        // Recorded boxes add up over the test, so the second question makes two.
        QCOMPARE(f.prompts->boxes.size(), 2);
        verifyLook(f, false);
        QVERIFY(!f.frm->session().state().portOpen);
        QVERIFY(!f.frm->session().state().listening);
        QVERIFY(!f.frm->isPolling());
    }

    // Closing the window while forwarding runs stops the device first.
    void shutdownWhileWorking() {
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.clickConnect();
        verifyLook(f, true);
        // Destroying the window is the shutdown. The fixture's device and prompts can still be
        // read afterwards, but f.frm is null from here on.
        f.frm.reset();
        QCOMPARE(f.device.frames().back(), kStop);
        QVERIFY(f.prompts->boxes.isEmpty());
        SerialPort again;
        again.open(pty.slavePath(), LineSettings{});
    }

    // At shutdown an unacknowledged Stop asks, and either answer ends the program alike.
    void shutdownWithDeviceGone() {
        WindowFixture f;
        f.clickConnect();
        f.device.setDefaultBehaviour(Behaviour::silent());
        f.prompts->answers = {false};
        f.frm.reset();
        QCOMPARE(f.prompts->texts(), QStringList{kDisconnectAnyway});
        // The question comes up when the window itself no longer shows.
        QVERIFY(!f.prompts->boxes.front().windowVisible);
    }

    // Only the device that answered may use the return channel.
    void listenerAcceptsTheDeviceOnly() {
        WindowFixture f;
        f.clickConnect();
        QCOMPARE(f.frm->session().state().devicePeer.has_value(), true);
        const std::uint16_t port = f.frm->session().state().listenPort;
        PeerConnection stranger = PeerConnection::open("127.0.0.3", "127.0.0.1", port);
        // The system completes a connection before the program learns who is calling, so the
        // stranger gets through at first and its rejection shows as a close.
        QVERIFY(stranger.isOpen());
        QVERIFY(stranger.waitForPeerClose(5000ms));
    }
};

// Creates a GUI application object, which the window and the override cursor need.
QTEST_MAIN(tst_Connect)
#include "tst_connect.moc"
