#include <QTest>

#include "views/WrappedText.h"

using namespace keldora;
using namespace Qt::StringLiterals;

namespace {

QList<qint64> lineStarts(const WrappedText& text) {
    QList<qint64> starts;
    for (qsizetype line = 0; line < text.lineCount(); ++line)
        starts.append(text.lineStart(line));
    return starts;
}

// Every character is one unit wide except 'W', which is two.
qreal narrowAndWide(char16_t c) {
    return c == u'W' ? 2 : 1;
}

} // namespace

class tst_WrappedText : public QObject {
    Q_OBJECT

private slots:
    void wrapping_data();
    void wrapping();
    void piecesWrapLikeOneAppend_data();
    void piecesWrapLikeOneAppend();
    void hardBreakLineEnds();
    void lineAtPositions();
    void rewrapOnWidthChange();
    void textAcrossStorageChunks();
    void clearStartsOver();
};

void tst_WrappedText::wrapping_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QList<qint64>>("starts");
    QTest::addRow("empty") << QString() << 10 << QList<qint64>{0};
    QTest::addRow("fits") << u"abc def"_s << 10 << QList<qint64>{0};
    QTest::addRow("breaks after a space") << u"aaaa bbbb cccc"_s << 10 << QList<qint64>{0, 10};
    QTest::addRow("hex tokens") << u"41 42 43 44 "_s << 9 << QList<qint64>{0, 9};
    QTest::addRow("long word breaks anywhere")
        << u"abcdefghijklmnopqrstuvwxy"_s << 10 << QList<qint64>{0, 10, 20};
    QTest::addRow("long word after a short one")
        << u"ab cdefghijklmno"_s << 5 << QList<qint64>{0, 3, 8, 13};
    QTest::addRow("spaces hang past the width")
        << u"aaaaaaaaaa     b"_s << 10 << QList<qint64>{0, 15};
    QTest::addRow("hard break") << u"ab\ncd"_s << 10 << QList<qint64>{0, 3};
    QTest::addRow("empty lines") << u"\n\n"_s << 10 << QList<qint64>{0, 1, 2};
    QTest::addRow("hard break resets the width")
        << u"aaaaaaaa\naaaaaaaa"_s << 10 << QList<qint64>{0, 9};
    QTest::addRow("wide characters") << u"WWWWWW"_s << 5 << QList<qint64>{0, 2, 4};
    QTest::addRow("character wider than the line") << u"WW"_s << 1 << QList<qint64>{0, 1};
}

void tst_WrappedText::wrapping() {
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QList<qint64>, starts);
    WrappedText wrapped(narrowAndWide);
    wrapped.setWrapWidth(width);
    wrapped.append(text);
    QCOMPARE(lineStarts(wrapped), starts);
    QCOMPARE(wrapped.text(), text);
}

void tst_WrappedText::piecesWrapLikeOneAppend_data() {
    QTest::addColumn<QString>("text");
    QTest::addRow("hex") << u"41 42 43 44 45 46 47 48 49 4A 4B 4C 4D "_s;
    QTest::addRow("words and breaks") << u"the quick\nbrown fox   jumps\n\nover thelazydogagain "_s;
    QTest::addRow("one long word") << u"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"_s;
}

void tst_WrappedText::piecesWrapLikeOneAppend() {
    QFETCH(QString, text);
    WrappedText whole(narrowAndWide);
    whole.setWrapWidth(7);
    whole.append(text);
    for (qsizetype pieceSize = 1; pieceSize <= 5; ++pieceSize) {
        WrappedText pieces(narrowAndWide);
        pieces.setWrapWidth(7);
        for (qsizetype at = 0; at < text.size(); at += pieceSize)
            pieces.append(QStringView(text).mid(at, pieceSize));
        QCOMPARE(lineStarts(pieces), lineStarts(whole));
        QCOMPARE(pieces.text(), text);
    }
}

void tst_WrappedText::hardBreakLineEnds() {
    WrappedText wrapped;
    wrapped.setWrapWidth(4);
    wrapped.append(u"ab\nabcdef"_s);
    QCOMPARE(lineStarts(wrapped), (QList<qint64>{0, 3, 7}));
    QCOMPARE(wrapped.lineEnd(0), 2);
    QCOMPARE(wrapped.lineEnd(1), 7);
    QCOMPARE(wrapped.lineEnd(2), 9);
}

void tst_WrappedText::lineAtPositions() {
    WrappedText wrapped;
    wrapped.setWrapWidth(4);
    wrapped.append(u"ab\nabcdef"_s);
    QCOMPARE(wrapped.lineAt(0), 0);
    QCOMPARE(wrapped.lineAt(2), 0);
    QCOMPARE(wrapped.lineAt(3), 1);
    QCOMPARE(wrapped.lineAt(7), 2);
    QCOMPARE(wrapped.lineAt(9), 2);
}

void tst_WrappedText::rewrapOnWidthChange() {
    const QString text = u"01 02 03 04 05 06 07 08 09 10 11 12 "_s;
    WrappedText wrapped;
    wrapped.setWrapWidth(12);
    wrapped.append(text);
    const qsizetype narrowLines = wrapped.lineCount();
    wrapped.setWrapWidth(24);
    QVERIFY(wrapped.lineCount() < narrowLines);

    WrappedText fresh;
    fresh.setWrapWidth(24);
    fresh.append(text);
    QCOMPARE(lineStarts(wrapped), lineStarts(fresh));

    // Appending after a re-wrap continues the new last line.
    wrapped.append(u"13 14 "_s);
    fresh.append(u"13 14 "_s);
    QCOMPARE(lineStarts(wrapped), lineStarts(fresh));
}

void tst_WrappedText::textAcrossStorageChunks() {
    QString text;
    for (int i = 0; i < 70000; ++i)
        text.append(QChar(u'a' + i % 26));
    WrappedText wrapped;
    wrapped.setWrapWidth(100);
    wrapped.append(QStringView(text).first(65530));
    wrapped.append(QStringView(text).sliced(65530));
    QCOMPARE(wrapped.size(), text.size());
    QCOMPARE(wrapped.text(), text);
    QCOMPARE(wrapped.mid(65530, 65545), text.mid(65530, 15));
    QCOMPARE(wrapped.at(65536), text.at(65536));
    QCOMPARE(wrapped.lineCount(), 700);
}

void tst_WrappedText::clearStartsOver() {
    WrappedText wrapped;
    wrapped.setWrapWidth(3);
    wrapped.append(u"abcdefg"_s);
    wrapped.clear();
    QCOMPARE(wrapped.size(), 0);
    QCOMPARE(lineStarts(wrapped), QList<qint64>{0});
    wrapped.append(u"ab"_s);
    QCOMPARE(lineStarts(wrapped), QList<qint64>{0});
}

QTEST_APPLESS_MAIN(tst_WrappedText)
#include "tst_wrappedtext.moc"
