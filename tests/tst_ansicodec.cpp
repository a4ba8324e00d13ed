#include <QTest>

#include "views/AnsiCodec.h"

using namespace keldora;
using namespace Qt::StringLiterals;

class tst_AnsiCodec : public QObject {
    Q_OBJECT

private slots:
    void everyByteRoundTrips_data();
    void everyByteRoundTrips();
    void bytesToCharacters_data();
    void bytesToCharacters();
    void charactersToBytes_data();
    void charactersToBytes();
};

void tst_AnsiCodec::everyByteRoundTrips_data() {
    QTest::addColumn<int>("byte");
    for (int byte = 0; byte < 256; ++byte)
        QTest::addRow("byte 0x%02X", byte) << byte;
}

void tst_AnsiCodec::everyByteRoundTrips() {
    QFETCH(int, byte);
    const std::uint8_t raw[] = {static_cast<std::uint8_t>(byte)};
    const QString text = ansiToText(raw);
    QCOMPARE(text.size(), 1);
    QCOMPARE(textToAnsi(text), QByteArray(1, static_cast<char>(byte)));
}

void tst_AnsiCodec::bytesToCharacters_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addRow("NUL") << QByteArray(1, '\0') << QString(QChar(u'\0'));
    QTest::addRow("ASCII") << QByteArray("Hello\r\n") << u"Hello\r\n"_s;
    QTest::addRow("euro sign 0x80") << QByteArray("\x80") << u"\u20AC"_s;
    QTest::addRow("undefined 0x81") << QByteArray("\x81") << u"\u0081"_s;
    QTest::addRow("undefined 0x8D") << QByteArray("\x8D") << u"\u008D"_s;
    QTest::addRow("undefined 0x8F") << QByteArray("\x8F") << u"\u008F"_s;
    QTest::addRow("undefined 0x90") << QByteArray("\x90") << u"\u0090"_s;
    QTest::addRow("undefined 0x9D") << QByteArray("\x9D") << u"\u009D"_s;
    QTest::addRow("typographic quotes and dashes")
        << QByteArray("\x91\x92\x93\x94\x96\x97") << u"\u2018\u2019\u201C\u201D\u2013\u2014"_s;
    QTest::addRow("0x9F capital Y diaeresis") << QByteArray("\x9F") << u"\u0178"_s;
    QTest::addRow("0xA0 no-break space") << QByteArray("\xA0") << u"\u00A0"_s;
    QTest::addRow("0xE9 e acute") << QByteArray("\xE9") << u"\u00E9"_s;
    QTest::addRow("0xFF y diaeresis") << QByteArray("\xFF") << u"\u00FF"_s;
    QTest::addRow("empty") << QByteArray() << QString();
}

void tst_AnsiCodec::bytesToCharacters() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    QCOMPARE(ansiToText({data, static_cast<std::size_t>(bytes.size())}), text);
}

void tst_AnsiCodec::charactersToBytes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addRow("NUL") << QString(QChar(u'\0')) << QByteArray(1, '\0');
    QTest::addRow("euro sign") << u"\u20AC"_s << QByteArray("\x80");
    QTest::addRow("e acute stays 0xE9") << u"\u00E9"_s << QByteArray("\xE9");
    QTest::addRow("cue text") << u"ASCII (test) or Hex (74 65 73 74)"_s
                              << QByteArray("ASCII (test) or Hex (74 65 73 74)");
    QTest::addRow("undefined position kept") << u"\u0081"_s << QByteArray("\x81");
    // Best fits from the table.
    QTest::addRow("D with stroke is Eth") << u"\u0110"_s << QByteArray("\xD0");
    QTest::addRow("small d with stroke") << u"\u0111"_s << QByteArray("d");
    QTest::addRow("African D is Eth") << u"\u0189"_s << QByteArray("\xD0");
    QTest::addRow("capital F with hook") << u"\u0191"_s << QByteArray("\x83");
    QTest::addRow("small f with hook") << u"\u0192"_s << QByteArray("\x83");
    QTest::addRow("o double acute") << u"\u0151"_s << QByteArray("o");
    QTest::addRow("L with stroke") << u"\u0141"_s << QByteArray("L");
    QTest::addRow("l with stroke") << u"\u0142"_s << QByteArray("l");
    QTest::addRow("micro sign") << u"\u00B5"_s << QByteArray("\xB5");
    QTest::addRow("Greek mu is the micro sign") << u"\u03BC"_s << QByteArray("\xB5");
    QTest::addRow("Greek beta is sharp s") << u"\u03B2"_s << QByteArray("\xDF");
    QTest::addRow("Greek Omega") << u"\u03A9"_s << QByteArray("O");
    QTest::addRow("u diaeresis macron loses both accents") << u"\u01D6"_s << QByteArray("u");
    QTest::addRow("place name") << u"Z\u00FCrich \u0141\u00F3d\u017A"_s
                                << QByteArray("Z\xFCrich L\xF3"
                                              "dz");
    QTest::addRow("Angstrom sign") << u"\u212B"_s << QByteArray("\xC5");
    QTest::addRow("infinity") << u"\u221E"_s << QByteArray("8");
    QTest::addRow("less-than or equal") << u"\u2264"_s << QByteArray("=");
    QTest::addRow("box drawing corner") << u"\u2554"_s << QByteArray("+");
    QTest::addRow("hyphen U+2010") << u"\u2010"_s << QByteArray("-");
    QTest::addRow("minus sign") << u"\u2212"_s << QByteArray("-");
    QTest::addRow("en space") << u"\u2002"_s << QByteArray(" ");
    QTest::addRow("ideographic space") << u"\u3000"_s << QByteArray(" ");
    QTest::addRow("fullwidth A") << u"\uFF21"_s << QByteArray("A");
    QTest::addRow("fullwidth tilde") << u"\uFF5E"_s << QByteArray("~");
    // Each code unit on its own: a decomposed accent becomes the spacing accent.
    QTest::addRow("e and combining acute") << u"e\u0301"_s << QByteArray("e\xB4");
    // Characters the table does not name become the default character.
    QTest::addRow("Cyrillic Zhe") << u"\u0416"_s << QByteArray("?");
    QTest::addRow("horizontal bar") << u"\u2015"_s << QByteArray("?");
    QTest::addRow("Z with stroke") << u"\u01B5"_s << QByteArray("?");
    QTest::addRow("bare double acute") << u"\u02DD"_s << QByteArray("?");
    QTest::addRow("ligature fi") << u"\uFB01"_s << QByteArray("?");
    QTest::addRow("C1 control the code page lacks") << u"\u0080"_s << QByteArray("?");
    QTest::addRow("replacement character") << u"\uFFFD"_s << QByteArray("?");
    QTest::addRow("fullwidth left white parenthesis") << u"\uFF5F"_s << QByteArray("?");
    QTest::addRow("emoji is one question mark") << u"a\U0001F600b"_s << QByteArray("a?b");
    QTest::addRow("lone surrogate") << QString(QChar(u'\xD800')) << QByteArray("?");
    QTest::addRow("lone low surrogate") << u"a"_s + QChar(u'\xDC00') + u"b"_s << QByteArray("a?b");
}

void tst_AnsiCodec::charactersToBytes() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(textToAnsi(text), bytes);
}

QTEST_APPLESS_MAIN(tst_AnsiCodec)
#include "tst_ansicodec.moc"
