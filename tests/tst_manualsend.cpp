/*
 * Drives the window's manual send controls and checks what reaches the device and what the views
 * show. Each test builds its own SendFixture, which connects first, then sets the text field and
 * line ending and clicks a button. The checks follow the click directly, with no waiting, so they
 * rely on the send being finished when click() returns. Expected traffic is written as whole
 * frames: 0x03, a length byte, then the payload.
 */
#include <QTest>

#include "tests/support/WindowFixture.h"

using namespace keldora;
using namespace keldora::test;

namespace {

using Frame = std::vector<std::uint8_t>;
// Compared as a whole with the prompt that was shown, so wording and the CR LF in the middle must
// match exactly.
const QString kStopTransmission =
    QStringLiteral("Connection to Keldora device failed.\r\nDo you want to stop transmission?");

// The length byte holds at most 255; a longer payload would wrap the count, so longer sends are
// checked piece by piece instead.
Frame frameOf(std::initializer_list<std::uint8_t> payload) {
    Frame frame;
    frame.reserve(payload.size() + 2);
    frame.push_back(0x03);
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload);
    return frame;
}

// A window connected with "None" to a device that acknowledges everything.
struct SendFixture {
    WindowFixture f;
    SendFixture() { f.clickConnect(); }

    void type(const QString& text) { f.edit(QStringLiteral("SendEdt"))->setText(text); }
    // The rows below fix the meaning of the index: 0 adds nothing, 1 adds CR, 2 adds LF and 3 adds
    // CR LF.
    void append(int index) { f.combo(QStringLiteral("ApendCmb"))->setCurrentIndex(index); }
    void press(const QString& button) { f.button(button)->click(); }
    std::vector<Frame> dataFrames() const { return f.dataFrames(); }
};

} // namespace

class tst_ManualSend : public QObject {
    Q_OBJECT

private slots:
    // Values are streamed in the order of the columns. Qt Test runs frames() once for each row.
    void frames_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("append");
        QTest::addColumn<Frame>("frame");
        // The same six payload bytes are expected from text, hex and decimal input, giving 03 06
        // 74 65 73 74 0D 0A.
        const Frame test = frameOf({0x74, 0x65, 0x73, 0x74, 0x0D, 0x0A});
        QTest::addRow("ASCII test")
            << QStringLiteral("ASCIIBtn") << QStringLiteral("test") << 3 << test;
        QTest::addRow("Hex 74 65 73 74")
            << QStringLiteral("HexBtn") << QStringLiteral("74 65 73 74") << 3 << test;
        QTest::addRow("Decimal 116 101 115 116")
            << QStringLiteral("DecimalBtn") << QStringLiteral("116 101 115 116") << 3 << test;
        // 300 is limited to 255 and -5 to 0, "abc" yields no byte, and 7 passes unchanged, so four
        // tokens make three bytes.
        QTest::addRow("Decimal clamps and skips")
            << QStringLiteral("DecimalBtn") << QStringLiteral("300 -5 abc 7") << 0
            << frameOf({0xFF, 0x00, 0x07});
        QTest::addRow("Hex with spaces around, CR")
            << QStringLiteral("HexBtn") << QStringLiteral("  41   42 ") << 1
            << frameOf({0x41, 0x42, 0x0D});
        QTest::addRow("ASCII LF") << QStringLiteral("ASCIIBtn") << QStringLiteral("A") << 2
                                  << frameOf({0x41, 0x0A});
        QTest::addRow("Send CR ignores field and ending")
            << QStringLiteral("CRBtn") << QStringLiteral("zz") << 3 << frameOf({0x0D});
        QTest::addRow("Send LF ignores field and ending")
            << QStringLiteral("LFBtn") << QStringLiteral("zz") << 1 << frameOf({0x0A});
        QTest::addRow("Send CRLF ignores field and ending")
            << QStringLiteral("CRLFBtn") << QStringLiteral("zz") << 0 << frameOf({0x0D, 0x0A});
        // Empty input with no ending still produces a frame, one whose length is zero.
        QTest::addRow("empty ASCII is 03 00")
            << QStringLiteral("ASCIIBtn") << QString() << 0 << Frame{0x03, 0x00};
        // The euro sign tells the code page apart from Latin-1: it is 0x80 in Windows-1252 and has
        // no Latin-1 code.
        QTest::addRow("text in the code page")
            << QStringLiteral("ASCIIBtn") << QStringLiteral("é€") << 0 << frameOf({0xE9, 0x80});
    }
    void frames() {
        QFETCH(QString, button);
        QFETCH(QString, text);
        QFETCH(int, append);
        QFETCH(Frame, frame);
        SendFixture s;
        s.type(text);
        s.append(append);
        s.press(button);
        // Comparing the whole list also proves that one click sent exactly one data frame.
        QCOMPARE(s.dataFrames(), std::vector<Frame>{frame});
        QVERIFY(s.f.prompts->boxes.isEmpty());
        // The field is kept for the next send.
        QCOMPARE(s.f.edit(QStringLiteral("SendEdt"))->text(), text);
    }

    // 253 decimal tokens and CR LF fill one frame of 257 bytes exactly.
    void fullFrame() {
        SendFixture s;
        QStringList tokens;
        for (int i = 0; i < 253; ++i)
            tokens << QString::number(i);
        s.type(tokens.join(QLatin1Char(' ')));
        // The ending is not set here, so the test depends on the window starting with CR LF
        // selected: 253 + 2 = 255 payload bytes, plus the two header bytes.
        s.press(QStringLiteral("DecimalBtn"));
        const std::vector<Frame> frames = s.dataFrames();
        QCOMPARE(frames.size(), std::size_t{1});
        QCOMPARE(frames[0].size(), std::size_t{257});
        QCOMPARE(frames[0][1], std::uint8_t{255});
        // The 2 skips the header, so this is payload byte 252, the last token; CR follows at 255
        // and LF at 256.
        QCOMPARE(frames[0][2 + 252], std::uint8_t{252});
        QCOMPARE(frames[0][256], std::uint8_t{0x0A});
    }

    // A longer line goes out whole, as consecutive frames in order.
    void longLineIsSplit() {
        SendFixture s;
        QString text;
        // 600 letters plus the initial CR LF make 602 bytes, which split as 255 + 255 + 92.
        for (int i = 0; i < 600; ++i)
            text += QLatin1Char(static_cast<char>('a' + i % 26));
        s.type(text);
        s.press(QStringLiteral("ASCIIBtn"));
        const std::vector<Frame> frames = s.dataFrames();
        QCOMPARE(frames.size(), std::size_t{3});
        QCOMPARE(frames[0][1], std::uint8_t{255});
        QCOMPARE(frames[1][1], std::uint8_t{255});
        QCOMPARE(frames[2][1], std::uint8_t{92});
        QByteArray sent;
        // Dropping each two-byte header and joining the payloads shows that nothing is lost,
        // repeated or reordered at the frame borders.
        for (const Frame& frame : frames)
            sent.append(reinterpret_cast<const char*>(frame.data()) + 2, frame.size() - 2);
        QCOMPARE(sent, text.toLatin1() + "\r\n");
        // The decimal view puts one space after each byte, so counting spaces counts bytes across
        // all three frames.
        QCOMPARE(s.f.view(QStringLiteral("SendDMem"))->text().count(QLatin1Char(' ')), 602);
    }

    // The views after two runs, and after Clear.
    void viewsAndClear() {
        SendFixture s;
        s.append(0);
        s.type(QStringLiteral("41 42"));
        s.press(QStringLiteral("HexBtn"));
        s.type(QStringLiteral("43"));
        s.press(QStringLiteral("HexBtn"));
        QCOMPARE(s.f.view(QStringLiteral("SendAMem"))->text(), QStringLiteral("ABC"));
        QCOMPARE(s.f.view(QStringLiteral("SendHMem"))->text(), QStringLiteral("41 42 43 "));
        QCOMPARE(s.f.view(QStringLiteral("SendDMem"))->text(), QStringLiteral("65 66 67 "));
        // Sent bytes must not turn up in the receive view.
        QVERIFY(s.f.view(QStringLiteral("RecHMem"))->text().isEmpty());

        s.press(QStringLiteral("ClearBtn"));
        for (const char* name :
             {"SendAMem", "SendHMem", "SendDMem", "RecAMem", "RecHMem", "RecDMem"})
            QVERIFY(s.f.view(QString::fromLatin1(name))->text().isEmpty());
        // "44 " alone shows that the views start afresh, and that Clear left the ending at
        // "nothing"; with CR LF the view would end in 0D 0A.
        s.type(QStringLiteral("44"));
        s.press(QStringLiteral("HexBtn"));
        QCOMPARE(s.f.view(QStringLiteral("SendHMem"))->text(), QStringLiteral("44 "));
    }

    // CR and LF read as one line break even when they are sent separately; NUL is visible.
    void lineBreaksInCharacterView() {
        SendFixture s;
        s.append(0);
        s.type(QStringLiteral("A"));
        s.press(QStringLiteral("ASCIIBtn"));
        s.press(QStringLiteral("CRBtn"));
        s.press(QStringLiteral("LFBtn"));
        // Decimal input is used to get a NUL into the data: 0 shows as U+2400 and 66 as B.
        s.type(QStringLiteral("0 66"));
        s.press(QStringLiteral("DecimalBtn"));
        QCOMPARE(s.f.view(QStringLiteral("SendAMem"))->text(), QStringLiteral("A\n\u2400B"));
        QCOMPARE(s.f.view(QStringLiteral("SendHMem"))->text(), QStringLiteral("41 0D 0A 00 42 "));
    }

    // Unacknowledged: the prompt; No changes nothing, Yes ends forwarding; nothing is resent.
    void unacknowledged_data() {
        QTest::addColumn<bool>("yes");
        QTest::addRow("No keeps forwarding") << false;
        QTest::addRow("Yes disconnects") << true;
    }
    void unacknowledged() {
        QFETCH(bool, yes);
        SendFixture s;
        // Queued after the fixture has connected, so that the missing acknowledgement falls on the
        // data frame and not on the connection's own commands.
        s.f.device.enqueue(Behaviour::silent());
        // Set before the click, because the prompt is answered while the click is still being
        // handled.
        s.f.prompts->answers = {yes};
        s.type(QStringLiteral("hello"));
        s.press(QStringLiteral("ASCIIBtn"));
        QCOMPARE(s.f.prompts->texts(), QStringList{kStopTransmission});
        QCOMPARE(s.f.frm->isWorking(), !yes);
        // One frame in total rules out a resend after either answer, and the empty view shows that
        // unacknowledged bytes are not listed as sent.
        QCOMPARE(s.dataFrames().size(), std::size_t{1});
        QVERIFY(s.f.view(QStringLiteral("SendAMem"))->text().isEmpty());
    }
};

// Supplies main() with the application object the window's widgets need. The moc file is included
// after it because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(tst_ManualSend)
#include "tst_manualsend.moc"
