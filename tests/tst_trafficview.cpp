#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "views/TrafficView.h"

using namespace Qt::StringLiterals;

namespace {

// The size of a view in the window.
constexpr QSize kViewSize{185, 89};

QString hexTokens(int count) {
    QString text;
    for (int i = 0; i < count; ++i)
        text += QString::number(i % 256, 16).toUpper().rightJustified(2, u'0') + u' ';
    return text;
}

bool isAtEnd(const TrafficView& view) {
    return view.verticalScrollBar()->value() == view.verticalScrollBar()->maximum();
}

} // namespace

class tst_TrafficView : public QObject {
    Q_OBJECT

private slots:
    void piecesShowLikeOnePiece_data();
    void piecesShowLikeOnePiece();
    void crLfAcrossRunsIsOneBreak();
    void characterViewShowsPlaceholders();
    void followsTheEnd();
    void staysWhereTheUserScrolled();
    void clearEmptiesAndStartsOver();
    void resizeRewraps();
    void selectAllAndCopyWithKeys();
    void mouseDragSelects();
    void contextMenuSelectsAll();
    void disabledKeepsText();
};

void tst_TrafficView::piecesShowLikeOnePiece_data() {
    QTest::addColumn<bool>("characterView");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pieceSize");
    QTest::addRow("hex in runs of one byte") << false << hexTokens(300) << 3;
    QTest::addRow("hex cut inside tokens") << false << hexTokens(300) << 7;
    QTest::addRow("decimal") << false << u"104 101 108 108 111 13 10 255 0 "_s.repeated(20) << 5;
    QTest::addRow("characters with line ends")
        << true << u"hello\r\nworld\rand\nmore text without a break at all\r\n"_s.repeated(10) << 4;
}

void tst_TrafficView::piecesShowLikeOnePiece() {
    QFETCH(bool, characterView);
    QFETCH(QString, text);
    QFETCH(int, pieceSize);
    TrafficView whole;
    TrafficView pieces;
    for (TrafficView* view : {&whole, &pieces}) {
        view->setCharacterView(characterView);
        view->resize(kViewSize);
    }
    whole.appendPiece(text);
    for (qsizetype at = 0; at < text.size(); at += pieceSize)
        pieces.appendPiece(text.mid(at, pieceSize));
    QCOMPARE(pieces.text(), whole.text());
    QCOMPARE(pieces.lineCount(), whole.lineCount());
    QVERIFY(whole.lineCount() > 1);
    if (!characterView)
        QCOMPARE(whole.text(), text);
}

void tst_TrafficView::crLfAcrossRunsIsOneBreak() {
    TrafficView view;
    view.setCharacterView(true);
    view.resize(kViewSize);
    view.appendPiece(u"ab\r"_s);
    view.appendPiece(u"\ncd"_s);
    QCOMPARE(view.text(), u"ab\ncd"_s);
    QCOMPARE(view.lineCount(), 2);
}

void tst_TrafficView::characterViewShowsPlaceholders() {
    TrafficView view;
    view.setCharacterView(true);
    view.appendPiece(QString(QChar(u'\0')) + u"\t\x7F"_s);
    QCOMPARE(view.text(), u"\u2400\u2409\u2421"_s);

    TrafficView plain;
    plain.appendPiece(u"0D 0A "_s);
    QCOMPARE(plain.text(), u"0D 0A "_s);
}

void tst_TrafficView::followsTheEnd() {
    TrafficView view;
    view.setCharacterView(true);
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int line = 0; line < 50; ++line) {
        view.appendPiece(u"line %1\r\n"_s.arg(line));
        QVERIFY(isAtEnd(view));
    }
    QVERIFY(view.verticalScrollBar()->maximum() > 0);
}

void tst_TrafficView::staysWhereTheUserScrolled() {
    TrafficView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.appendPiece(hexTokens(400));
    QScrollBar* bar = view.verticalScrollBar();
    QVERIFY(bar->maximum() > 5);
    bar->setValue(3);
    const int maximumBefore = bar->maximum();
    view.appendPiece(hexTokens(100));
    QVERIFY(bar->maximum() > maximumBefore);
    QCOMPARE(bar->value(), 3);

    // Back at the end, the view follows again.
    bar->setValue(bar->maximum());
    view.appendPiece(hexTokens(100));
    QVERIFY(isAtEnd(view));
}

void tst_TrafficView::clearEmptiesAndStartsOver() {
    TrafficView view;
    view.setCharacterView(true);
    view.resize(kViewSize);
    view.appendPiece(u"some text\r\n"_s.repeated(40) + u"\r"_s);
    view.selectAll();
    QVERIFY(view.hasSelection());
    view.clear();
    QCOMPARE(view.text(), QString());
    QCOMPARE(view.lineCount(), 1);
    QVERIFY(!view.hasSelection());
    QCOMPARE(view.verticalScrollBar()->maximum(), 0);
    // A CR that ended the text before the clear does not swallow the next LF.
    view.appendPiece(u"\nx"_s);
    QCOMPARE(view.text(), u"\nx"_s);
}

void tst_TrafficView::resizeRewraps() {
    TrafficView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.appendPiece(hexTokens(200));
    const qsizetype narrowLines = view.lineCount();
    QVERIFY(narrowLines > 10);
    view.resize(kViewSize.width() * 2, kViewSize.height());
    const qsizetype wideLines = view.lineCount();
    QVERIFY2(wideLines < narrowLines * 2 / 3,
             qPrintable(u"%1 -> %2"_s.arg(narrowLines).arg(wideLines)));
    view.resize(kViewSize);
    QCOMPARE(view.lineCount(), narrowLines);
    QCOMPARE(view.text(), hexTokens(200));
}

void tst_TrafficView::selectAllAndCopyWithKeys() {
    TrafficView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.appendPiece(hexTokens(50));
    QGuiApplication::clipboard()->clear();
    QTest::keySequence(&view, QKeySequence::SelectAll);
    QCOMPARE(view.selectedText(), view.text());
    QTest::keySequence(&view, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), hexTokens(50));
}

void tst_TrafficView::mouseDragSelects() {
    TrafficView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.appendPiece(u"41 42 43 "_s);
    QCOMPARE(view.lineCount(), 1);
    QWidget* surface = view.viewport();
    const int y = 3;
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(0, y));
    QTest::mouseMove(surface, QPoint(surface->width() / 2, y));
    QTest::mouseMove(surface, QPoint(surface->width() - 1, y));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(surface->width() - 1, y));
    QCOMPARE(view.selectedText(), u"41 42 43 "_s);
    view.copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), u"41 42 43 "_s);

    // A click without a drag leaves nothing selected.
    QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(1, y));
    QVERIFY(!view.hasSelection());
}

void tst_TrafficView::contextMenuSelectsAll() {
    TrafficView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.appendPiece(u"65 66 "_s);
    QStringList seen;
    // The menu runs its own event loop: act on it once it is open.
    QTimer poll;
    connect(&poll, &QTimer::timeout, &view, [&seen, &poll] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        poll.stop();
        for (QAction* action : menu->actions()) {
            if (action->isSeparator())
                continue;
            seen.append(action->text());
            if (action->text().contains(u"All"_s))
                action->trigger();
        }
        menu->close();
    });
    poll.start(10);
    const QPoint inside(5, 5);
    QContextMenuEvent event(QContextMenuEvent::Mouse, inside, view.viewport()->mapToGlobal(inside));
    QApplication::sendEvent(view.viewport(), &event);
    QCOMPARE(seen, (QStringList{u"&Copy"_s, u"Select &All"_s}));
    QCOMPARE(view.selectedText(), u"65 66 "_s);
}

void tst_TrafficView::disabledKeepsText() {
    TrafficView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.appendPiece(u"41 "_s);
    const QImage enabledLook = view.viewport()->grab().toImage();
    view.setEnabled(false);
    QCOMPARE(view.text(), u"41 "_s);
    view.appendPiece(u"42 "_s);
    QCOMPARE(view.text(), u"41 42 "_s);
    const QPalette& colors = view.palette();
    if (colors.color(QPalette::Disabled, QPalette::Base) ==
        colors.color(QPalette::Active, QPalette::Base))
        QSKIP("this style draws disabled and enabled backgrounds alike");
    const QImage disabledLook = view.viewport()->grab().toImage();
    const QPoint corner(view.viewport()->width() - 2, view.viewport()->height() - 2);
    QVERIFY(enabledLook.pixel(corner) != disabledLook.pixel(corner));
}

QTEST_MAIN(tst_TrafficView)
#include "tst_trafficview.moc"
