// The window's tools for a day's work, through its seams against the fake device: the views
// readable after Disconnect, the reasons behind a failure, Enter and the send field's history,
// and the live traffic log.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>

#include <sys/stat.h>

#include "app/TrafficLog.h"
#include "bridge/ExchangeReason.h"
#include "bridge/Messages.h"
#include "device/CommandFrame.h"
#include "platform/Socket.h"
#include "tests/support/TestBytes.h"
#include "tests/support/WindowFixture.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

// Sends the event that Qt makes after a hover, aimed at the middle of the widget. The handler has
// run when sendEvent() returns, so the tip can be read at once, and a disabled widget can be asked
// as well.
QString tooltipOf(QWidget* widget) {
    QToolTip::hideText();
    const QPoint inside(widget->width() / 2, widget->height() / 2);
    QHelpEvent help(QEvent::ToolTip, inside, widget->mapToGlobal(inside));
    QApplication::sendEvent(widget, &help);
    return QToolTip::text();
}

// Opens a view's menu as a right click does, notes its actions ("Copy" or "Copy (off)") and
// triggers the one whose text starts with `trigger`, if any.
QStringList useMenu(TrafficView* view, const QString& trigger = {}) {
    QStringList seen;
    // An open menu runs an event loop of its own, and sendEvent() below does not return until the
    // menu closes. The timer fires inside that loop and does what the user would do. If no menu
    // opens, the function returns an empty list.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, view, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        // Stopped before an action is triggered: an action that runs an event loop of its own
        // would otherwise let the timer fire again and come in here a second time.
        poll.stop();
        for (QAction* action : menu->actions()) {
            if (action->isSeparator())
                continue;
            // Drops the & that marks a shortcut letter, so that callers compare and search the
            // plain text.
            const QString text = action->text().remove(u'&');
            seen << (action->isEnabled() ? text : text + QStringLiteral(" (off)"));
            // The start of the text is enough, so "Log traffic" finds "Log traffic to file…". A
            // disabled action is listed but not triggered, and a caller sees why from its "(off)".
            if (!trigger.isEmpty() && text.startsWith(trigger) && action->isEnabled())
                action->trigger();
        }
        // Ends the menu's loop, which lets sendEvent() return and hands the list to the caller.
        menu->close();
    });
    poll.start(10);
    const QPoint inside(5, 5);
    QContextMenuEvent event(QContextMenuEvent::Mouse, inside,
                            view->viewport()->mapToGlobal(inside));
    QApplication::sendEvent(view->viewport(), &event);
    return seen;
}

// A file that cannot be opened gives an empty array, the same as an empty file. That lets
// QTRY_COMPARE poll for a file which is still to be written.
QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A log's lines without their time stamps (the first word).
QByteArray unstamped(const QByteArray& log) {
    QByteArray lines;
    for (const QByteArray& line : log.split('\n')) {
        // split() leaves an empty piece after the last newline, which is skipped here. From other
        // lines everything before the first space goes, so a line stamped "T" and one with a real
        // time become equal if the rest is.
        if (!line.isEmpty())
            lines += line.mid(line.indexOf(' ')) + '\n';
    }
    return lines;
}

QByteArray everyByteValue() {
    QByteArray bytes(256, Qt::Uninitialized);
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

// The ways in which failureDetails() makes Connect fail, one per data row and per case of its
// switch. PortOpen is the odd one: the port fails and not the exchange with the device, so its box
// text and its place differ from the others.
enum class Fault { Refused, Silent, WrongReply, Reset, NoAddress, PortOpen };

} // namespace

// The class has no data members. A test builds its own window, fake device and folder as local
// objects, so the tests do not depend on their order and can be run singly.
class tst_WindowTools : public QObject {
    Q_OBJECT

private slots:
    // The last run's traffic stays readable after Disconnect: the disabled views scroll, copy and
    // save, until Clear empties them.
    void viewsReadableAfterDisconnect() {
        QTemporaryDir folder;
        WindowFixture f;
        f.frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.frm.get()));
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        // 200 characters make enough hex lines to need scrolling. The short text after them gives
        // the view an end that can be recognised further down.
        f.edit(QStringLiteral("SendEdt"))->setText(QString(200, u'a'));
        f.button(QStringLiteral("ASCIIBtn"))->click();
        f.edit(QStringLiteral("SendEdt"))->setText(QStringLiteral("the end"));
        f.button(QStringLiteral("ASCIIBtn"))->click();
        f.clickConnect();
        QVERIFY(!f.frm->isWorking());

        TrafficView* hex = f.view(QStringLiteral("SendHMem"));
        QVERIFY(!hex->isEnabled());
        QCOMPARE(hex->focusPolicy() & Qt::TabFocus, Qt::TabFocus); // skipped only as disabled
        QScrollBar* bar = hex->verticalScrollBar();
        // The steps below need this much text. With more than two pages the slider takes less than
        // half of the bar, so near the bottom it leaves the upper quarter free, where the click is
        // to land.
        QVERIFY(bar->maximum() > bar->pageStep());
        // The view stands at its end, on the newest bytes. The wheel and the click can therefore
        // be reckoned from the maximum.
        QCOMPARE(bar->value(), bar->maximum());

        // The wheel, then a click on the bar above its slider.
        const QPointF inside(10, 10);
        // An angle of 120 is one notch of a common mouse wheel, upwards as it is positive. It
        // moves the view by wheelScrollLines() lines.
        QWheelEvent wheel(inside, hex->viewport()->mapToGlobal(inside), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(hex->viewport(), &wheel);
        const int afterWheel = bar->value();
        QCOMPARE(afterWheel, bar->maximum() - QApplication::wheelScrollLines());
        // A click beside the slider moves by one page. The expected value is cut off at 0, as the
        // bar cannot go further than its start.
        QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() / 4));
        QCOMPARE(bar->value(), std::max(0, afterWheel - bar->pageStep()));

        // Save traffic… and Copy, from the menu.
        const QString saved = folder.filePath(QStringLiteral("sent.txt"));
        // Gives the path in place of a file dialog, which would wait for a user.
        hex->setSaveSeams({[&saved](QWidget*, TrafficKind) {
                               return std::optional(TrafficView::SaveRequest{saved, false});
                           },
                           {},
                           500ms});
        // Copy is off because nothing is selected yet. The whole menu is compared, so an entry
        // added, moved or renamed shows up here.
        QCOMPARE(useMenu(hex, QStringLiteral("Save")),
                 (QStringList{QStringLiteral("Copy (off)"), QStringLiteral("Select All"),
                              QStringLiteral("Save traffic\u2026"),
                              QStringLiteral("Log traffic to file\u2026")}));
        // Polled, since the file need not be complete when the menu has closed.
        QTRY_COMPARE(contentsOf(saved), hex->text().toLatin1());
        useMenu(hex, QStringLiteral("Select All"));
        // Emptied first, so that the comparison cannot pass on text which was on the clipboard
        // before.
        QApplication::clipboard()->clear();
        QVERIFY(useMenu(hex, QStringLiteral("Copy")).contains(QStringLiteral("Copy")));
        QCOMPARE(QApplication::clipboard()->text(), hex->text());
        // "the end" in hex, followed by 0D 0A, the line end that Send ASCII adds to the text.
        QVERIFY(hex->text().endsWith(QStringLiteral("74 68 65 20 65 6E 64 0D 0A ")));

        // Cleared in the next run, the views have nothing to read after it.
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        f.button(QStringLiteral("ClearBtn"))->click();
        f.clickConnect();
        QVERIFY(!hex->isEnabled());
        // Copy, Select All and Save need text and are off in an empty view. Logging concerns the
        // traffic to come and not what the view holds, so it stays on, even when not connected.
        QCOMPARE(useMenu(f.view(QStringLiteral("RecAMem"))),
                 (QStringList{QStringLiteral("Copy (off)"), QStringLiteral("Select All (off)"),
                              QStringLiteral("Save traffic\u2026 (off)"),
                              QStringLiteral("Log traffic to file\u2026")}));
    }

    // Every failure's box keeps its text and gains the reason, the place and the time under
    // "Show Details…", in headless mode's words; Connect's tooltip tells it until the next
    // Connect.
    void failureDetails_data() {
        // `reason` needs only to be contained in the details. The row "reset" ends in a colon
        // because the system's own words follow there, and they are not fixed here.
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("reason");
        QTest::addRow("nothing listens")
            << Fault::Refused << kMsgConnectFailed << QStringLiteral("connection refused");
        QTest::addRow("no reply") << Fault::Silent << kMsgConnectFailed
                                  << QStringLiteral("no reply within 0.4 s");
        QTest::addRow("wrong reply 00")
            << Fault::WrongReply << kMsgConnectFailed << QStringLiteral("wrong reply");
        QTest::addRow("reset") << Fault::Reset << kMsgConnectFailed
                               << QStringLiteral("the connection failed before a reply: ");
        QTest::addRow("address that gives no IPv4 address")
            << Fault::NoAddress << kMsgConnectFailed
            << QStringLiteral("the address gives no IPv4 address to connect to");
        QTest::addRow("port that cannot be opened")
            << Fault::PortOpen << kMsgOpenFailed << QStringLiteral("No such file or directory");
    }
    void failureDetails() {
        QFETCH(Fault, fault);
        QFETCH(QString, box);
        QFETCH(QString, reason);
        const QString missingPort = QStringLiteral("/nonexistent/ttyK");
        // The port has to be in the window's list to be chosen, though nothing stands at its path.
        // In the other cases the list gets no such entry.
        WindowFixture f(fault == Fault::PortOpen ? QStringList{missingPort} : QStringList{});
        // A port on 127.0.0.3 held without listening: a connection to it is refused.
        UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        QString device = QString::fromStdString(f.device.host());
        QString place = QStringLiteral("Device: %1, port %2").arg(device).arg(f.device.port());
        switch (fault) {
        case Fault::Refused: {
            const sockaddr_in at =
                ipv4Endpoint(*Ipv4Address::fromText("127.0.0.3"), f.device.port());
            // The window's address field takes no port, so the refused connection goes to the fake
            // device's port number. Binding that number on another loopback address keeps it apart
            // from the fake device itself.
            QVERIFY(::bind(held.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0);
            device = QStringLiteral("127.0.0.3");
            place = QStringLiteral("Device: 127.0.0.3, port %1").arg(f.device.port());
            break;
        }
        case Fault::Silent:
            f.device.setDefaultBehaviour(Behaviour::silent());
            break;
        case Fault::WrongReply:
            f.device.setDefaultBehaviour(Behaviour::reply({0x00}));
            break;
        case Fault::Reset:
            f.device.setDefaultBehaviour(Behaviour::resetAfter({}));
            break;
        case Fault::NoAddress:
            // A space cannot be part of a host name, so no address comes of it. The box still
            // shows the text as it was typed.
            device = QStringLiteral("my host");
            place = QStringLiteral("Device: my host, port %1").arg(f.device.port());
            break;
        case Fault::PortOpen:
            f.selectPort(missingPort);
            place = QStringLiteral("Port: ") + missingPort;
            break;
        }
        f.edit(QStringLiteral("IpEdt"))->setText(device);
        f.clickConnect();
        QVERIFY(!f.frm->isWorking());
        QCOMPARE(f.prompts->boxes.size(), 1);
        const RecordingPrompts::Box shown = f.prompts->boxes.first();
        QCOMPARE(shown.text, box);
        QCOMPARE(shown.caption, QStringLiteral("Error"));
        // The details are lines in a fixed order: the reason, the device's reply if there was one,
        // the place and the time. takeAt() also removes the reply's line, so the indexes 0 to 2
        // fit all faults afterwards.
        QStringList details = shown.details.split(u'\n');
        // A device that answered says what it answered.
        if (fault == Fault::WrongReply)
            QCOMPARE(details.takeAt(1), QStringLiteral("Reply: 00"));
        QCOMPARE(details.size(), 3);
        QVERIFY2(details[0].startsWith(QStringLiteral("Reason: ")) && details[0].contains(reason),
                 qPrintable(shown.details));
        if (fault != Fault::PortOpen) {
            // The same words as headless mode's line, from the same code.
            const BridgeSession& session = f.frm->session();
            // For a port that cannot be opened there was no exchange, so this text does not apply
            // to it. For the others the whole line must match, not just the part from the data
            // row.
            QCOMPARE(details[0], QStringLiteral("Reason: ") +
                                     exchangeFailureText(session.state().lastFailure,
                                                         session.state().lastSystemError,
                                                         session.state().timings));
        }
        QCOMPARE(details[1], place);
        // Checks the century and the ending instead of the full time, which the test cannot know
        // beforehand.
        QVERIFY(details[2].startsWith(QStringLiteral("Time: 20")));
        QVERIFY(details[2].endsWith(QStringLiteral("Z (UTC)")));

        QPushButton* connect = f.button(QStringLiteral("ConBtn"));
        const QString tip = tooltipOf(connect);
        QVERIFY2(tip.startsWith(QStringLiteral("Not connected.\nLast failure (")), qPrintable(tip));
        // mid(8) cuts off "Reason: ", which is 8 characters long, and leaves the words that the
        // box and the tip have in common.
        QVERIFY2(tip.contains(details[0].mid(8)), qPrintable(tip));

        // The next Connect forgets it.
        f.device.setDefaultBehaviour(Behaviour::acknowledge());
        f.selectPort(QStringLiteral("None"));
        f.edit(QStringLiteral("IpEdt"))->setText(QString::fromStdString(f.device.host()));
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        QVERIFY(!tooltipOf(connect).contains(QStringLiteral("Last failure")));
    }

    // The questions while forwarding runs gain their reason too.
    void questionDetails() {
        WindowFixture f;
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        // Set after Connect and for the data command alone, so the session starts normally and the
        // send that follows is what fails.
        f.device.setBehaviour(kCmdData, Behaviour::reply({0x00}));
        f.edit(QStringLiteral("SendEdt"))->setText(QStringLiteral("x"));
        f.button(QStringLiteral("ASCIIBtn"))->click();
        QCOMPARE(f.prompts->boxes.size(), 1);
        QCOMPARE(f.prompts->boxes[0].text, kMsgStopTransmission);
        QVERIFY(f.prompts->boxes[0].question);
        QVERIFY(f.prompts->boxes[0].details.startsWith(
            QStringLiteral("Reason: wrong reply\nReply: 00\nDevice: ")));
        // Only the end is compared, because the time of the failure stands before it. The tip puts
        // reason and reply into one phrase, "wrong reply 00", where the box gives them a line
        // each.
        QVERIFY2(tooltipOf(f.button(QStringLiteral("ConBtn")))
                     .endsWith(QStringLiteral(": A send to the device at %1 (port %2) failed: "
                                              "wrong reply 00.")
                                   .arg(QString::fromStdString(f.device.host()))
                                   .arg(f.device.port())),
                 qPrintable(tooltipOf(f.button(QStringLiteral("ConBtn")))));
    }

    // Enter sends as "Send ASCII" does; Up and Down walk the texts sent, as a shell does.
    void enterAndHistory() {
        WindowFixture f;
        f.frm->show();
        // A field gets the keyboard focus only in an active window, so being visible is not enough
        // for this test.
        QVERIFY(QTest::qWaitForWindowActive(f.frm.get()));
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        QLineEdit* field = f.edit(QStringLiteral("SendEdt"));
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        for (const char* text : {"one", "two", "three"}) {
            field->setText(QString::fromLatin1(text));
            QTest::keyClick(field, Qt::Key_Return);
        }
        f.button(QStringLiteral("CRBtn"))->click(); // sends no text of the field
        // The keypad's Enter has a key code of its own, Key_Enter, beside Key_Return. Both have to
        // send.
        QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
        const std::vector<std::vector<std::uint8_t>> frames = f.dataFrames();
        // Three texts, the lone CR and "three" once more make 5. The second byte of a frame counts
        // what follows it: "one" with CR and LF gives 5, the CR alone 1, "three" with CR and LF 7.
        QCOMPARE(frames.size(), std::size_t{5});
        QCOMPARE(frames[0], (std::vector<std::uint8_t>{0x03, 5, 'o', 'n', 'e', 0x0D, 0x0A}));
        QCOMPARE(frames[3], (std::vector<std::uint8_t>{0x03, 1, 0x0D}));
        QCOMPARE(frames[4],
                 (std::vector<std::uint8_t>{0x03, 7, 't', 'h', 'r', 'e', 'e', 0x0D, 0x0A}));
        QCOMPARE(field->text(), QStringLiteral("three")); // not cleared after sending

        // A text that was not sent. The walk has to keep it while older texts are shown and give
        // it back at the end.
        field->setText(QStringLiteral("typed"));
        QStringList walk;
        const auto key = [&](Qt::Key which) {
            QTest::keyClick(field, which);
            walk << field->text();
        };
        // "three" was sent twice in a row, yet the second Up already shows "two": a repeated text
        // takes one place in the history. The CR button has left no entry either.
        key(Qt::Key_Up);
        key(Qt::Key_Up);
        key(Qt::Key_Up);
        key(Qt::Key_Up); // the oldest stays
        key(Qt::Key_Down);
        key(Qt::Key_Down);
        key(Qt::Key_Down); // back to what was typed
        key(Qt::Key_Down);
        QCOMPARE(walk,
                 (QStringList{QStringLiteral("three"), QStringLiteral("two"), QStringLiteral("one"),
                              QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"),
                              QStringLiteral("typed"), QStringLiteral("typed")}));

        // Fifty texts are kept: the first of 52 is gone, the second is the oldest.
        for (int i = 0; i < 52; ++i) {
            field->setText(QStringLiteral("text %1").arg(i));
            QTest::keyClick(field, Qt::Key_Return);
        }
        // More steps than there are texts, so the walk ends at the oldest and stays there. Of
        // "text 0" to "text 51" the last 50 are left, which makes "text 2" the oldest; "one",
        // "two" and "three" have gone too.
        for (int i = 0; i < 60; ++i)
            QTest::keyClick(field, Qt::Key_Up);
        QCOMPARE(field->text(), QStringLiteral("text 2"));
    }

    // The live log: both directions in one file, line for line what headless mode's --log
    // writes for the same bytes, since the same code writes both.
    void liveLog_data() {
        QTest::addColumn<QList<QByteArray>>("runs"); // '>' or '<' first, then the bytes
        QTest::addRow("one sent run") << QList<QByteArray>{QByteArrayLiteral(">hello")};
        // 200 values go out and the remaining 56 come back, so that 0 to 255 are all covered
        // between the two directions. The last run is a line end by itself, bytes that would break
        // the log's lines if they were written as they are.
        QTest::addRow("every byte value, both ways")
            << QList<QByteArray>{'>' + everyByteValue().left(200), '<' + everyByteValue().mid(200),
                                 QByteArrayLiteral(">\r\n")};
    }
    void liveLog() {
        QFETCH(QList<QByteArray>, runs);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("traffic.log"));
        WindowFixture f({}, {400ms, 400ms}, [&](MainSeams& seams) {
            // `path` is captured by reference and is declared before the window, so it outlives
            // the callback. Any other choice gets an empty path, so the log's path is given only
            // for the traffic log.
            seams.chooseFile = [&path](QWidget*, FileChoice choice) {
                return choice == FileChoice::TrafficLog ? path : QString();
            };
        });
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        // Started from a received view here and stopped from a sent view below: there is one log
        // for the window, not one for each view.
        QVERIFY(useMenu(f.view(QStringLiteral("RecHMem")), QStringLiteral("Log traffic"))
                    .contains(QStringLiteral("Log traffic to file\u2026")));
        QTRY_COMPARE(f.frm->trafficLogPath(), path);
        QVERIFY(tooltipOf(f.view(QStringLiteral("SendAMem"))->viewport())
                    .endsWith(QStringLiteral("\nBoth directions are logged to %1.").arg(path)));

        QByteArray expected;
        PeerConnection back =
            PeerConnection::open(kFakeDeviceHost, "127.0.0.1", f.frm->session().state().listenPort);
        QVERIFY(back.isOpen());
        qsizetype received = 0;
        for (const QByteArray& run : runs) {
            const QByteArray bytes = run.mid(1);
            if (run.front() == '>') {
                // Sent as hex, because a text field could not carry control characters or a zero
                // byte as they are. Entry 0 of the list adds nothing to the bytes, which the
                // expected lines count on.
                f.edit(QStringLiteral("SendEdt"))->setText(QString::fromLatin1(bytes.toHex(' ')));
                f.combo(QStringLiteral("ApendCmb"))->setCurrentIndex(0);
                f.button(QStringLiteral("HexBtn"))->click();
            } else {
                QVERIFY(back.send(asBytes(bytes)));
                // A running total, as the session counts from Connect. Waiting for it after each
                // received run keeps the next run from overtaking it, so the log has the order of
                // `runs`.
                received += bytes.size();
                QTRY_COMPARE(f.frm->session().state().received, std::uint64_t(received));
            }
            // The stamp "T" is a filler that unstamped() takes off again. The last argument is
            // true for received bytes and marks the direction.
            expected += TrafficLog::formatLines(QByteArrayLiteral("T"), bytes, run.front() == '<');
        }
        QTRY_COMPARE(unstamped(contentsOf(path)), unstamped(expected));
        // An ISO time with milliseconds in UTC is 24 characters long: 10 for the date, the T, 12
        // for the time and the Z.
        const QByteArray first = contentsOf(path).left(24);
        QVERIFY2(QDateTime::fromString(QString::fromLatin1(first), Qt::ISODateWithMs).isValid(),
                 first.constData());

        // Stopped, nothing more is logged.
        QVERIFY(useMenu(f.view(QStringLiteral("SendHMem")), QStringLiteral("Stop logging"))
                    .contains(QStringLiteral("Stop logging")));
        // An empty path means that nothing is being logged. Only then is the CR sent, which must
        // leave the file as it was.
        QTRY_VERIFY(f.frm->trafficLogPath().isEmpty());
        f.button(QStringLiteral("CRBtn"))->click();
        QCOMPARE(unstamped(contentsOf(path)), unstamped(expected));
    }

    // The log keeps headless mode's bound: a full file becomes FILE.1 and a new one begins.
    void liveLogRotates() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("traffic.log"));
        WindowFixture f({}, {400ms, 400ms}, [&](MainSeams& seams) {
            seams.chooseFile = [&path](QWidget*, FileChoice) { return path; };
            // A small bound, so that a few sends are enough. Each one is 250 characters with CR
            // and LF, 252 bytes; four make 1008 and pass 1000 even before stamps are counted.
            seams.trafficLogLimit = 1000;
        });
        f.clickConnect();
        f.frm->LogTrafficClick();
        QCOMPARE(f.frm->trafficLogPath(), path);
        f.edit(QStringLiteral("SendEdt"))->setText(QString(250, u'x'));
        for (int i = 0; i < 4; ++i)
            f.button(QStringLiteral("ASCIIBtn"))->click();
        QVERIFY(QFile::exists(path + QStringLiteral(".1")));
        // Both files have to keep within the bound: the log changes files before a write would
        // take it over, not after. It does so without a box.
        QVERIFY(QFileInfo(path).size() <= 1000);
        QVERIFY(QFileInfo(path + QStringLiteral(".1")).size() <= 1000);
        QVERIFY(f.prompts->boxes.isEmpty());
    }

    // A FIFO, a folder: refused as headless mode refuses them, with its reason; nothing logs.
    void liveLogRefusesTargets_data() {
        // Neither target is a regular file. Opening a FIFO for writing can block until somebody
        // reads from it, which would freeze the window; a folder cannot be opened for writing at
        // all.
        QTest::addColumn<bool>("fifo");
        QTest::addRow("FIFO") << true;
        QTest::addRow("folder") << false;
    }
    void liveLogRefusesTargets() {
        QFETCH(bool, fifo);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("target"));
        if (fifo)
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("target")));
        WindowFixture f({}, {400ms, 400ms}, [&](MainSeams& seams) {
            seams.chooseFile = [&path](QWidget*, FileChoice) { return path; };
        });
        // Called without Connect, as a log can be asked for before there is a session.
        f.frm->LogTrafficClick();
        QVERIFY(f.frm->trafficLogPath().isEmpty());
        // Tries the same target with the class that headless mode uses, to get the reason to
        // expect. The box must give the same words, and the test does not have to spell out the
        // system's text.
        TrafficLog headless(path);
        QVERIFY(!headless.open());
        QCOMPARE(f.prompts->texts(),
                 QStringList{QStringLiteral("The traffic cannot be logged to %1: %2.")
                                 .arg(path, headless.errorString())});
    }
};

// The test class is defined in this source file, so its moc code is included below. The macro also
// makes the QApplication that the widgets need.
QTEST_MAIN(tst_WindowTools)
#include "tst_windowtools.moc"
