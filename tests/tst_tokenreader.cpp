/*
 * Checks how text typed by a user becomes bytes to send: single tokens are read as numbers, whole
 * fields become payloads, and payloads are cut into pieces of limited size. The rows show two
 * stages that must not be confused. Reading yields a signed 32-bit value or nothing, and building
 * then clamps a value to 0..255 or skips an unreadable token. The tests need no window or device
 * and do not depend on one another.
 */
#include <climits>

#include <QTest>

#include "bridge/ManualPayload.h"
#include "bridge/TokenReader.h"

using namespace keldora;

// Lets Qt Test store the enum in its data tables and fetch it again. The macro has to stand
// outside any namespace, hence the full names.
Q_DECLARE_METATYPE(keldora::TokenMode)
Q_DECLARE_METATYPE(keldora::SendKind)

namespace {

// Copies the bytes so QCOMPARE can print both sides on a mismatch. The size is passed along, so
// zero bytes do not end the copy.
QByteArray toByteArray(std::span<const std::uint8_t> bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// INT_MIN itself cannot serve as the mark, since "80000000" in hex really reads as that value; 0
// and -1 are real results too. No row may expect -2147483647 as a number.
constexpr int kUnreadable = INT_MIN + 1; // marks an unreadable token in the tables

} // namespace

// Each slot ending in _data fills the table for the slot named without that ending, so the two
// names must change together.
class tst_TokenReader : public QObject {
    Q_OBJECT

private slots:
    void readToken_data();
    void readToken();
    void payload_data();
    void payload();
    void longestFramePayload();
    void chunks_data();
    void chunks();
};

// Hex mode takes bare digits, while decimal mode also accepts a sign and a hex prefix. The same
// token can thus be readable in one mode and not in the other.
void tst_TokenReader::readToken_data() {
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<TokenMode>("mode");
    QTest::addColumn<int>("value");

    const auto hex = TokenMode::Hex;
    const auto dec = TokenMode::Decimal;
    QTest::addRow("hex 41") << QByteArray("41") << hex << 0x41;
    QTest::addRow("hex lower case ff") << QByteArray("ff") << hex << 0xFF;
    // Hex mode puts its own prefix in front, and the x is then not a valid digit. The rows with a
    // sign, a dollar or an x below fail in the same way.
    QTest::addRow("hex 0x41 becomes $0x41") << QByteArray("0x41") << hex << kUnreadable;
    // Eight hex digits fill all 32 bits and are taken as two's complement, so the top bit makes
    // the value negative.
    QTest::addRow("hex FFFFFFFF is -1") << QByteArray("FFFFFFFF") << hex << -1;
    QTest::addRow("hex 80000000 is the lowest") << QByteArray("80000000") << hex << INT_MIN;
    QTest::addRow("hex 7FFFFFFF") << QByteArray("7FFFFFFF") << hex << INT_MAX;
    // Significant digits are counted, not characters: 1FFFFFFFF needs 33 bits and is refused,
    // while 000000041 in the next row also has nine characters and reads as 0x41.
    QTest::addRow("hex nine significant digits") << QByteArray("1FFFFFFFF") << hex << kUnreadable;
    QTest::addRow("hex leading zeros are free") << QByteArray("000000041") << hex << 0x41;
    QTest::addRow("hex many leading zeros") << QByteArray("0000000000000000FFFFFFFF") << hex << -1;
    QTest::addRow("hex with sign") << QByteArray("-41") << hex << kUnreadable;
    QTest::addRow("hex with plus") << QByteArray("+41") << hex << kUnreadable;
    QTest::addRow("hex with dollar") << QByteArray("$41") << hex << kUnreadable;
    QTest::addRow("hex with x prefix") << QByteArray("x41") << hex << kUnreadable;
    QTest::addRow("hex non-hex letter") << QByteArray("4G") << hex << kUnreadable;
    QTest::addRow("hex tab inside") << QByteArray("4\t1") << hex << kUnreadable;
    QTest::addRow("hex zero") << QByteArray("0") << hex << 0;

    QTest::addRow("decimal 65") << QByteArray("65") << dec << 65;
    QTest::addRow("decimal plus sign") << QByteArray("+7") << dec << 7;
    QTest::addRow("decimal minus one") << QByteArray("-1") << dec << -1;
    // A leading zero does not mean octal, which would give 10 here.
    QTest::addRow("decimal leading zero stays decimal") << QByteArray("012") << dec << 12;
    QTest::addRow("decimal many leading zeros") << QByteArray("00000000000000000012") << dec << 12;
    // Decimal mode switches to hex after 0x, $ or a bare x, in either letter case.
    QTest::addRow("decimal 0x41") << QByteArray("0x41") << dec << 0x41;
    QTest::addRow("decimal 0X41") << QByteArray("0X41") << dec << 0x41;
    QTest::addRow("decimal $41") << QByteArray("$41") << dec << 0x41;
    QTest::addRow("decimal x1F") << QByteArray("x1F") << dec << 0x1F;
    QTest::addRow("decimal X1f") << QByteArray("X1f") << dec << 0x1F;
    QTest::addRow("decimal 0XfF") << QByteArray("0XfF") << dec << 0xFF;
    // The sign comes before the prefix and is applied after the digits are read: 0x41 is 65, so
    // the result is -65.
    QTest::addRow("decimal minus before prefix negates") << QByteArray("-$41") << dec << -0x41;
    QTest::addRow("decimal minus 0x41") << QByteArray("-0x41") << dec << -0x41;
    QTest::addRow("decimal plus before prefix") << QByteArray("+$41") << dec << 0x41;
    // The digits first wrap to -1, and negating that gives 1.
    QTest::addRow("decimal minus $FFFFFFFF is 1") << QByteArray("-$FFFFFFFF") << dec << 1;
    QTest::addRow("decimal $FFFFFFFF is -1") << QByteArray("$FFFFFFFF") << dec << -1;
    QTest::addRow("decimal $ nine digits") << QByteArray("$1FFFFFFFF") << dec << kUnreadable;
    QTest::addRow("decimal 2147483647") << QByteArray("2147483647") << dec << INT_MAX;
    // Plain decimal digits do not wrap as hex digits do: one above INT_MAX is unreadable, although
    // the same bit pattern written in hex is accepted.
    QTest::addRow("decimal 2147483648") << QByteArray("2147483648") << dec << kUnreadable;
    // The negative side reaches one further than the positive, so the sign must count in the range
    // check.
    QTest::addRow("decimal -2147483648") << QByteArray("-2147483648") << dec << INT_MIN;
    QTest::addRow("decimal -2147483649") << QByteArray("-2147483649") << dec << kUnreadable;
    // Too large even for 64 bits, so a reader that collects into a wider integer has to notice the
    // overflow as well.
    QTest::addRow("decimal twenty nines")
        << QByteArray("99999999999999999999") << dec << kUnreadable;
    QTest::addRow("decimal 300") << QByteArray("300") << dec << 300;
    QTest::addRow("decimal abc") << QByteArray("abc") << dec << kUnreadable;
    // A sign or prefix with no digits after it is unreadable, not zero.
    QTest::addRow("decimal sign alone") << QByteArray("-") << dec << kUnreadable;
    QTest::addRow("decimal plus alone") << QByteArray("+") << dec << kUnreadable;
    QTest::addRow("decimal two signs") << QByteArray("--1") << dec << kUnreadable;
    QTest::addRow("decimal plus minus") << QByteArray("+-1") << dec << kUnreadable;
    QTest::addRow("decimal dollar alone") << QByteArray("$") << dec << kUnreadable;
    QTest::addRow("decimal 0x alone") << QByteArray("0x") << dec << kUnreadable;
    QTest::addRow("decimal x alone") << QByteArray("x") << dec << kUnreadable;
    // The reverse order of "-$41" is refused; a sign may stand only in front of the prefix.
    QTest::addRow("decimal sign after prefix") << QByteArray("$-41") << dec << kUnreadable;
    QTest::addRow("decimal trailing letter") << QByteArray("12a") << dec << kUnreadable;
    QTest::addRow("decimal exponent") << QByteArray("1e3") << dec << kUnreadable;
    // Tabs are not trimmed at either end. Spaces are absent from this table because they separate
    // tokens in a field.
    QTest::addRow("decimal leading tab") << QByteArray("\t65") << dec << kUnreadable;
    QTest::addRow("decimal trailing tab") << QByteArray("65\t") << dec << kUnreadable;
    QTest::addRow("decimal 8-bit character") << QByteArray("6\xB5") << dec << kUnreadable;
    // Only a single zero may precede the x.
    QTest::addRow("decimal 00x41 is no prefix") << QByteArray("00x41") << dec << kUnreadable;
}

void tst_TokenReader::readToken() {
    QFETCH(QByteArray, token);
    QFETCH(TokenMode, mode);
    QFETCH(int, value);
    // The namespace is needed because the test slot has the same name and would hide the function
    // under test.
    const auto read = keldora::readToken(token.toStdString(), mode);
    if (value == kUnreadable) {
        // On a failure the message shows the number that was wrongly read. value_or is used
        // because the optional is empty when the check holds.
        QVERIFY2(!read, qPrintable(QString::number(read.value_or(0))));
    } else {
        // Must precede the comparison, which dereferences the optional.
        QVERIFY(read);
        QCOMPARE(*read, value);
    }
}

// Covers the second stage: splitting at spaces, clamping, skipping and adding the line ending.
void tst_TokenReader::payload_data() {
    QTest::addColumn<SendKind>("kind");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("append");
    QTest::addColumn<QByteArray>("payload");

    const int none = kAppendNone;
    const int crLf = kAppendCrLf;
    QTest::addRow("hex test with CR + LF") << SendKind::Hex << QByteArray("74 65 73 74") << crLf
                                           << QByteArray("\x74\x65\x73\x74\x0D\x0A");
    QTest::addRow("decimal test with CR + LF") << SendKind::Decimal << QByteArray("116 101 115 116")
                                               << crLf << QByteArray("\x74\x65\x73\x74\x0D\x0A");
    QTest::addRow("ASCII test with CR + LF")
        << SendKind::Ascii << QByteArray("test") << crLf << QByteArray("\x74\x65\x73\x74\x0D\x0A");
    // 300 is clamped to FF, -5 to 00, abc is left out and 7 stays. The explicit length 3 is needed
    // because the literal contains a zero byte, where the array would otherwise end.
    QTest::addRow("decimal clamps and skips")
        << SendKind::Decimal << QByteArray("300 -5 abc 7") << none << QByteArray("\xFF\x00\x07", 3);
    // Written as a count and a character, because a literal holding just a zero byte would give an
    // empty array.
    QTest::addRow("decimal -1") << SendKind::Decimal << QByteArray("-1") << none
                                << QByteArray(1, '\0');
    // The button sends its two bytes once for each append choice, including -1 for no selection;
    // the ending is not added a second time.
    for (int append : {-1, 0, 1, 2, 3}) {
        QTest::addRow("CRLF button, append %d", append)
            << SendKind::CRLF << QByteArray("41") << append << QByteArray("\x0D\x0A");
    }
    QTest::addRow("CR button ignores field and append")
        << SendKind::CR << QByteArray("41") << crLf << QByteArray("\x0D");
    QTest::addRow("LF button ignores field and append")
        << SendKind::LF << QByteArray("41") << crLf << QByteArray("\x0A");
    // Skipping the only token leaves an empty payload, unlike a negative value, which still sends
    // a 00 byte.
    QTest::addRow("hex 0x41 skipped")
        << SendKind::Hex << QByteArray("0x41") << none << QByteArray();
    QTest::addRow("decimal 0x41") << SendKind::Decimal << QByteArray("0x41") << none
                                  << QByteArray("\x41");
    QTest::addRow("decimal $41") << SendKind::Decimal << QByteArray("$41") << none
                                 << QByteArray("\x41");
    // A run of spaces counts as one separator, and leading or trailing ones add no empty token.
    QTest::addRow("hex extra spaces")
        << SendKind::Hex << QByteArray("   41    42   ") << crLf << QByteArray("\x41\x42\x0D\x0A");
    // The token reads as -1 and is therefore clamped to 00, not FF as its digits might suggest.
    QTest::addRow("hex FFFFFFFF") << SendKind::Hex << QByteArray("FFFFFFFF") << none
                                  << QByteArray(1, '\0');
    QTest::addRow("hex 80000000") << SendKind::Hex << QByteArray("80000000") << none
                                  << QByteArray(1, '\0');
    // Hex 100 is 256, one above the byte range, and becomes FF; taking the low byte would give 00.
    QTest::addRow("hex 100") << SendKind::Hex << QByteArray("100") << none << QByteArray("\xFF");
    QTest::addRow("hex 7FFFFFFF") << SendKind::Hex << QByteArray("7FFFFFFF") << none
                                  << QByteArray("\xFF");
    QTest::addRow("hex 1FFFFFFFF skipped")
        << SendKind::Hex << QByteArray("1FFFFFFFF") << none << QByteArray();
    QTest::addRow("hex 000000041")
        << SendKind::Hex << QByteArray("000000041") << none << QByteArray("\x41");
    QTest::addRow("decimal 2147483648 skipped")
        << SendKind::Decimal << QByteArray("2147483648") << none << QByteArray();
    QTest::addRow("decimal -2147483648")
        << SendKind::Decimal << QByteArray("-2147483648") << none << QByteArray(1, '\0');
    QTest::addRow("decimal 012") << SendKind::Decimal << QByteArray("012") << none
                                 << QByteArray("\x0C");
    // Reads as -65, so it is clamped to 00.
    QTest::addRow("decimal -$41") << SendKind::Decimal << QByteArray("-$41") << none
                                  << QByteArray(1, '\0');
    QTest::addRow("ASCII empty, no ending")
        << SendKind::Ascii << QByteArray() << none << QByteArray();
    QTest::addRow("hex empty, no ending") << SendKind::Hex << QByteArray() << none << QByteArray();
    QTest::addRow("append CR") << SendKind::Ascii << QByteArray("a") << kAppendCr
                               << QByteArray("a\x0D");
    QTest::addRow("append LF") << SendKind::Ascii << QByteArray("a") << kAppendLf
                               << QByteArray("a\x0A");
    // An index of -1 adds nothing, the same as choosing no ending.
    QTest::addRow("no append selection")
        << SendKind::Ascii << QByteArray("a") << -1 << QByteArray("a");
    // Ascii text is copied without being split into tokens, so spaces, tabs, 8-bit characters and
    // zero bytes pass through.
    QTest::addRow("ASCII bytes unchanged") << SendKind::Ascii << QByteArray("1 \t\xE9\x00z", 5)
                                           << none << QByteArray("1 \t\xE9\x00z", 5);
    // A tab does not separate tokens: "65\t66" is one unreadable token and is dropped as a whole,
    // which leaves 67, or hex 43.
    QTest::addRow("decimal tab inside a token")
        << SendKind::Decimal << QByteArray("65\t66 67") << none << QByteArray("\x43");
    QTest::addRow("decimal last token without space")
        << SendKind::Decimal << QByteArray("1 2") << none << QByteArray("\x01\x02");
    // In hex mode -1 is unreadable and is skipped, whereas decimal mode reads it and sends 00.
    // What remains is 0A and the single digit b.
    QTest::addRow("hex mixed readable and not")
        << SendKind::Hex << QByteArray("zz 0A -1 b") << none << QByteArray("\x0A\x0B");
}

void tst_TokenReader::payload() {
    QFETCH(SendKind, kind);
    QFETCH(QByteArray, field);
    QFETCH(int, append);
    QFETCH(QByteArray, payload);
    // The result is converted first, so a mismatch is reported as bytes.
    QCOMPARE(toByteArray(buildManualPayload(kind, field, append)), payload);
}

void tst_TokenReader::longestFramePayload() {
    QByteArray field;
    // Writes the numbers 0 to 252, each followed by a space; the last space must not produce
    // another byte.
    for (int i = 0; i < 253; ++i)
        field += QByteArray::number(i) + ' ';
    const auto payload = buildManualPayload(SendKind::Decimal, field, kAppendCrLf);
    // 253 numbers and the two bytes of the line ending make 255, the size that must still fit in
    // one piece.
    QCOMPARE(payload.size(), std::size_t{255});
    QCOMPARE(payload[252], std::uint8_t{252});
    QCOMPARE(payload[253], std::uint8_t{0x0D});
    QCOMPARE(payload[254], std::uint8_t{0x0A});
    // Called without a limit, so this also checks that the default allows 255 bytes.
    QCOMPARE(splitIntoChunks(payload).size(), std::size_t{1});
}

void tst_TokenReader::chunks_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("maxChunk");
    QTest::addColumn<QList<int>>("sizes");
    // Nothing to send still gives one piece of size 0, not an empty list.
    QTest::addRow("empty payload is one empty frame") << 0 << 255 << QList<int>{0};
    QTest::addRow("one byte") << 1 << 255 << QList<int>{1};
    QTest::addRow("exactly one frame") << 255 << 255 << QList<int>{255};
    QTest::addRow("one byte over") << 256 << 255 << QList<int>{255, 1};
    // An exact multiple of the limit must not be followed by an empty piece.
    QTest::addRow("two full frames") << 510 << 255 << QList<int>{255, 255};
    // 302 bytes leave 302 - 255 = 47 for the second piece.
    QTest::addRow("ASCII 300 + CR LF") << 302 << 255 << QList<int>{255, 47};
    QTest::addRow("small chunks") << 5 << 2 << QList<int>{2, 2, 1};
}

void tst_TokenReader::chunks() {
    QFETCH(int, size);
    QFETCH(int, maxChunk);
    QFETCH(QList<int>, sizes);
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(size));
    // Neighbouring bytes differ, so a lost, repeated or swapped piece shows up in the joined
    // result. The values start again at 0 after 255.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i);
    const auto pieces = splitIntoChunks(payload, static_cast<std::size_t>(maxChunk));
    QList<int> pieceSizes;
    QByteArray joined;
    for (const auto piece : pieces) {
        pieceSizes.append(static_cast<int>(piece.size()));
        joined += toByteArray(piece);
    }
    // Both checks are needed: the sizes prove where the cuts fall, and the joined bytes prove that
    // content and order are kept.
    QCOMPARE(pieceSizes, sizes);
    QCOMPARE(joined, toByteArray(payload));
}

// Runs without an application object, which these pure functions do not need.
QTEST_APPLESS_MAIN(tst_TokenReader)
#include "tst_tokenreader.moc"
