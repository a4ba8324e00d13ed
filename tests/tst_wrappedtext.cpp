#include <QTest>

#include <random>

#include "tests/support/TestBytes.h"
#include "views/ByteStore.h"
#include "views/TrafficFormat.h"
#include "views/WrappedText.h"

using namespace keldora;
using namespace keldora::test;
using namespace Qt::StringLiterals;

namespace {

QList<qint64> lineStarts(const WrappedText& text) {
    QList<qint64> starts;
    for (const WrappedText::Line& line : text.lines(0, text.lineCount()))
        starts.append(line.start);
    return starts;
}

// Every character is one unit wide except 'W', which is two.
qreal narrowAndWide(char16_t c) {
    return c == u'W' ? 2 : 1;
}

// A store and the text of one view of it, appended to as the views are.
struct Shown {
    explicit Shown(TrafficKind kind, qreal width, WrappedText::Measure measure = {},
                   ByteStore::Options options = {})
        : store(options), text(std::move(measure)) {
        text.setSource(&store, kind);
        text.setWrapWidth(width);
    }
    void append(const QByteArray& bytes) {
        store.append(asBytes(bytes));
        text.append(asBytes(bytes));
    }
    ByteStore store;
    WrappedText text;
};

// The reference: the text the view showed when it held its text itself.
QString viewText(TrafficKind kind, const QByteArray& bytes) {
    const TrafficPieces pieces = formatTraffic(asBytes(bytes));
    switch (kind) {
    case TrafficKind::Hex:
        return pieces.hex;
    case TrafficKind::Decimal:
        return pieces.dec;
    case TrafficKind::Characters:
        break;
    }
    return CharDisplay().toDisplay(pieces.chars);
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
    void viewTexts_data();
    void viewTexts();
    void everyLineLooksTheSameFromAnywhere_data();
    void everyLineLooksTheSameFromAnywhere();
    void lineWithoutBreakIsCapped();
    void droppedBytesTakeTheirLines();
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

// The rules of wrapping, on a character view whose bytes show as the characters they are.
void tst_WrappedText::wrapping() {
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QList<qint64>, starts);
    Shown shown(TrafficKind::Characters, width, narrowAndWide);
    shown.append(text.toLatin1());
    QCOMPARE(lineStarts(shown.text), starts);
    QCOMPARE(shown.text.text(), text);
}

void tst_WrappedText::piecesWrapLikeOneAppend_data() {
    QTest::addColumn<QString>("text");
    QTest::addRow("hex") << u"41 42 43 44 45 46 47 48 49 4A 4B 4C 4D "_s;
    QTest::addRow("words and breaks") << u"the quick\nbrown fox   jumps\n\nover thelazydogagain "_s;
    QTest::addRow("one long word") << u"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"_s;
}

void tst_WrappedText::piecesWrapLikeOneAppend() {
    QFETCH(QString, text);
    Shown whole(TrafficKind::Characters, 7, narrowAndWide);
    whole.append(text.toLatin1());
    for (qsizetype pieceSize = 1; pieceSize <= 5; ++pieceSize) {
        Shown pieces(TrafficKind::Characters, 7, narrowAndWide);
        for (qsizetype at = 0; at < text.size(); at += pieceSize)
            pieces.append(text.mid(at, pieceSize).toLatin1());
        QCOMPARE(lineStarts(pieces.text), lineStarts(whole.text));
        QCOMPARE(pieces.text.text(), text);
    }
}

void tst_WrappedText::hardBreakLineEnds() {
    Shown shown(TrafficKind::Characters, 4);
    shown.append("ab\nabcdef");
    QCOMPARE(lineStarts(shown.text), (QList<qint64>{0, 3, 7}));
    QCOMPARE(shown.text.lineEnd(0), 2);
    QCOMPARE(shown.text.lineEnd(1), 7);
    QCOMPARE(shown.text.lineEnd(2), 9);
}

void tst_WrappedText::lineAtPositions() {
    Shown shown(TrafficKind::Characters, 4);
    shown.append("ab\nabcdef");
    QCOMPARE(shown.text.lineAt(0), 0);
    QCOMPARE(shown.text.lineAt(2), 0);
    QCOMPARE(shown.text.lineAt(3), 1);
    QCOMPARE(shown.text.lineAt(7), 2);
    QCOMPARE(shown.text.lineAt(9), 2);
}

void tst_WrappedText::rewrapOnWidthChange() {
    const QByteArray bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x10\x11\x12");
    Shown wrapped(TrafficKind::Hex, 12);
    wrapped.append(bytes);
    const qsizetype narrowLines = wrapped.text.lineCount();
    wrapped.text.setWrapWidth(24);
    QVERIFY(wrapped.text.lineCount() < narrowLines);

    Shown fresh(TrafficKind::Hex, 24);
    fresh.append(bytes);
    QCOMPARE(lineStarts(wrapped.text), lineStarts(fresh.text));

    // Appending after a re-wrap continues the new last line.
    wrapped.append("\x13\x14");
    fresh.append("\x13\x14");
    QCOMPARE(lineStarts(wrapped.text), lineStarts(fresh.text));
}

// The bytes go from memory to the store's file and are read back from either.
void tst_WrappedText::textAcrossStorageChunks() {
    QByteArray bytes;
    for (int i = 0; i < 700000; ++i)
        bytes.append(static_cast<char>('a' + i % 26));
    Shown shown(TrafficKind::Characters, 100, {}, ByteStore::Options{ByteStore::kBlockBytes, {}});
    shown.append(bytes.first(65530));
    shown.append(bytes.sliced(65530));
    QVERIFY(shown.store.fileBytes() > 0);
    QCOMPARE(shown.text.size(), bytes.size());
    QCOMPARE(shown.text.text(), QString::fromLatin1(bytes));
    QCOMPARE(shown.text.mid(65530, 65545), QString::fromLatin1(bytes.mid(65530, 15)));
    QCOMPARE(shown.text.lineCount(), 7000);
    const std::vector<WrappedText::Line> lines = shown.text.lines(6543, 2);
    QCOMPARE(lines.size(), std::size_t{2});
    QCOMPARE(lines[1].start, 654400);
    QCOMPARE(lines[1].text, QString::fromLatin1(bytes.mid(654400, 100)));
}

void tst_WrappedText::clearStartsOver() {
    Shown shown(TrafficKind::Characters, 3);
    shown.append("abcdefg\r");
    shown.store.clear();
    shown.text.clear();
    QCOMPARE(shown.text.size(), 0);
    QCOMPARE(lineStarts(shown.text), QList<qint64>{0});
    // A CR that ended the text before the clear does not swallow the next LF.
    shown.append("\nab");
    QCOMPARE(lineStarts(shown.text), (QList<qint64>{0, 1}));
    QCOMPARE(shown.text.text(), u"\nab"_s);
}

void tst_WrappedText::viewTexts_data() {
    // Each run is appended on its own, as ShowTraffic appends them.
    QTest::addColumn<QList<QByteArray>>("runs");
    QTest::addRow("hello") << QList<QByteArray>{"hello"};
    QTest::addRow("two runs join") << QList<QByteArray>{"AB", "C"};
    QTest::addRow("0xFF") << QList<QByteArray>{"\xFF"};
    QTest::addRow("CR LF in one run") << QList<QByteArray>{"a\r\nb"};
    QTest::addRow("CR LF split across runs") << QList<QByteArray>{"a\r", "\nb"};
    QTest::addRow("CR CR LF and LF CR") << QList<QByteArray>{"\r\r\n\n\rx"};
    QTest::addRow("NUL, TAB, ESC, DEL") << QList<QByteArray>{QByteArray("\0\t\x1B\x7F", 4)};
    QTest::addRow("code page's high half") << QList<QByteArray>{"\x80\x81\x8D\x8F\x90\x9D\xA0\xFF"};
    QTest::addRow("one and two digit values") << QList<QByteArray>{"\x01\x09\x0A\x63\x64"};
    QTest::addRow("every byte value") << QList<QByteArray>{randomBytes(4096, 1)};
    QTest::addRow("empty run between") << QList<QByteArray>{"\r", "", "\n"};
}

void tst_WrappedText::viewTexts() {
    QFETCH(QList<QByteArray>, runs);
    for (const TrafficKind kind :
         {TrafficKind::Characters, TrafficKind::Hex, TrafficKind::Decimal}) {
        Shown shown(kind, 180);
        QByteArray all;
        for (const QByteArray& run : runs) {
            shown.append(run);
            all += run;
        }
        QCOMPARE(shown.text.text(), viewText(kind, all));
        // The lines cover the text without a gap; a hard break sits between two of them.
        QString joined;
        for (const WrappedText::Line& line : shown.text.lines(0, shown.text.lineCount()))
            joined += line.text + (line.end < line.next ? u"\n"_s : QString());
        QCOMPARE(joined, viewText(kind, all));
    }
}

void tst_WrappedText::everyLineLooksTheSameFromAnywhere_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("width");
    QTest::addRow("characters") << int(TrafficKind::Characters) << 37;
    QTest::addRow("hex") << int(TrafficKind::Hex) << 29;
    QTest::addRow("decimal") << int(TrafficKind::Decimal) << 31;
    QTest::addRow("hex narrower than a token") << int(TrafficKind::Hex) << 1;
}

// Lines made again from a point where a line starts are the lines of the whole text, far
// from the start too, where only some line starts are kept.
void tst_WrappedText::everyLineLooksTheSameFromAnywhere() {
    QFETCH(int, kind);
    QFETCH(int, width);
    const QByteArray bytes = randomBytes(300000, 2);
    Shown shown(TrafficKind(kind), width, narrowAndWide);
    for (qsizetype at = 0; at < bytes.size(); at += 250)
        shown.append(bytes.mid(at, 250));
    const std::vector<WrappedText::Line> all = shown.text.lines(0, shown.text.lineCount());
    QCOMPARE(static_cast<qint64>(all.size()), shown.text.lineCount());
    QVERIFY(shown.text.lineCount() > 5000);
    QString joined;
    for (const WrappedText::Line& line : all)
        joined += line.text + (line.end < line.next ? u"\n"_s : QString());
    QCOMPARE(joined, viewText(TrafficKind(kind), bytes));
    for (const qint64 first : {qint64{1}, qint64{63}, qint64{64}, qint64{65}, qint64{1000},
                               qint64{4321}, shown.text.lineCount() - 3}) {
        const std::vector<WrappedText::Line> some = shown.text.lines(first, 3);
        QCOMPARE(some.size(), std::size_t{3});
        for (std::size_t i = 0; i < some.size(); ++i) {
            const WrappedText::Line& expected = all[static_cast<std::size_t>(first) + i];
            QCOMPARE(some[i].start, expected.start);
            QCOMPARE(some[i].end, expected.end);
            QCOMPARE(some[i].text, expected.text);
        }
        const WrappedText::Line& line = all[static_cast<std::size_t>(first)];
        QCOMPARE(shown.text.lineAt(line.start), first);
        QCOMPARE(shown.text.lineAt(std::max(line.start, line.next - 1)), first);
        QCOMPARE(shown.text.mid(some.front().start, some.back().end),
                 joined.mid(some.front().start, some.back().end - some.front().start));
    }
}

// A run with nowhere to break, here spaces that would all hang, still makes short lines.
void tst_WrappedText::lineWithoutBreakIsCapped() {
    Shown shown(TrafficKind::Characters, 50);
    shown.append(QByteArray(5 * WrappedText::kMaxLineChars, ' ') + "x");
    QCOMPARE(shown.text.lineCount(), 6);
    QCOMPARE(shown.text.lineStart(5), 5 * WrappedText::kMaxLineChars);
}

// Bytes that the store drops take their lines with them; the rest still shows the same.
void tst_WrappedText::droppedBytesTakeTheirLines() {
    QTemporaryDir notAFolder;
    const QString file = notAFolder.filePath(u"file"_s);
    QFile(file).open(QIODevice::WriteOnly);
    // The scratch file cannot be made under a file, so the oldest bytes go.
    Shown shown(TrafficKind::Decimal, 60, {},
                ByteStore::Options{ByteStore::kBlockBytes, file + u"/below"_s});
    const QByteArray bytes = randomBytes(3 * ByteStore::kBlockBytes, 3);
    for (qsizetype at = 0; at < bytes.size(); at += 1000)
        shown.append(bytes.mid(at, 1000));
    QVERIFY(shown.store.begin() > 0);
    QVERIFY(!shown.store.fileError().isEmpty());
    const std::int64_t first = shown.text.firstByte();
    QVERIFY(first > shown.store.begin());
    QVERIFY(first - shown.store.begin() < 1000);
    const QString rest = viewText(TrafficKind::Decimal, bytes.sliced(first));
    QCOMPARE(shown.text.text(), rest);
    QCOMPARE(shown.text.size() - shown.text.firstPosition(), rest.size());
    QCOMPARE(shown.text.lines(0, 1).front().start, shown.text.firstPosition());
}

QTEST_APPLESS_MAIN(tst_WrappedText)
#include "tst_wrappedtext.moc"
