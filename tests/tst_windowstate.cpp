/*
 * Checks stateTip() in two ways. A data table feeds it hand-made BridgeFacts and compares the full
 * text for the button, the sent views and the received views. The window tests run a
 * WindowFixture, hover by event and read what the widgets show; where they build the expected text
 * with stateTip() itself, they test the facts the window gathers, not the wording. The later tests
 * follow a port that fails and returns, and Keldora's virtual port up to Disconnect, window close
 * or refusal. All share one temporary folder, so a link name used twice must be free again when
 * the next test begins.
 */
#include <QDateTime>
// What the window shows of the session beyond its controls: the tooltips of the Connect button
// and of the views, as a table of states and through the real window; and that a report which
// only informs (OK) holds nothing up while it is open.
#include <QApplication>
#include <QFile>
#include <QHelpEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <chrono>
#include <memory>

#include "app/StateTips.h"
#include "platform/SerialPort.h"
#include "tests/support/FileStates.h"
#include "tests/support/LocalEnds.h"
#include "tests/support/OddTargets.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestBytes.h"
#include "tests/support/WindowFixture.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

constexpr int kWait = 10000; // ms for anything that should happen at once

BridgeFacts connected() {
    BridgeFacts facts;
    facts.working = true;
    facts.device = QStringLiteral("127.0.0.2");
    facts.port = QStringLiteral("/tmp/ttyV0");
    facts.portOpen = true;
    facts.listening = true;
    facts.listenAddress = QStringLiteral("127.0.1.1");
    facts.listenPort = 2321;
    facts.sent = 1234;
    facts.received = 56;
    return facts;
}

// The tooltip that hovering over `widget` shows.
QString tooltipOf(QWidget* widget) {
    QToolTip::hideText();
    const QPoint inside(widget->width() / 2, widget->height() / 2);
    QHelpEvent help(QEvent::ToolTip, inside, widget->mapToGlobal(inside));
    // sendEvent() runs the handler before it returns, so the tip can be read on the next line,
    // with no real mouse and no hover delay. The event carries the same point in widget and in
    // screen coordinates, as a real hover would.
    QApplication::sendEvent(widget, &help);
    return QToolTip::text();
}

} // namespace

// Qt Test runs the slots in the order in which they are declared, on one object, so `folder` lives
// through all of them. The port tests reuse the name ttyV0 in it and the virtual port tests the
// name ttyKeldora.
class tst_WindowState : public QObject {
    Q_OBJECT

    QTemporaryDir folder;

    // A virtual port as socat makes one: a link to a pseudo-terminal, which can be pointed at a
    // new one when the old one has gone.
    QString linkTo(const PtyPair& pty) {
        const QString link = folder.filePath(QStringLiteral("ttyV0"));
        // QFile::link() fails when the name is taken, so the old link goes first. Only the link is
        // removed, not the terminal behind it, and on the first call there is nothing to remove,
        // which is why the result is not checked. The caller gets an empty string if the new link
        // could not be made.
        QFile::remove(link);
        if (!QFile::link(pty.slaveName(), link))
            return {};
        return link;
    }

private slots:
    // A failure in initTestCase() makes Qt Test skip the remaining tests, which would otherwise
    // fail one by one on paths in a folder that does not exist.
    void initTestCase() { QVERIFY(folder.isValid()); }

    // One row is one state of the session and the three texts that belong to it. The texts are
    // written out in full, so the order of the lines and the line breaks are checked as well; a
    // change of wording in stateTip() has to be repeated here.
    void tips_data() {
        QTest::addColumn<BridgeFacts>("facts");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("sentViews");
        QTest::addColumn<QString>("receivedViews");

        const QString notConnected = QStringLiteral("Not connected.");
        QTest::addRow("not connected")
            << BridgeFacts{} << notConnected << notConnected << notConnected;
        // Device, port and counts stay filled in; only `working` is false. That alone has to
        // reduce all three tips to "Not connected.", so stale figures never show as if they were
        // current.
        BridgeFacts afterDisconnect = connected();
        afterDisconnect.working = false;
        QTest::addRow("after Disconnect, with counts of the last connection")
            << afterDisconnect << notConnected << notConnected << notConnected;

        QTest::addRow("connected, listening on the host name's address")
            << connected()
            << QStringLiteral("Connected to 127.0.0.2.\n"
                              "Serial port: /tmp/ttyV0.\n"
                              "Listening on 127.0.1.1, port 2321.\n"
                              "Since Connect: 1234 bytes sent, 56 bytes received.")
            << QStringLiteral("Sent to 127.0.0.2 since Connect: 1234 bytes.\n"
                              "Serial port: /tmp/ttyV0.")
            << QStringLiteral("Received from 127.0.0.2 since Connect: 56 bytes.\n"
                              "Listening on 127.0.1.1, port 2321.\n"
                              "Serial port: /tmp/ttyV0.");

        // An empty listenAddress stands for all addresses. The counts 1 and 0 check the plural: "1
        // byte" but "0 bytes", in the button's summary as well as in the views' own lines.
        BridgeFacts everywhere = connected();
        everywhere.device = QStringLiteral("192.0.2.10");
        everywhere.listenAddress.clear();
        everywhere.sent = 1;
        everywhere.received = 0;
        QTest::addRow("listening on all addresses, one byte sent")
            << everywhere
            << QStringLiteral("Connected to 192.0.2.10.\n"
                              "Serial port: /tmp/ttyV0.\n"
                              "Listening on all addresses, port 2321.\n"
                              "Since Connect: 1 byte sent, 0 bytes received.")
            << QStringLiteral("Sent to 192.0.2.10 since Connect: 1 byte.\n"
                              "Serial port: /tmp/ttyV0.")
            << QStringLiteral("Received from 192.0.2.10 since Connect: 0 bytes.\n"
                              "Listening on all addresses, port 2321.\n"
                              "Serial port: /tmp/ttyV0.");

        // Without listening nothing can come in, so the received count is 0 here. The notice takes
        // the place of the "Listening on" line in the button's tip and in the received views; the
        // sent views leave it out, as sending does not depend on it. listenPort stays set because
        // the notice names it.
        BridgeFacts deaf = connected();
        deaf.listening = false;
        deaf.received = 0;
        const QString notListening = QStringLiteral(
            "Not listening: port 2321 could not be opened, so nothing the device returns can "
            "arrive.");
        QTest::addRow("listening failed")
            << deaf
            << QStringLiteral("Connected to 127.0.0.2.\nSerial port: /tmp/ttyV0.\n") +
                   notListening +
                   QStringLiteral("\nSince Connect: 1234 bytes sent, 0 bytes received.")
            << QStringLiteral("Sent to 127.0.0.2 since Connect: 1234 bytes.\n"
                              "Serial port: /tmp/ttyV0.")
            << QStringLiteral("Received from 127.0.0.2 since Connect: 0 bytes.\n") + notListening +
                   QStringLiteral("\nSerial port: /tmp/ttyV0.");

        BridgeFacts waiting = connected();
        // Both flags matter: portOpen says that the port cannot be used now, waitingForPort that
        // it is expected back. The received views gain one more line, `nowhere`, since the
        // device's bytes still arrive and are shown while no port takes them.
        waiting.portOpen = false;
        waiting.waitingForPort = true;
        const QString waitingLine =
            QStringLiteral("Serial port /tmp/ttyV0 failed; waiting for it to come back.");
        const QString nowhere =
            QStringLiteral("Received bytes are shown here and written to no port.");
        QTest::addRow("waiting for the port to come back")
            << waiting
            << QStringLiteral("Connected to 127.0.0.2.\n") + waitingLine +
                   QStringLiteral("\nListening on 127.0.1.1, port 2321.\n"
                                  "Since Connect: 1234 bytes sent, 56 bytes received.")
            << QStringLiteral("Sent to 127.0.0.2 since Connect: 1234 bytes.\n") + waitingLine
            << QStringLiteral("Received from 127.0.0.2 since Connect: 56 bytes.\n"
                              "Listening on 127.0.1.1, port 2321.\n") +
                   waitingLine + u'\n' + nowhere;

        // Copied from `waiting`, so portOpen is still false; with waitingForPort false as well the
        // text changes from waiting to giving up. The path is a pseudo-terminal's own name and not
        // a link, as the two cases differ in that.
        BridgeFacts gone = waiting;
        gone.port = QStringLiteral("/dev/pts/3");
        gone.waitingForPort = false;
        const QString goneLine =
            QStringLiteral("Serial port /dev/pts/3 failed and is not opened again.");
        QTest::addRow("a pseudo-terminal itself failed: not opened again")
            << gone
            << QStringLiteral("Connected to 127.0.0.2.\n") + goneLine +
                   QStringLiteral("\nListening on 127.0.1.1, port 2321.\n"
                                  "Since Connect: 1234 bytes sent, 56 bytes received.")
            << QStringLiteral("Sent to 127.0.0.2 since Connect: 1234 bytes.\n") + goneLine
            << QStringLiteral("Received from 127.0.0.2 since Connect: 56 bytes.\n"
                              "Listening on 127.0.1.1, port 2321.\n") +
                   goneLine + u'\n' + nowhere;

        // The device stopped answering: since when and why, and what was lost meanwhile.
        BridgeFacts away = connected();
        away.deviceState.answers = false;
        // The state keeps UTC and the tip shows local time, so the expected line converts the same
        // value in the same way. The row therefore passes in whatever time zone the test runs.
        away.deviceState.awaySince = QDateTime::currentDateTimeUtc();
        away.deviceState.reason = QStringLiteral("connection refused");
        away.deviceState.retryInterval = std::chrono::seconds(2);
        // Dropped bytes are those read from the port that the device did not take, so the sent
        // views tell them and the received views do not. The button's tip sums up both kinds of
        // loss in one line, and names the kind that is still 0 once the other is not.
        away.dropped = 300;
        away.droppedPieces = 2;
        const QString awayLine =
            QStringLiteral("The device at 127.0.0.2 does not answer since %1 (connection "
                           "refused); Keldora tries again every 2 s.")
                .arg(away.deviceState.awaySince.toLocalTime().toString(QStringLiteral("HH:mm:ss")));
        QTest::addRow("the device does not answer, bytes dropped")
            << away
            << QStringLiteral("Connected to 127.0.0.2.\n") + awayLine +
                   QStringLiteral("\nSerial port: /tmp/ttyV0.\n"
                                  "Listening on 127.0.1.1, port 2321.\n"
                                  "Since Connect: 1234 bytes sent, 56 bytes received.\n"
                                  "Lost since Connect: 300 bytes dropped in 2 pieces, 0 bytes not "
                                  "written to the port.")
            << QStringLiteral("Sent to 127.0.0.2 since Connect: 1234 bytes.\n"
                              "Serial port: /tmp/ttyV0.\n"
                              "Dropped since Connect: 300 bytes, read from the port and not taken "
                              "by the device.\n") +
                   awayLine
            << QStringLiteral("Received from 127.0.0.2 since Connect: 56 bytes.\n"
                              "Listening on 127.0.1.1, port 2321.\n"
                              "Serial port: /tmp/ttyV0.");

        BridgeFacts back = connected();
        back.deviceState.backAt = QDateTime::currentDateTimeUtc();
        // 12345 ms has to come out as "12.3 s", with one decimal. `answers` keeps its default
        // here: the device is back, and the tip tells of the past absence in the button's text
        // only.
        back.deviceState.absence = std::chrono::milliseconds(12345);
        // The counterpart of the dropped bytes above: a byte from the device that did not reach
        // the port is told in the received views, not in the sent ones. The button's line appears
        // with "0 bytes dropped in 0 pieces" because the other figure is 1; in rows where both are
        // 0 there is no such line.
        back.notWritten = 1;
        QTest::addRow("the device came back, a byte not written")
            << back
            << QStringLiteral("Connected to 127.0.0.2.\n"
                              "The device at 127.0.0.2 came back at %1 after 12.3 s and was set up "
                              "again.\n"
                              "Serial port: /tmp/ttyV0.\n"
                              "Listening on 127.0.1.1, port 2321.\n"
                              "Since Connect: 1234 bytes sent, 56 bytes received.\n"
                              "Lost since Connect: 0 bytes dropped in 0 pieces, 1 byte not written "
                              "to the port.")
                   .arg(back.deviceState.backAt.toLocalTime().toString(QStringLiteral("HH:mm:ss")))
            << QStringLiteral("Sent to 127.0.0.2 since Connect: 1234 bytes.\n"
                              "Serial port: /tmp/ttyV0.")
            << QStringLiteral("Received from 127.0.0.2 since Connect: 56 bytes.\n"
                              "Listening on 127.0.1.1, port 2321.\n"
                              "Serial port: /tmp/ttyV0.\n"
                              "Not written to the port since Connect: 1 byte.");

        // The flags are the same as for the port that failed for good: not open and not waited
        // for. The empty name is what makes the difference, and the tip says "None" instead of
        // reporting a failure. The received views still add that the bytes go to no port.
        BridgeFacts none = connected();
        none.port.clear();
        none.portOpen = false;
        QTest::addRow("no local port (None)")
            << none
            << QStringLiteral("Connected to 127.0.0.2.\n"
                              "Serial port: None.\n"
                              "Listening on 127.0.1.1, port 2321.\n"
                              "Since Connect: 1234 bytes sent, 56 bytes received.")
            << QStringLiteral("Sent to 127.0.0.2 since Connect: 1234 bytes.\n"
                              "Serial port: None.")
            << QStringLiteral("Received from 127.0.0.2 since Connect: 56 bytes.\n"
                              "Listening on 127.0.1.1, port 2321.\n"
                              "Serial port: None.\n") +
                   nowhere;

        // virtualPort changes how the port's line begins, from "Serial port:" to "Keldora virtual
        // port:". followedLine is shown by the button only; the views name the port and leave the
        // line settings out.
        BridgeFacts virtualPort = connected();
        virtualPort.port = QStringLiteral("/tmp/ttyKeldora-alice");
        virtualPort.virtualPort = true;
        virtualPort.followedLine = QStringLiteral("9600 8N1");
        const QString virtualLine = QStringLiteral("Keldora virtual port: /tmp/ttyKeldora-alice.");
        QTest::addRow("Keldora's virtual port, with the line that its program set")
            << virtualPort
            << QStringLiteral("Connected to 127.0.0.2.\n") + virtualLine +
                   QStringLiteral("\nLine: 9600 8N1, as the program on the port set it.\n"
                                  "Listening on 127.0.1.1, port 2321.\n"
                                  "Since Connect: 1234 bytes sent, 56 bytes received.")
            << QStringLiteral("Sent to 127.0.0.2 since Connect: 1234 bytes.\n") + virtualLine
            << QStringLiteral("Received from 127.0.0.2 since Connect: 56 bytes.\n"
                              "Listening on 127.0.1.1, port 2321.\n") +
                   virtualLine;
    }
    // Calls stateTip() directly, without a window or a session, once for each place and row. The
    // window tests below can then use stateTip() to build their expected texts.
    void tips() {
        QFETCH(BridgeFacts, facts);
        QFETCH(QString, button);
        QFETCH(QString, sentViews);
        QFETCH(QString, receivedViews);
        QCOMPARE(stateTip(facts, TipPlace::ConnectButton), button);
        QCOMPARE(stateTip(facts, TipPlace::SentViews), sentViews);
        QCOMPARE(stateTip(facts, TipPlace::ReceivedViews), receivedViews);
    }

    // The real window: the tooltips follow the session as it connects, moves bytes both ways,
    // loses its port and disconnects, and say so when nothing can be listened for.
    void windowTips() {
        auto pty = std::make_unique<PtyPair>();
        const QString link = linkTo(*pty);
        QVERIFY(!link.isEmpty());
        WindowFixture f({link});
        f.frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.frm.get()));
        QPushButton* button = f.button(QStringLiteral("ConBtn"));
        QCOMPARE(tooltipOf(button), QStringLiteral("Not connected."));
        // A disabled view tells it too.
        QVERIFY(!f.view(QStringLiteral("SendAMem"))->isEnabled());
        // The event goes to the viewport, the inner widget that lies under the mouse in a
        // scrolling view. Further down the received views are asked through the view itself, so
        // the tip has to appear by both ways.
        QCOMPARE(tooltipOf(f.view(QStringLiteral("SendAMem"))->viewport()),
                 QStringLiteral("Not connected."));

        f.selectPort(link);
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        // The port number is taken from the session once it is connected, as the device's
        // connection below needs the number that is really in use, and so does the expected tip.
        const std::uint16_t listenPort = f.frm->session().state().listenPort;
        PeerConnection device = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", listenPort);
        QVERIFY(device.send(asBytes(QByteArrayLiteral("down"))));
        QCOMPARE(pty->readExactly(4), QByteArrayLiteral("down"));
        QVERIFY(pty->writeAll(QByteArrayLiteral("up!")));
        // Bytes from the port count as sent to the device, so "up!" shows in a Send view and
        // "down" in a Rec view. Waiting for both texts also settles the counts, 3 and 4, before
        // the tips are compared; hovering earlier could catch the session halfway.
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("SendAMem"))->text(), QStringLiteral("up!"),
                                  kWait);
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("RecAMem"))->text(), QStringLiteral("down"),
                                  kWait);

        // Filled in by hand from what the test did, not copied from the window. If the window
        // passed a wrong count, port or address to stateTip(), the comparison would show it.
        BridgeFacts facts;
        facts.working = true;
        facts.device = QStringLiteral("127.0.0.2");
        facts.port = link;
        facts.portOpen = true;
        facts.listening = true;
        facts.listenAddress = QStringLiteral("127.0.0.1");
        facts.listenPort = listenPort;
        facts.sent = 3;
        facts.received = 4;
        QCOMPARE(tooltipOf(button), stateTip(facts, TipPlace::ConnectButton));
        for (const char* name : {"SendAMem", "SendHMem", "SendDMem"})
            QCOMPARE(tooltipOf(f.view(QString::fromLatin1(name))->viewport()),
                     stateTip(facts, TipPlace::SentViews));
        for (const char* name : {"RecAMem", "RecHMem", "RecDMem"})
            QCOMPARE(tooltipOf(f.view(QString::fromLatin1(name))),
                     stateTip(facts, TipPlace::ReceivedViews));

        // The port goes; the report is answered at once.
        pty->closeMaster();
        // The macro keeps the event loop turning while it waits, which the session needs in order
        // to notice that its port has gone.
        QTRY_COMPARE_WITH_TIMEOUT(f.prompts->boxes.size(), 1, kWait);
        // Only the port's two flags change; counts, device and listening stay as they were, since
        // losing the port does not end the session. The port was chosen by its link, so it is
        // waited for and not given up.
        facts.portOpen = false;
        facts.waitingForPort = true;
        QCOMPARE(tooltipOf(button), stateTip(facts, TipPlace::ConnectButton));
        // The comparison above would also pass if stateTip() itself had the wrong wording for
        // these facts, so the decisive words are checked once more as plain text.
        QVERIFY(tooltipOf(button).contains(QStringLiteral("waiting for it to come back")));

        // The same button connects and disconnects: clicked while the session works, it ends it.
        f.clickConnect();
        QVERIFY(!f.frm->isWorking());
        QCOMPARE(tooltipOf(button), QStringLiteral("Not connected."));
    }

    void windowTipsWhenListeningFailed() {
        // Declared before the window, so the port stays taken for as long as the window lives and
        // its listener cannot get it at any moment of the test.
        HeldLoopbackPort holder;
        QVERIFY(holder.port != 0);
        WindowFixture f({}, {400ms, 400ms},
                        [&](MainSeams& seams) { seams.listenerPort = holder.port; });
        f.clickConnect();
        // A listener that fails does not stop Connect: the session works and can send, with one
        // box that informs. The tip has to keep telling it after that box is gone.
        QVERIFY(f.frm->isWorking());
        QCOMPARE(f.prompts->boxes.size(), 1); // "Could not listen on port ..."
        const QString tip = tooltipOf(f.button(QStringLiteral("ConBtn")));
        QVERIFY2(tip.contains(
                     QStringLiteral("Not listening: port %1 could not be opened").arg(holder.port)),
                 qPrintable(tip));
        QVERIFY(tip.contains(QStringLiteral("Serial port: None.")));
        QVERIFY(
            tooltipOf(f.view(QStringLiteral("RecHMem"))).contains(QStringLiteral("Not listening")));
    }

    // While the report of a failed port is open (its OK not pressed yet), the port comes back:
    // bytes typed at its far end reach the device, and the device's bytes reach the port, before
    // OK. Ticks go on under a box that only informs.
    void portReportHoldsNothingUp() {
        auto first = std::make_unique<PtyPair>();
        const QString link = linkTo(*first);
        QVERIFY(!link.isEmpty());
        WindowFixture f({link});
        f.selectPort(link);
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        const std::uint16_t listenPort = f.frm->session().state().listenPort;

        PtyPair second;
        // Both flags start as false and are set only inside onError. If the handler never ran, or
        // left early, the checks at the end of the test fail.
        bool forwardedWhileOpen = false;
        bool returnedWhileOpen = false;
        // Plays the user's side while the report is open. A QVERIFY that fails in here returns
        // from the lambda only, not from the test, so the outcome is carried out in the two flags.
        f.prompts->onError = [&] {
            // Points the same link at the second terminal. This is how the port comes back: the
            // path that the session waits for opens again, with another device behind it.
            QVERIFY(!linkTo(second).isEmpty());
            // Waiting turns the event loop inside the open box. portOpen can become true here only
            // if the session goes on working under it.
            QTRY_VERIFY_WITH_TIMEOUT(f.frm->session().state().portOpen, kWait);
            QVERIFY(second.writeAll(QByteArrayLiteral("typed")));
            QTRY_VERIFY_WITH_TIMEOUT(!f.dataFrames().empty(), kWait);
            // The second byte of a data frame is the number of bytes that follow: 5 for "typed".
            // The last frame is looked at, the one that carries what was typed just now.
            forwardedWhileOpen = f.dataFrames().back() ==
                                 std::vector<std::uint8_t>{0x03, 5, 't', 'y', 'p', 'e', 'd'};
            // The number was read before the port failed. That it still connects shows that
            // listening goes on through the loss of the port and its return.
            PeerConnection device = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", listenPort);
            QVERIFY(device.send(asBytes(QByteArrayLiteral("back"))));
            returnedWhileOpen = second.readExactly(4) == QByteArrayLiteral("back");
        };
        first->closeMaster();
        QTRY_COMPARE_WITH_TIMEOUT(f.prompts->boxes.size(), 1, kWait);
        // The box names the port as the user chose it, by the link, and not by the terminal behind
        // it.
        QCOMPARE(f.prompts->boxes.front().text, link + QStringLiteral(": Input/output error."));
        QVERIFY(forwardedWhileOpen);
        QVERIFY(returnedWhileOpen);
        QCOMPARE(f.view(QStringLiteral("SendAMem"))->text(), QStringLiteral("typed"));
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("RecAMem"))->text(), QStringLiteral("back"),
                                  kWait);
        // Counted again at the end: the port's return and the traffic after it must not have
        // opened a second box.
        QCOMPARE(f.prompts->boxes.size(), 1);
        QVERIFY(f.frm->isWorking());
    }

    // Keldora's virtual port in the window: the entry names its link, Connect makes the link,
    // the line fields show what the program on it sets (read-only), Disconnect removes the link
    // and gives the fields back the user's choice.
    void virtualPort() {
        const QString link = folder.filePath(QStringLiteral("ttyKeldora"));
        // Puts the link into the test's own folder. encodeName() turns the QString into the bytes
        // that the file system uses.
        WindowFixture f({}, {400ms, 400ms}, [&](MainSeams& seams) {
            seams.virtualPortLink = QFile::encodeName(link).toStdString();
        });
        QComboBox* ports = f.combo(QStringLiteral("ComCmb"));
        QComboBox* rates = f.combo(QStringLiteral("RateCmb"));
        QCOMPARE(ports->itemText(1), QStringLiteral("Keldora virtual port"));
        QVERIFY(ports->itemData(1, Qt::ToolTipRole).toString().contains(link));
        f.selectPort(QStringLiteral("Keldora virtual port"));
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        // The link leads to a pseudo-terminal, so a program can open its path like a serial port
        // and set a line on it.
        QVERIFY(QFile::symLinkTarget(link).startsWith(QStringLiteral("/dev/pts/")));
        QPushButton* button = f.button(QStringLiteral("ConBtn"));
        QVERIFY2(tooltipOf(button).contains(QStringLiteral("Keldora virtual port: %1.").arg(link)),
                 qPrintable(tooltipOf(button)));

        UniqueFd program = openRaw(link);
        QVERIFY(program);
        // CSTOPB asks for two stop bits, so the stop field has to show 2 and the tip 8N2 instead
        // of 8N1. The window learns of it a little later, hence the wait for the rate; the other
        // checks rely on that wait.
        QVERIFY(setFarLine(program.get(), 9600, CSTOPB));
        QTRY_COMPARE_WITH_TIMEOUT(rates->currentText(), QStringLiteral("9600"), kWait);
        QCOMPARE(f.combo(QStringLiteral("StopCmb"))->currentText(), QStringLiteral("2"));
        QVERIFY(!rates->isEnabled());
        QVERIFY(tooltipOf(button).contains(
            QStringLiteral("Line: 9600 8N2, as the program on the port set it.")));
        // A rate that the list lacks shows as an entry of its own while it is in force.
        QVERIFY(setFarLine(program.get(), 250000, 0, CSTOPB));
        QTRY_COMPARE_WITH_TIMEOUT(rates->currentText(), QStringLiteral("250000"), kWait);
        // One more than the 15 that remain after Disconnect: the entry for 250000 is there only as
        // long as that rate is in force.
        QCOMPARE(rates->count(), 16);

        f.clickConnect();
        QVERIFY(!f.frm->isWorking());
        // The program still holds the terminal open at this point. The link goes all the same, and
        // the rate and the stop bits return to the values that the user had.
        QCOMPARE(fileState(link), QStringLiteral("missing"));
        QCOMPARE(rates->currentText(), QStringLiteral("115200"));
        QCOMPARE(rates->count(), 15);
        QCOMPARE(f.combo(QStringLiteral("StopCmb"))->currentText(), QStringLiteral("1"));
        QVERIFY(f.prompts->boxes.isEmpty());
    }

    // Closing the window while connected removes the link and saves the user's line, not the
    // program's.
    void virtualPortAtWindowClose() {
        const QString link = folder.filePath(QStringLiteral("ttyKeldora"));
        WindowFixture f({}, {400ms, 400ms}, [&](MainSeams& seams) {
            seams.virtualPortLink = QFile::encodeName(link).toStdString();
        });
        f.selectPort(QStringLiteral("Keldora virtual port"));
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        UniqueFd program = openRaw(link);
        QVERIFY(setFarLine(program.get(), 9600, 0));
        // The field must show the program's 9600 before the window closes. Without this wait the
        // window could close before it had followed the program, and the check of the saved file
        // would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(f.combo(QStringLiteral("RateCmb"))->currentText(),
                                  QStringLiteral("9600"), kWait);
        // Destroys the window with the session still connected. The link must be gone and the
        // settings written by the time this returns, as both are looked at right after it.
        f.frm.reset();
        QCOMPARE(fileState(link), QStringLiteral("missing"));
        QFile saved(f.settingsDir.filePath(QStringLiteral("Keldora.conf")));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray text = saved.readAll();
        QVERIFY2(text.contains("Rate=12") && text.contains("Port=Keldora virtual port"),
                 text.constData());
    }

    // A link that cannot be made: the box names it and what stands in its way, which stays.
    void virtualPortRefused() {
        const QString link = folder.filePath(QStringLiteral("ttyKeldora"));
        // Clears the name first, so that what stands there is surely the regular file that
        // writeOddFile() makes.
        QFile::remove(link);
        QVERIFY(writeOddFile(link));
        // Taken before Connect and compared at the end, so that the test notices if the refused
        // attempt changed or replaced the file.
        const QString before = fileState(link);
        WindowFixture f({}, {400ms, 400ms}, [&](MainSeams& seams) {
            seams.virtualPortLink = QFile::encodeName(link).toStdString();
        });
        f.selectPort(QStringLiteral("Keldora virtual port"));
        f.clickConnect();
        QVERIFY(!f.frm->isWorking());
        QCOMPARE(f.prompts->texts(),
                 QStringList{QStringLiteral("Could not open serial port.\r\n%1: a regular file is "
                                            "there; Keldora makes its link only where nothing "
                                            "stands and leaves this as it is.")
                                 .arg(link)});
        // The port comes first: when it cannot be opened, the device is sent nothing at all.
        QVERIFY(f.device.frames().empty());
        QCOMPARE(fileState(link), before);
        QVERIFY(QFile::remove(link));
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the code that moc
// makes for it has to be included here. Without it the slots could not be found and run.
QTEST_MAIN(tst_WindowState)
#include "tst_windowstate.moc"
