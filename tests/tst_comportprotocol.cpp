/*
 * Drives ComPortProtocol, the server side of a Telnet session with serial port control, purely
 * with bytes in memory. Input goes through receive(), which appends events to a list; describe()
 * turns that list into one line of text that the tables compare. Option negotiation comes first,
 * since the serial commands count only once the client has agreed to their option. Later tests
 * cover the answers about the line in force and the escaping of data in both directions. Many
 * inputs are fed twice, whole and one byte at a time, because the parser must keep its state
 * between calls.
 */
#include <QStringList>
#include <QTest>

#include <cstdint>
#include <vector>

#include "ports/ComPortProtocol.h"
#include "tests/support/TestBytes.h"

using namespace keldora;
using namespace keldora::test;

namespace {

using Event = ComPortProtocol::Event;

// What the server sends first: WILL BINARY, WILL SUPPRESS-GO-AHEAD, DO BINARY, DO
// SUPPRESS-GO-AHEAD, DO COM-PORT-OPTION.
const QByteArray kOffers = QByteArray::fromHex("fffb00 fffb03 fffd00 fffd03 fffd2c");
// A client that agrees to all of them.
const QByteArray kAgrees = QByteArray::fromHex("fffd00 fffd03 fffb00 fffb03 fffb2c");
// The modem lines, told once as the com port option comes into force.
const QString kModemNotice = QStringLiteral("reply fffa2c6bb0fff0");

// Gives lower-case hex without spaces, so expected strings must be written the same way: fffb2c,
// not FF FB 2C.
QString hexOf(const std::vector<std::uint8_t>& bytes) {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                          static_cast<qsizetype>(bytes.size()))
                                   .toHex());
}

// One string holds kind, content and order, so a single comparison catches an event that is
// missing, extra or out of place. No events give an empty string, which equals the QString() in
// the tables.
QString describe(const std::vector<Event>& events) {
    QStringList parts;
    for (const Event& event : events) {
        switch (event.kind) {
        case Event::Kind::Data:
            parts << QStringLiteral("data ") + hexOf(event.bytes);
            break;
        case Event::Kind::Reply:
            parts << QStringLiteral("reply ") + hexOf(event.bytes);
            break;
        case Event::Kind::SetLine: {
            // Indexed by the number of the line part, which starts at 1 for the baud rate; the
            // empty first entry fills place 0. A new part needs a new name here, or the lookup
            // would read past the array.
            static const char* const names[] = {"", "baud", "datasize", "parity", "stopsize"};
            parts << QStringLiteral("set %1 %2")
                         .arg(QLatin1String(names[static_cast<int>(event.part)]))
                         .arg(event.value);
            break;
        }
        case Event::Kind::Purge:
            parts << QStringLiteral("purge %1").arg(static_cast<int>(event.purge));
            break;
        case Event::Kind::Suspend:
            parts << QStringLiteral("suspend");
            break;
        case Event::Kind::Resume:
            parts << QStringLiteral("resume");
            break;
        }
    }
    return parts.join(QStringLiteral("; "));
}

// Feeds `input` whole, or one byte a call: a command split anywhere must mean the same.
QString feed(ComPortProtocol& protocol, const QByteArray& input, bool byteByByte) {
    // One list collects the events of all calls, so the bytewise pass can give the same text as
    // the whole one. This relies on receive() adding to a Data event that already ends the list:
    // three single bytes must read "data 616263", not three events.
    std::vector<Event> events;
    if (!byteByByte) {
        protocol.receive(asBytes(input), events);
    } else {
        for (qsizetype i = 0; i < input.size(); ++i)
            protocol.receive(asBytes(input).subspan(static_cast<std::size_t>(i), 1), events);
    }
    return describe(events);
}

// A session in which the client has agreed to every offer, as pyserial's does.
ComPortProtocol agreedSession(const LineSettings& line = {}) {
    // start() comes first because the client's bytes are answers to its offers. The modem line
    // reply that the agreement causes is thrown away, so a test sees only the events of its own
    // input. The line settings given are those in force.
    ComPortProtocol protocol(line);
    protocol.start();
    std::vector<Event> ignored;
    protocol.receive(asBytes(kAgrees), ignored);
    return protocol;
}

// Wraps a command as a com port subnegotiation: sub("02 07") gives fffa2c0207fff0. It does not
// double 0xFF, so a caller must write such a byte as ffff; a single one would be read as the start
// of a Telnet command.
QByteArray sub(const char* hex) {
    return QByteArray::fromHex("fffa2c") + QByteArray::fromHex(hex) + QByteArray::fromHex("fff0");
}

} // namespace

// The slots share no session: each builds its own ComPortProtocol, since options once agreed and
// half-read commands would otherwise carry over into the next check.
class tst_ComPortProtocol : public QObject {
    Q_OBJECT

private slots:
    void offers() {
        ComPortProtocol protocol;
        const std::vector<std::uint8_t> offers = protocol.start();
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(offers.data()),
                            static_cast<qsizetype>(offers.size())),
                 kOffers);
        // Nothing is in force until the client agrees.
        for (const std::uint8_t option :
             {telnet::kBinary, telnet::kSuppressGoAhead, telnet::kComPortOption}) {
            // The second argument picks the direction: true for what the server sends, false for
            // what the client sends. An offer alone must switch on neither.
            QVERIFY(!protocol.isEnabled(option, true));
            QVERIFY(!protocol.isEnabled(option, false));
        }
        // The offers are handed out once. A caller that drops the result of the first start()
        // cannot get them again from a second call.
        QVERIFY(protocol.start().empty());
    }

    void negotiation_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("events");
        QTest::addColumn<QString>("ours");   // options in force for what the server sends
        QTest::addColumn<QString>("theirs"); // ... for what the client sends

        // The client's DO and WILL are answers to the server's offers, so replying to them could
        // start an endless exchange. 44 is missing on our side because the client sent WILL for
        // 0x2c but no DO.
        QTest::addRow("a client that agrees to everything gets no second answer")
            << kAgrees << kModemNotice << QStringLiteral("0 3") << QStringLiteral("0 3 44");
        QTest::addRow("WILL COM-PORT-OPTION answers our DO: in force, modem lines told")
            << QByteArray::fromHex("fffb2c") << kModemNotice << QString() << QStringLiteral("44");
        // The server asked the client to use this option but did not offer it for itself, so this
        // DO is a new request and needs a WILL. That answer must precede the modem lines.
        QTest::addRow("DO COM-PORT-OPTION, not offered, is taken with WILL")
            << QByteArray::fromHex("fffd2c") << QStringLiteral("reply fffb2c; ") + kModemNotice
            << QStringLiteral("44") << QString();
        // The first command already puts the option in force and causes the notice; the second
        // only adds the other direction, so its sole result is the WILL.
        QTest::addRow("both ways: the modem lines are told once")
            << QByteArray::fromHex("fffb2c fffd2c")
            << kModemNotice + QStringLiteral("; reply fffb2c") << QStringLiteral("44")
            << QStringLiteral("44");
        QTest::addRow("DO ECHO refused with WONT")
            << QByteArray::fromHex("fffd01") << QStringLiteral("reply fffc01") << QString()
            << QString();
        QTest::addRow("WILL ECHO refused with DONT")
            << QByteArray::fromHex("fffb01") << QStringLiteral("reply fffe01") << QString()
            << QString();
        QTest::addRow("an unknown option refused both ways")
            << QByteArray::fromHex("fffdc8 fffbc8") << QStringLiteral("reply fffcc8; reply fffec8")
            << QString() << QString();
        // A refusal is repeated for each request, because a DO for an option that is off asks for
        // a change and its sender waits for an answer.
        QTest::addRow("a refused option asked again is refused again")
            << QByteArray::fromHex("fffd18 fffd18") << QStringLiteral("reply fffc18; reply fffc18")
            << QString() << QString();
        // These ask for a state that already holds. Silence here is what keeps two peers from
        // answering each other for ever.
        QTest::addRow("DONT and WONT for options not in force: no answer")
            << QByteArray::fromHex("fffe05 fffc05 fffec8") << QString() << QString() << QString();
        QTest::addRow("DONT BINARY refuses our WILL: no answer, not in force")
            << QByteArray::fromHex("fffe00 fffc00") << QString() << QString() << QString();
        // The first DO and the first WILL answer the offers, and the second of each finds the
        // option already on. Neither kind gets a reply.
        QTest::addRow("an option in force asked for again is not acknowledged")
            << QByteArray::fromHex("fffd00 fffd00 fffb00 fffb00") << QString()
            << QStringLiteral("0") << QStringLiteral("0");
        // Three steps: DO switches the option on, the first DONT switches it off and gets WONT,
        // and the second DONT finds it off and gets nothing.
        QTest::addRow("the client ends BINARY: acknowledged once")
            << QByteArray::fromHex("fffd00 fffe00 fffe00") << QStringLiteral("reply fffc00")
            << QString() << QString();
        QTest::addRow("the client stops sending binary: acknowledged once")
            << QByteArray::fromHex("fffb00 fffc00 fffc00") << QStringLiteral("reply fffe00")
            << QString() << QString();
        // DONT only settles the open offer. The later DO is then a request from the client and not
        // an answer, so it does get a WILL.
        QTest::addRow("refused first, asked for later: agreed")
            << QByteArray::fromHex("fffe03 fffd03") << QStringLiteral("reply fffb03")
            << QStringLiteral("3") << QString();
        // Two-byte commands must be consumed whole: if the second byte leaked out, a data event
        // would appear. The last pair, ff05, is no known command and is dropped the same way.
        QTest::addRow("other commands mean nothing: NOP, data mark, break, AYT, GA, stray SE")
            << QByteArray::fromHex("fff1 fff2 fff3 fff6 fff9 fff0 ff05") << QString() << QString()
            << QString();
    }
    // The loop-free negotiation: the server answers only a change, refuses what it does not
    // speak, and never asks for a mode that is in force.
    void negotiation() {
        QFETCH(QByteArray, input);
        QFETCH(QString, events);
        QFETCH(QString, ours);
        QFETCH(QString, theirs);
        for (const bool byteByByte : {false, true}) {
            // Each pass starts afresh, as the options left in force by the first would change the
            // answers in the second.
            ComPortProtocol protocol;
            protocol.start();
            QCOMPARE(feed(protocol, input, byteByByte), events);
            QStringList inForce[2];
            // All 256 numbers are tried, so an option wrongly switched on shows up too. The
            // counter is an int because an 8-bit one could never reach 256 and the loop would not
            // end.
            for (int option = 0; option < 256; ++option) {
                for (const bool side : {true, false}) {
                    if (protocol.isEnabled(static_cast<std::uint8_t>(option), side))
                        inForce[side ? 0 : 1] << QString::number(option);
                }
            }
            QCOMPARE(inForce[0].join(QLatin1Char(' ')), ours);
            QCOMPARE(inForce[1].join(QLatin1Char(' ')), theirs);
        }
    }

    void subnegotiation_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("events");

        // The rate is four bytes with the highest first: 0000e100 is 57600. Such a request gives
        // an event and no reply here; appendAnswer builds the answer for a setting.
        QTest::addRow("SET-BAUDRATE 57600 asks for the line")
            << sub("01 0000e100") << QStringLiteral("set baud 57600");
        // A reply carries the command's number plus 100, so 0x01 is answered as 0x65. The rate
        // 0001c200 is 115200.
        QTest::addRow("SET-BAUDRATE 0 asks which: answered with 115200 in force")
            << sub("01 00000000") << QStringLiteral("reply fffa2c650001c200fff0");
        // Each ffff stands for one 0xFF byte, so the value is 0001ffff, or 131071. The pairs must
        // be undone before the length is checked, or six bytes would be counted and the command
        // dropped.
        QTest::addRow("a baud rate with 0xFF bytes, doubled")
            << sub("01 0001ffffffff") << QStringLiteral("set baud 131071");
        QTest::addRow("SET-BAUDRATE with three bytes: dropped") << sub("01 00e100") << QString();
        QTest::addRow("SET-BAUDRATE with five bytes: dropped") << sub("01 0000e10000") << QString();
        QTest::addRow("SET-DATASIZE 7") << sub("02 07") << QStringLiteral("set datasize 7");
        QTest::addRow("SET-DATASIZE 0 asks: 8")
            << sub("02 00") << QStringLiteral("reply fffa2c6608fff0");
        // A value the line cannot carry is answered at once with the one in force, so the client
        // learns that nothing changed. No set event is passed on.
        QTest::addRow("SET-DATASIZE 9: not carried, 8 stays")
            << sub("02 09") << QStringLiteral("reply fffa2c6608fff0");
        QTest::addRow("SET-DATASIZE 4: not carried, 8 stays")
            << sub("02 04") << QStringLiteral("reply fffa2c6608fff0");
        // On the wire parity is 1 for none, 2 for odd and 3 for even; 4 and 5 are mark and space,
        // which the next rows see answered with 1.
        QTest::addRow("SET-PARITY EVEN") << sub("03 03") << QStringLiteral("set parity 3");
        QTest::addRow("SET-PARITY ODD") << sub("03 02") << QStringLiteral("set parity 2");
        QTest::addRow("SET-PARITY MARK: not carried, NONE stays")
            << sub("03 04") << QStringLiteral("reply fffa2c6701fff0");
        QTest::addRow("SET-PARITY SPACE: not carried, NONE stays")
            << sub("03 05") << QStringLiteral("reply fffa2c6701fff0");
        QTest::addRow("SET-STOPSIZE 2") << sub("04 02") << QStringLiteral("set stopsize 2");
        // The code 3 means one and a half stop bits and not three; the reply 1 is the setting that
        // stays.
        QTest::addRow("SET-STOPSIZE 1.5: not carried, 1 stays")
            << sub("04 03") << QStringLiteral("reply fffa2c6801fff0");
        QTest::addRow("four settings in a row")
            << sub("01 00002580") + sub("02 08") + sub("03 01") + sub("04 01")
            << QStringLiteral("set baud 9600; set datasize 8; set parity 1; set stopsize 1");
        // The replies to this command name the state that holds, whatever was asked: break on (05)
        // is answered with break off (06), and DTR off (09) with DTR on (08). A client can thus
        // see that its request had no effect.
        QTest::addRow("SET-CONTROL no flow control: none")
            << sub("05 01") << QStringLiteral("reply fffa2c6901fff0");
        QTest::addRow("SET-CONTROL hardware flow control: none")
            << sub("05 03") << QStringLiteral("reply fffa2c6901fff0");
        QTest::addRow("SET-CONTROL XON/XOFF inbound: none inbound")
            << sub("05 0f") << QStringLiteral("reply fffa2c690efff0");
        QTest::addRow("SET-CONTROL BREAK ON: break stays off")
            << sub("05 05") << QStringLiteral("reply fffa2c6906fff0");
        QTest::addRow("SET-CONTROL DTR OFF: DTR stays on")
            << sub("05 09") << QStringLiteral("reply fffa2c6908fff0");
        QTest::addRow("SET-CONTROL RTS? on")
            << sub("05 0a") << QStringLiteral("reply fffa2c690bfff0");
        QTest::addRow("SET-CONTROL 42, undefined: no answer") << sub("05 2a") << QString();
        // The bits of b0 are 0x80 for carrier, 0x20 for DSR and 0x10 for CTS; the ring bit 0x40
        // stays clear. It is the same reply as the notice sent when the option comes into force.
        QTest::addRow("NOTIFY-MODEMSTATE asks: CD, DSR and CTS on")
            << sub("07") << QStringLiteral("reply fffa2c6bb0fff0");
        // 0x60 sets the two bits that say the transmitter is empty, 0x40 and 0x20, and none of the
        // error bits.
        QTest::addRow("NOTIFY-LINESTATE asks: transmitter idle, no error")
            << sub("06") << QStringLiteral("reply fffa2c6a60fff0");
        QTest::addRow("SET-MODEMSTATE-MASK answered with the mask")
            << sub("0b 10") << QStringLiteral("reply fffa2c6f10fff0");
        // The doubled byte arrives as the single mask 0xFF and has to be doubled again in the
        // reply. In the expected text the mask is the ffff after 6e, and fff0 then ends the
        // command.
        QTest::addRow("SET-LINESTATE-MASK 0xFF, doubled both ways")
            << sub("0a ffff") << QStringLiteral("reply fffa2c6efffffff0");
        // The purge event comes before the reply in the list, so a caller that works in order has
        // cleared the buffer before it confirms.
        QTest::addRow("PURGE-DATA receive buffer")
            << sub("0c 01") << QStringLiteral("purge 1; reply fffa2c7001fff0");
        QTest::addRow("PURGE-DATA both")
            << sub("0c 03") << QStringLiteral("purge 3; reply fffa2c7003fff0");
        QTest::addRow("PURGE-DATA 4, undefined: nothing") << sub("0c 04") << QString();
        QTest::addRow("FLOWCONTROL-SUSPEND and RESUME")
            << sub("08") + sub("09") << QStringLiteral("suspend; resume");
        // An empty signature is a question; one with text, as in the next row, is the client
        // naming itself and needs no answer.
        QTest::addRow("SIGNATURE without text asks for ours")
            << sub("00")
            << QStringLiteral("reply fffa2c64") +
                   QString::fromLatin1(QByteArray("Keldora").toHex()) + QStringLiteral("fff0");
        QTest::addRow("the client's own SIGNATURE: nothing") << sub("00 4142") << QString();
        QTest::addRow("a com port command this protocol lacks: nothing")
            << sub("32 01") << QString();
        // 0x65 and its neighbours are the server's answer codes. Taking one from a client as a
        // command would change the line, so it is ignored.
        QTest::addRow("the server's own answer sent by the client: nothing")
            << sub("65 00002580") << QString();
        QTest::addRow("COM-PORT-OPTION without a command: nothing") << sub("") << QString();
        QTest::addRow("an empty subnegotiation: nothing")
            << QByteArray::fromHex("fffafff0") << QString();
        QTest::addRow("another option's subnegotiation: nothing")
            << QByteArray::fromHex("fffa18 01 fff0") << QString();
        // A WILL inside an open subnegotiation shows that its end was lost. The half-read rate is
        // discarded, the WILL is refused as usual, and the byte after it is ordinary data again.
        QTest::addRow("cut short by a negotiation: dropped, the negotiation served")
            << QByteArray::fromHex("fffa2c 01 0000 fffb01") + QByteArray("x")
            << QStringLiteral("reply fffe01; data 78");
        QTest::addRow("cut short by a new subnegotiation: only the second counts")
            << QByteArray::fromHex("fffa2c 02 fffa2c 02 07 fff0")
            << QStringLiteral("set datasize 7");
        // A command splits the data around it into two events, so the bytes before it still belong
        // to the old rate and those after it to the new one.
        QTest::addRow("data and subnegotiations keep their order")
            << QByteArray("ab") + sub("01 00002580") + QByteArray("cd")
            << QStringLiteral("data 6162; set baud 9600; data 6364");
        // The payload passes the limit, and the excess must be swallowed up to the end mark: it
        // must neither be cut down to a valid command nor spill into the data.
        QTest::addRow("over-long: dropped whole, the data after it flows")
            << QByteArray::fromHex("fffa2c 01") + QByteArray(300, '\x01') +
                   QByteArray::fromHex("fff0") + QByteArray("z")
            << QStringLiteral("data 7a");
        // The count includes the option byte: 2c, 00 and 254 letters make 256. The start and end
        // marks are not part of it. The second command shows that the full buffer is cleared
        // afterwards.
        QTest::addRow("256 bytes, at the limit: read (a client's signature), the next served")
            << QByteArray::fromHex("fffa2c 00") + QByteArray(254, 'k') +
                   QByteArray::fromHex("fff0") + sub("00")
            << QStringLiteral("reply fffa2c64") +
                   QString::fromLatin1(QByteArray("Keldora").toHex()) + QStringLiteral("fff0");
        // The same 256 bytes followed by a doubled 0xFF. Even when that pair counts as one byte
        // the total is 257, so no reply to the mask command may appear.
        QTest::addRow("over the limit by doubled IACs: dropped")
            << QByteArray::fromHex("fffa2c 0a") + QByteArray(254, '\x01') +
                   QByteArray::fromHex("ffff fff0")
            << QString();
        // Without an end mark the parser cannot tell that the command is over, so the letters
        // count as its payload and no data event appears.
        QTest::addRow("never ended: everything after it is its")
            << QByteArray::fromHex("fffa2c 01 00002580") + QByteArray("lost") << QString();
    }
    // The com port commands once the client has agreed, with 115200 8N1 in force, fed whole and
    // one byte at a time.
    void subnegotiation() {
        QFETCH(QByteArray, input);
        QFETCH(QString, events);
        for (const bool byteByByte : {false, true}) {
            // The session is built again for each pass, so a command left open by the first cannot
            // swallow the input of the second.
            ComPortProtocol protocol = agreedSession();
            QCOMPARE(feed(protocol, input, byteByByte), events);
        }
    }

    // The answers follow the line in force as it is told.
    void answersTellTheLineInForce() {
        ComPortProtocol protocol = agreedSession();
        // The fields are rate, data bits, stop bits and parity. The questions that follow must be
        // answered from these: 9600 is 00002580, and even parity is 03.
        protocol.setLineInForce({9600, 7, 2, Parity::Even});
        // The last two commands ask for space parity and one and a half stop bits. Neither is
        // carried, so they act as questions and get the present 03 and 02.
        QCOMPARE(
            feed(protocol, sub("01 00000000") + sub("02 00") + sub("03 05") + sub("04 03"), false),
            QStringLiteral("reply fffa2c6500002580fff0; reply fffa2c6607fff0; "
                           "reply fffa2c6703fff0; reply fffa2c6802fff0"));

        std::vector<std::uint8_t> out;
        // The rate 0x01FFFF00 has two 0xFF bytes inside, so the answer must double both: 01
        // ffffffff 00. Both calls write to the same list, and the second must add to it and not
        // replace it.
        ComPortProtocol::appendAnswer(LinePart::BaudRate, {0x01FFFF00, 8, 1, Parity::Odd}, out);
        ComPortProtocol::appendAnswer(LinePart::Parity, {0x01FFFF00, 8, 1, Parity::Odd}, out);
        QCOMPARE(hexOf(out), QStringLiteral("fffa2c6501ffffffff00fff0fffa2c6702fff0"));

        LineSettings line;
        // Each call changes one field and leaves the rest, so four calls build up a full setting.
        // The values are wire values: parity 3 becomes Even, and 2 further down becomes Odd.
        ComPortProtocol::applyToLine(LinePart::BaudRate, 57600, line);
        ComPortProtocol::applyToLine(LinePart::DataSize, 7, line);
        ComPortProtocol::applyToLine(LinePart::Parity, 3, line);
        ComPortProtocol::applyToLine(LinePart::StopSize, 2, line);
        QCOMPARE(line, (LineSettings{57600, 7, 2, Parity::Even}));
        ComPortProtocol::applyToLine(LinePart::Parity, 2, line);
        QCOMPARE(line.parity, Parity::Odd);
    }

    // Before the com port option is agreed, its commands are not for this session.
    void comPortCommandsNeedTheOption() {
        ComPortProtocol protocol;
        protocol.start();
        // Neither a reply nor a data event may come out: the commands are still recognised as
        // subnegotiations and dropped whole, so their bytes do not reach the serial line.
        QCOMPARE(feed(protocol, sub("01 00002580") + sub("00"), false), QString());
        // The same session goes on, and the agreement takes effect at once: a command right behind
        // it in the same input is already served.
        QCOMPARE(feed(protocol, QByteArray::fromHex("fffb2c") + sub("02 07"), false),
                 kModemNotice + QStringLiteral("; set datasize 7"));
    }

    // Every byte value reaches the line while the client sends binary or has not answered the
    // offer yet, 0xFF as IAC IAC; the CR NUL of a client that refused binary is one CR.
    void data_data() {
        QTest::addColumn<QByteArray>("answer"); // the client's answer to DO BINARY
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("data");
        const QByteArray binary = QByteArray::fromHex("fffb00");
        const QByteArray refused = QByteArray::fromHex("fffc00");

        QByteArray every;
        QByteArray everyDoubled;
        for (int value = 0; value < 256; ++value) {
            every.append(static_cast<char>(value));
            everyDoubled.append(static_cast<char>(value));
            // Only 0xFF is written twice, so the doubled form has 257 bytes for 256 values.
            if (value == 0xFF)
                everyDoubled.append('\xff');
        }
        QTest::addRow("binary: all 256 values") << binary << everyDoubled << every;
        QTest::addRow("binary: a run of 0xFF")
            << binary << QByteArray(64, '\xff') << QByteArray(32, '\xff');
        // The length is given because the text holds a NUL, at which a plain literal would end.
        QTest::addRow("binary: CR NUL stays")
            << binary << QByteArray("a\r\0b", 4) << QByteArray("a\r\0b", 4);
        QTest::addRow("no answer yet: CR NUL stays")
            << QByteArray() << QByteArray("a\r\0b", 4) << QByteArray("a\r\0b", 4);
        QTest::addRow("not binary: CR NUL is CR")
            << refused << QByteArray("a\r\0b", 4) << QByteArray("a\rb");
        QTest::addRow("not binary: CR LF stays")
            << refused << QByteArray("a\r\nb") << QByteArray("a\r\nb");
        // The first NUL has no CR before it and stays. The second belongs to the CR and goes, and
        // the third follows a finished pair and stays: four bytes become three.
        QTest::addRow("not binary: a NUL not after CR stays")
            << refused << QByteArray("\0\r\0\0", 4) << QByteArray("\0\r\0", 3);
        // The command between CR and NUL yields no data and must not clear the note that a CR came
        // last, or the NUL would slip through.
        QTest::addRow("not binary: CR, a command, NUL is CR")
            << refused << QByteArray("\r\xff\xf1\0", 4) << QByteArray("\r");
    }
    void data() {
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, data);
        for (const bool byteByByte : {false, true}) {
            ComPortProtocol protocol;
            protocol.start();
            std::vector<Event> ignored;
            protocol.receive(asBytes(answer), ignored);
            // The expected text has a single data event in both passes, so bytes that arrive one
            // call at a time must be joined and not reported one by one.
            QCOMPARE(feed(protocol, input, byteByByte),
                     QStringLiteral("data ") + QString::fromLatin1(data.toHex()));
        }
    }

    // What goes to the client: IAC doubled, CR NUL once the client has refused binary, and
    // never more than the room there is, nor half an IAC pair.
    void encode_data() {
        QTest::addColumn<QByteArray>("answer"); // the client's answer to WILL BINARY
        QTest::addColumn<QByteArray>("data");
        // The most encoded bytes that may be added, not the number of data bytes to take; the two
        // differ as soon as a byte needs an escape.
        QTest::addColumn<int>("room");
        QTest::addColumn<QByteArray>("encoded");
        // These answer the server's WILL BINARY, so they are DO and DONT. The data table uses WILL
        // and WONT because it deals with the other direction.
        const QByteArray binary = QByteArray::fromHex("fffd00");
        const QByteArray refused = QByteArray::fromHex("fffe00");

        // The literals are split after \xff because the letter b is a hex digit and would
        // otherwise be read as part of the escape.
        QTest::addRow("binary: 0xFF doubled") << binary
                                              << QByteArray("a\xff"
                                                            "b")
                                              << 100
                                              << QByteArray("a\xff\xff"
                                                            "b");
        QTest::addRow("binary: CR as it is")
            << binary << QByteArray("\r\n") << 100 << QByteArray("\r\n");
        QTest::addRow("no answer yet: CR as it is")
            << QByteArray() << QByteArray("a\rb") << 100 << QByteArray("a\rb");
        QTest::addRow("not binary: CR NUL")
            << refused << QByteArray("a\rb") << 100 << QByteArray("a\r\0b", 4);
        // The letters a and b use two of the three places and 0xFF needs two more, so it is left
        // out whole. A lone IAC at the end would turn the next byte sent into a command.
        QTest::addRow("room for half an IAC pair: it waits")
            << binary << QByteArray("ab\xff") << 3 << QByteArray("ab");
        QTest::addRow("room for all but the last")
            << binary << QByteArray("abcd") << 3 << QByteArray("abc");
        QTest::addRow("no room") << binary << QByteArray("a") << 0 << QByteArray();
    }
    void encode() {
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, data);
        QFETCH(int, room);
        QFETCH(QByteArray, encoded);
        ComPortProtocol protocol;
        protocol.start();
        std::vector<Event> ignored;
        protocol.receive(asBytes(answer), ignored);
        // The list starts with a marker byte to show that encode() appends after what is there and
        // does not overwrite it.
        std::vector<std::uint8_t> out{0x55};
        const std::size_t done =
            protocol.encode(asBytes(data), static_cast<std::size_t>(room), out);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(out.data()),
                            static_cast<qsizetype>(out.size())),
                 QByteArray("\x55") + encoded);
        // The result counts data bytes taken, while the size of the list counts encoded bytes
        // written. One is subtracted below for the marker, so that only the new bytes are held
        // against the room.
        QVERIFY(done <= static_cast<std::size_t>(data.size()));
        QVERIFY(out.size() - 1 <= static_cast<std::size_t>(room));
    }

    // What the encoder sends, the parser reads back as it was: binary, refused, or while the
    // answer is still on its way.
    void encodedDataReadsBack() {
        // The fixed tail gathers the awkward cases that random bytes might miss: a run of 0xFF, CR
        // NUL, two CRs in a row, CR LF and a lone NUL at the end.
        const QByteArray data =
            randomBytes(20000, 24) + QByteArray(100, '\xff') + QByteArray("\r\0\r\r\n\0", 6);
        // The first half answers the sender's WILL BINARY and the second the reader's DO BINARY.
        // Both settle the same direction of the data, so they must agree; otherwise one end would
        // escape CR and the other would not undo it.
        for (const char* const answers : {"fd00 fb00", "fe00 fc00", ""}) {
            ComPortProtocol sender;
            ComPortProtocol reader;
            sender.start();
            reader.start();
            std::vector<Event> ignored;
            // The empty entry does not split into two parts, so neither side gets an answer and
            // both stay in the state where their offers are still open.
            if (const QList<QByteArray> verbs = QByteArray(answers).split(' '); verbs.size() == 2) {
                sender.receive(asBytes(QByteArray::fromHex("ff" + verbs[0])), ignored);
                reader.receive(asBytes(QByteArray::fromHex("ff" + verbs[1])), ignored);
            }
            std::vector<std::uint8_t> encoded;
            // With unlimited room all the data must be taken in one call; otherwise the comparison
            // below would run on a shortened stream.
            QCOMPARE(sender.encode(asBytes(data), SIZE_MAX, encoded),
                     static_cast<std::size_t>(data.size()));
            std::vector<Event> events;
            reader.receive(encoded, events);
            // No part of the encoded data may be taken for a command, so one unbroken data event
            // is left. The check also guards the access to events[0].
            QCOMPARE(events.size(), std::size_t{1});
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(events[0].bytes.data()),
                                static_cast<qsizetype>(events[0].bytes.size())),
                     data);
        }
    }
};

QTEST_GUILESS_MAIN(tst_ComPortProtocol)
#include "tst_comportprotocol.moc"
