#include <QTest>

#include "tests/support/TestBytes.h"
#include "views/TrafficFormat.h"

using namespace keldora;
using namespace keldora::test;
using namespace Qt::StringLiterals;

namespace {} // namespace

class tst_TrafficFormat : public QObject {
    Q_OBJECT

private slots:
    void pieces_data();
    void pieces();
    void runsJoinWithoutSeparators();
    void display_data();
    void display();
    void resetForgetsPendingCr();
};

void tst_TrafficFormat::pieces_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("chars");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("dec");
    QTest::addRow("hello") << QByteArray("hello") << u"hello"_s << u"68 65 6C 6C 6F "_s
                           << u"104 101 108 108 111 "_s;
    QTest::addRow("0xFF") << QByteArray("\xFF") << u"\u00FF"_s << u"FF "_s << u"255 "_s;
    QTest::addRow("CR LF kept raw")
        << QByteArray("\r\n") << u"\r\n"_s << u"0D 0A "_s << u"13 10 "_s;
    QTest::addRow("NUL") << QByteArray(1, '\0') << QString(QChar(u'\0')) << u"00 "_s << u"0 "_s;
    QTest::addRow("one and two digit values")
        << QByteArray("\x01\x09\x0A\x63\x64") << u"\x01\t\n\x63\x64"_s << u"01 09 0A 63 64 "_s
        << u"1 9 10 99 100 "_s;
    QTest::addRow("euro sign") << QByteArray("\x80") << u"\u20AC"_s << u"80 "_s << u"128 "_s;
    QTest::addRow("empty") << QByteArray() << QString() << QString() << QString();
}

void tst_TrafficFormat::pieces() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, chars);
    QFETCH(QString, hex);
    QFETCH(QString, dec);
    const TrafficPieces pieces = formatTraffic(asBytes(bytes));
    QCOMPARE(pieces.chars, chars);
    QCOMPARE(pieces.hex, hex);
    QCOMPARE(pieces.dec, dec);
}

void tst_TrafficFormat::runsJoinWithoutSeparators() {
    const TrafficPieces first = formatTraffic(asBytes(QByteArray("AB")));
    const TrafficPieces second = formatTraffic(asBytes(QByteArray("C")));
    QCOMPARE(first.hex + second.hex, u"41 42 43 "_s);
    QCOMPARE(first.dec + second.dec, u"65 66 67 "_s);
    QCOMPARE(first.chars + second.chars, u"ABC"_s);
}

void tst_TrafficFormat::display_data() {
    // Each run is one element; the expected text is what the runs show together.
    QTest::addColumn<QStringList>("runs");
    QTest::addColumn<QString>("shown");
    QTest::addRow("plain text") << QStringList{u"hello"_s} << u"hello"_s;
    QTest::addRow("CR LF is one break") << QStringList{u"a\r\nb"_s} << u"a\nb"_s;
    QTest::addRow("CR LF split across runs is one break")
        << QStringList{u"a\r"_s, u"\nb"_s} << u"a\nb"_s;
    QTest::addRow("lone CR breaks") << QStringList{u"a\rb"_s} << u"a\nb"_s;
    QTest::addRow("lone LF breaks") << QStringList{u"a\nb"_s} << u"a\nb"_s;
    QTest::addRow("LF CR is two breaks") << QStringList{u"a\n\rb"_s} << u"a\n\nb"_s;
    QTest::addRow("CR CR LF is two breaks") << QStringList{u"\r\r\n"_s} << u"\n\n"_s;
    QTest::addRow("CR then other run then LF")
        << QStringList{u"\r"_s, u"x"_s, u"\n"_s} << u"\nx\n"_s;
    QTest::addRow("empty run keeps a pending CR")
        << QStringList{u"\r"_s, QString(), u"\n"_s} << u"\n"_s;
    QTest::addRow("NUL") << QStringList{QString(QChar(u'\0'))} << u"\u2400"_s;
    QTest::addRow("TAB") << QStringList{u"a\tb"_s} << u"a\u2409b"_s;
    QTest::addRow("ESC and unit separator") << QStringList{u"\x1B\x1F"_s} << u"\u241B\u241F"_s;
    QTest::addRow("DEL") << QStringList{u"\x7F"_s} << u"\u2421"_s;
    QTest::addRow("undefined code page positions")
        << QStringList{u"\u0081\u008D\u008F\u0090\u009D"_s} << u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"_s;
    QTest::addRow("printable high characters kept")
        << QStringList{u"\u20AC\u00A0\u00FF"_s} << u"\u20AC\u00A0\u00FF"_s;
    QTest::addRow("nothing") << QStringList{QString()} << QString();
}

void tst_TrafficFormat::display() {
    QFETCH(QStringList, runs);
    QFETCH(QString, shown);
    CharDisplay display;
    QString result;
    for (const QString& run : runs)
        result += display.toDisplay(run);
    QCOMPARE(result, shown);
}

void tst_TrafficFormat::resetForgetsPendingCr() {
    CharDisplay display;
    QCOMPARE(display.toDisplay(u"\r"_s), u"\n"_s);
    display.reset();
    QCOMPARE(display.toDisplay(u"\n"_s), u"\n"_s);
}

QTEST_APPLESS_MAIN(tst_TrafficFormat)
#include "tst_trafficformat.moc"
