#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <random>

#include "tests/support/FileStates.h"
#include "tests/support/TestBytes.h"
#include "tests/support/ThreadSanitizer.h"
#include "views/ByteStore.h"
#include "views/TrafficFormat.h"
#include "views/TrafficRow.h"
#include "views/TrafficView.h"

using namespace keldora;
using namespace keldora::test;
using namespace Qt::StringLiterals;

namespace {

// The size of a view in the window.
constexpr QSize kViewSize{185, 89};

// A view with a store of its own, as a test uses one.
class OwnStoreView : public TrafficView {
public:
    OwnStoreView() { setStore(store_); }
    void add(std::span<const std::uint8_t> bytes) {
        store_->append(bytes);
        bytesAppended(bytes);
    }
    void reset() {
        store_->clear();
        storeCleared();
    }

private:
    std::shared_ptr<ByteStore> store_ = std::make_shared<ByteStore>();
};

void append(OwnStoreView& view, const QByteArray& bytes) {
    view.add(asBytes(bytes));
}

// Bytes 00 01 02 ... as many as asked, and the hex view's text of them.
QByteArray countingBytes(int count) {
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(static_cast<char>(i % 256));
    return bytes;
}

QString hexTokens(int count) {
    QString text;
    for (int i = 0; i < count; ++i)
        text += QString::number(i % 256, 16).toUpper().rightJustified(2, u'0') + u' ';
    return text;
}

// The texts the three views showed when each held its own text, built run by run.
struct ReferenceTexts {
    void add(const QByteArray& run) {
        const TrafficPieces pieces = formatTraffic(asBytes(run));
        chars += display.toDisplay(pieces.chars);
        hex += pieces.hex;
        dec += pieces.dec;
    }
    CharDisplay display;
    QString chars;
    QString hex;
    QString dec;
};

// The three views of a direction as the window holds them.
struct Row {
    explicit Row(ByteStore::Options options = {})
        : row(views[0], views[1], views[2], u"received"_s, std::move(options)) {
        for (int i = 0; i < 3; ++i)
            views[i]->setGeometry(i * kViewSize.width(), 0, kViewSize.width(), kViewSize.height());
        window.resize(3 * kViewSize.width(), kViewSize.height());
    }
    void append(const QByteArray& bytes) { row.append(asBytes(bytes)); }

    QWidget window;
    std::array<TrafficView*, 3> views{new TrafficView(&window), new TrafficView(&window),
                                      new TrafficView(&window)};
    TrafficRow row;
};

// Records what "Save traffic…" asked for and reported.
struct SaveScript {
    TrafficView::SaveSeams seams(const QString& path, bool raw) {
        TrafficView::SaveSeams seams;
        seams.chooseFile = [this, path, raw](QWidget*, TrafficKind kind) {
            asked.append(kind);
            return std::optional(TrafficView::SaveRequest{path, raw});
        };
        seams.showError = [this](QWidget*, const QString& text) { errors.append(text); };
        return seams;
    }
    QList<TrafficKind> asked;
    QStringList errors;
};

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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
    void menuFromTheKeyboard_data();
    void menuFromTheKeyboard();
    void saveDialogStartsInTheLastFolder();
    void disabledKeepsText();
    void disabledReadableScrolls();
    void showsFocus();
    void rowShowsItsBytesThreeWays_data();
    void rowShowsItsBytesThreeWays();
    void saveWritesBytesOrText_data();
    void saveWritesBytesOrText();
    void cancelledSaveLeavesNoFile();
    void failedSaveIsReported();
    void saveOverAFifoIsRefused();
    void contextMenuSaves();
    void droppedBytesShowAMarker();
    void hugeSelectionIsNotCopied();
};

void tst_TrafficView::piecesShowLikeOnePiece_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text"); // what the view shows; empty: not checked here
    QTest::addColumn<int>("pieceSize");
    QTest::addRow("hex in runs of one byte")
        << int(TrafficKind::Hex) << countingBytes(300) << hexTokens(300) << 1;
    QTest::addRow("hex in runs of three bytes")
        << int(TrafficKind::Hex) << countingBytes(300) << hexTokens(300) << 3;
    QTest::addRow("decimal") << int(TrafficKind::Decimal)
                             << QByteArray("\x68\x65\x6C\x6C\x6F\x0D\x0A\xFF\x00", 9).repeated(20)
                             << u"104 101 108 108 111 13 10 255 0 "_s.repeated(20) << 2;
    QTest::addRow("characters with line ends")
        << int(TrafficKind::Characters)
        << QByteArray("hello\r\nworld\rand\nmore text without a break at all\r\n").repeated(10)
        << QString() << 4;
}

void tst_TrafficView::piecesShowLikeOnePiece() {
    QFETCH(int, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(int, pieceSize);
    OwnStoreView whole;
    OwnStoreView pieces;
    for (TrafficView* view : {&whole, &pieces}) {
        view->setKind(TrafficKind(kind));
        view->resize(kViewSize);
    }
    append(whole, bytes);
    for (qsizetype at = 0; at < bytes.size(); at += pieceSize)
        append(pieces, bytes.mid(at, pieceSize));
    QCOMPARE(pieces.text(), whole.text());
    QCOMPARE(pieces.lineCount(), whole.lineCount());
    QVERIFY(whole.lineCount() > 1);
    if (!text.isEmpty())
        QCOMPARE(whole.text(), text);
}

void tst_TrafficView::crLfAcrossRunsIsOneBreak() {
    OwnStoreView view;
    view.setCharacterView(true);
    view.resize(kViewSize);
    append(view, "ab\r");
    append(view, "\ncd");
    QCOMPARE(view.text(), u"ab\ncd"_s);
    QCOMPARE(view.lineCount(), 2);
}

void tst_TrafficView::characterViewShowsPlaceholders() {
    OwnStoreView view;
    view.setCharacterView(true);
    append(view, QByteArray("\0\t\x7F", 3));
    QCOMPARE(view.text(), u"\u2400\u2409\u2421"_s);

    OwnStoreView plain;
    append(plain, "\r\n");
    QCOMPARE(plain.text(), u"0D 0A "_s);
}

void tst_TrafficView::followsTheEnd() {
    OwnStoreView view;
    view.setCharacterView(true);
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int line = 0; line < 50; ++line) {
        append(view, u"line %1\r\n"_s.arg(line).toLatin1());
        QVERIFY(isAtEnd(view));
    }
    QVERIFY(view.verticalScrollBar()->maximum() > 0);
}

void tst_TrafficView::staysWhereTheUserScrolled() {
    OwnStoreView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    append(view, countingBytes(400));
    QScrollBar* bar = view.verticalScrollBar();
    QVERIFY(bar->maximum() > 5);
    bar->setValue(3);
    const int maximumBefore = bar->maximum();
    append(view, countingBytes(100));
    QVERIFY(bar->maximum() > maximumBefore);
    QCOMPARE(bar->value(), 3);

    // Back at the end, the view follows again.
    bar->setValue(bar->maximum());
    append(view, countingBytes(100));
    QVERIFY(isAtEnd(view));
}

void tst_TrafficView::clearEmptiesAndStartsOver() {
    OwnStoreView view;
    view.setCharacterView(true);
    view.resize(kViewSize);
    append(view, QByteArray("some text\r\n").repeated(40) + "\r");
    view.selectAll();
    QVERIFY(view.hasSelection());
    view.reset();
    QCOMPARE(view.text(), QString());
    QCOMPARE(view.lineCount(), 1);
    QVERIFY(!view.hasSelection());
    QCOMPARE(view.verticalScrollBar()->maximum(), 0);
    // A CR that ended the text before the clear does not swallow the next LF.
    append(view, "\nx");
    QCOMPARE(view.text(), u"\nx"_s);
}

void tst_TrafficView::resizeRewraps() {
    OwnStoreView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    append(view, countingBytes(200));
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
    OwnStoreView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    append(view, countingBytes(50));
    QGuiApplication::clipboard()->clear();
    QTest::keySequence(&view, QKeySequence::SelectAll);
    QCOMPARE(view.selectedText(), view.text());
    QTest::keySequence(&view, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), hexTokens(50));
}

void tst_TrafficView::mouseDragSelects() {
    OwnStoreView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    append(view, "ABC");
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
    OwnStoreView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    append(view, "ef");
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
    QCOMPARE(seen, (QStringList{u"&Copy"_s, u"Select &All"_s, u"Save traffic\u2026"_s}));
    QCOMPARE(view.selectedText(), u"65 66 "_s);
}

// Shift+F10 opens the same menu as a right click, so the keyboard reaches "Save traffic…".
void tst_TrafficView::menuFromTheKeyboard_data() {
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("opens");
    QTest::addRow("Shift+F10") << int(Qt::ShiftModifier) << true;
    QTest::addRow("F10 alone") << int(Qt::NoModifier) << false;
    QTest::addRow("Ctrl+Shift+F10") << int(Qt::ControlModifier | Qt::ShiftModifier) << false;
}

void tst_TrafficView::menuFromTheKeyboard() {
    QFETCH(int, modifiers);
    QFETCH(bool, opens);
    OwnStoreView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    append(view, "ef");
    QStringList seen;
    QPoint shownAt;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &view, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        poll.stop();
        shownAt = menu->pos();
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                seen.append(action->text());
        menu->close();
    });
    poll.start(10);
    QTest::keyClick(&view, Qt::Key_F10, Qt::KeyboardModifiers(modifiers));
    if (!opens) {
        QVERIFY(seen.isEmpty());
        return;
    }
    QCOMPARE(seen, (QStringList{u"&Copy"_s, u"Select &All"_s, u"Save traffic\u2026"_s}));
    // Over the view, not wherever the mouse happens to be.
    QVERIFY(view.frameGeometry().contains(shownAt));
}

// The Save dialog opens in the folder of the last save, for every view, for the run.
void tst_TrafficView::saveDialogStartsInTheLastFolder() {
    if (test::kThreadSanitizer)
        QSKIP(test::kQtThreadsUnseen);
    QTemporaryDir first;
    QTemporaryDir second;
    QVERIFY(first.isValid() && second.isValid());
    OwnStoreView view;
    OwnStoreView other;
    append(view, "one");
    append(other, "two");

    // Answers the next dialog with `file` and tells in which folder it opened. The path goes
    // into the name field as typed: selectFile() leaves a field that has the focus alone, and
    // whether the dialog is active yet when it is found depends on the machine's pace.
    const auto saveThroughDialog = [](TrafficView& saving, const QString& file) {
        QString openedIn;
        QTimer poll;
        connect(&poll, &QTimer::timeout, &saving, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            poll.stop();
            openedIn = dialog->directory().absolutePath();
            auto* name = dialog->findChild<QLineEdit*>(u"fileNameEdit"_s);
            if (!name) {
                dialog->reject();
                return;
            }
            name->setText(file);
            QMetaObject::invokeMethod(dialog, "accept");
        });
        poll.start(10);
        saving.saveTraffic();
        return openedIn;
    };

    // The save is done when saveTraffic() returns.
    saveThroughDialog(view, first.filePath(u"a.txt"_s));
    QCOMPARE(contentsOf(first.filePath(u"a.txt"_s)), QByteArray("6F 6E 65 "));
    QCOMPARE(saveThroughDialog(other, second.filePath(u"b.txt"_s)),
             QFileInfo(first.path()).absoluteFilePath());
    QCOMPARE(contentsOf(second.filePath(u"b.txt"_s)), QByteArray("74 77 6F "));
    QCOMPARE(saveThroughDialog(view, second.filePath(u"c.txt"_s)),
             QFileInfo(second.path()).absoluteFilePath());
}

void tst_TrafficView::disabledKeepsText() {
    OwnStoreView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    append(view, "A");
    const QImage enabledLook = view.viewport()->grab().toImage();
    view.setEnabled(false);
    QCOMPARE(view.text(), u"41 "_s);
    append(view, "B");
    QCOMPARE(view.text(), u"41 42 "_s);
    const QPalette& colors = view.palette();
    if (colors.color(QPalette::Disabled, QPalette::Base) ==
        colors.color(QPalette::Active, QPalette::Base))
        QSKIP("this style draws disabled and enabled backgrounds alike");
    const QImage disabledLook = view.viewport()->grab().toImage();
    const QPoint corner(view.viewport()->width() - 2, view.viewport()->height() - 2);
    QVERIFY(enabledLook.pixel(corner) != disabledLook.pixel(corner));
}

// Disabled, a readable view still follows its wheel and its bar (a drag of the slider); one
// that is not readable follows neither, as Qt has it.
void tst_TrafficView::disabledReadableScrolls() {
    OwnStoreView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    append(view, QByteArray(2000, 'x'));
    view.setEnabled(false);
    QScrollBar* bar = view.verticalScrollBar();
    QVERIFY(bar->maximum() > 2 * bar->pageStep());
    QCOMPARE(bar->value(), bar->maximum());
    const QPointF inside(10, 10);
    QWheelEvent wheel(inside, view.viewport()->mapToGlobal(inside), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &wheel);
    QCOMPARE(bar->value(), bar->maximum());

    view.setReadableWhileDisabled(true);
    QApplication::sendEvent(view.viewport(), &wheel);
    QCOMPARE(bar->value(), bar->maximum() - QApplication::wheelScrollLines());
    // The slider sits at the bottom: dragged from there to the top, the view shows its start.
    const QPoint slider(bar->width() / 2, bar->height() - bar->width() - 4);
    QTest::mousePress(bar, Qt::LeftButton, {}, slider);
    QMouseEvent move(QEvent::MouseMove, QPointF(slider.x(), -bar->height()),
                     bar->mapToGlobal(QPointF(slider.x(), -bar->height())), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &move);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(slider.x(), 0));
    QCOMPARE(bar->value(), 0);
}

// A view with the focus looks different from one without, whatever the style draws.
void tst_TrafficView::showsFocus() {
    QWidget window;
    auto* view = new OwnStoreView;
    view->setParent(&window);
    auto* other = new QLineEdit(&window);
    view->setGeometry(QRect(QPoint(0, 0), kViewSize));
    other->move(0, kViewSize.height() + 4);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    append(*view, "A");
    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    const QImage unfocused = view->viewport()->grab().toImage();
    view->setFocus();
    QTRY_VERIFY(view->hasFocus());
    QVERIFY(view->viewport()->grab().toImage() != unfocused);
}

void tst_TrafficView::rowShowsItsBytesThreeWays_data() {
    // Each run is appended on its own, as ShowTraffic appends them.
    QTest::addColumn<QList<QByteArray>>("runs");
    QTest::addRow("hello") << QList<QByteArray>{"hello"};
    QTest::addRow("two runs: 41 42 and 43") << QList<QByteArray>{"AB", "C"};
    QTest::addRow("0xFF") << QList<QByteArray>{"\xFF"};
    QTest::addRow("CR LF split across runs") << QList<QByteArray>{"line\r", "\nnext"};
    QTest::addRow("control bytes") << QList<QByteArray>{QByteArray("\0\t\x1B\x7F\x81 x", 7)};
    QTest::addRow("a long random stream")
        << QList<QByteArray>{randomBytes(70000, 4), randomBytes(250, 5), randomBytes(1, 6)};
}

// The three views of a direction show their bytes as they did when each held its own text.
void tst_TrafficView::rowShowsItsBytesThreeWays() {
    QFETCH(QList<QByteArray>, runs);
    Row row;
    ReferenceTexts expected;
    qsizetype total = 0;
    for (const QByteArray& run : runs) {
        row.append(run);
        expected.add(run);
        total += run.size();
    }
    QCOMPARE(row.views[0]->text(), expected.chars);
    QCOMPARE(row.views[1]->text(), expected.hex);
    QCOMPARE(row.views[2]->text(), expected.dec);
    QVERIFY(row.views[0]->isCharacterView());
    // The bytes are kept once, for the three views.
    QCOMPARE(row.row.store().end(), total);
    QCOMPARE(&row.views[1]->store(), &row.row.store());
}

void tst_TrafficView::saveWritesBytesOrText_data() {
    QTest::addColumn<int>("view");
    QTest::addColumn<bool>("raw");
    QTest::addRow("raw bytes") << 1 << true;
    QTest::addRow("characters") << 0 << false;
    QTest::addRow("hex") << 1 << false;
    QTest::addRow("decimal") << 2 << false;
}

// Saved files hold the bytes or the view's text exactly, with the older bytes read back from
// the store's file.
void tst_TrafficView::saveWritesBytesOrText() {
    QFETCH(int, view);
    QFETCH(bool, raw);
    QTemporaryDir folder;
    Row row(ByteStore::Options{ByteStore::kBlockBytes, folder.path()});
    const QByteArray bytes = randomBytes(3 * ByteStore::kBlockBytes + 1234, 7) + "\r\n\r";
    ReferenceTexts expected;
    for (qsizetype at = 0; at < bytes.size(); at += 250) {
        row.append(bytes.mid(at, 250));
        expected.add(bytes.mid(at, 250));
    }
    // Far more than the store keeps in memory: the older bytes are on their way to its file or
    // in it.
    QVERIFY(row.row.store().end() > 3 * ByteStore::kBlockBytes);
    const QString path = folder.filePath(u"saved"_s);
    SaveScript script;
    row.views[view]->setSaveSeams(script.seams(path, raw));
    row.views[view]->saveTraffic();
    QCOMPARE(script.asked, QList<TrafficKind>{row.views[view]->kind()});
    QVERIFY2(script.errors.isEmpty(), qPrintable(script.errors.join(u'|')));
    const QByteArray saved = contentsOf(path);
    if (raw) {
        QCOMPARE(saved, bytes);
    } else {
        const std::array<const QString*, 3> texts{&expected.chars, &expected.hex, &expected.dec};
        QCOMPARE(saved, texts[static_cast<std::size_t>(view)]->toUtf8());
        QCOMPARE(saved, row.views[view]->text().toUtf8());
    }
    // Nothing else is left in the folder: the file was written beside and renamed.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{u"saved"_s});
}

// A save cancelled from its progress dialog leaves no file, and the one it would have
// replaced as it was.
void tst_TrafficView::cancelledSaveLeavesNoFile() {
    QTemporaryDir folder;
    OwnStoreView view;
    view.resize(kViewSize);
    append(view, randomBytes(4 * 1024 * 1024, 8));
    const QString path = folder.filePath(u"saved.txt"_s);
    {
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier");
    }
    SaveScript script;
    TrafficView::SaveSeams seams = script.seams(path, false);
    seams.progressDelay = std::chrono::milliseconds(0);
    view.setSaveSeams(seams);
    bool cancelled = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &view, [&cancelled] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* progress = qobject_cast<QProgressDialog*>(widget);
                progress && progress->isVisible() && !cancelled) {
                progress->cancel();
                cancelled = true;
            }
        }
    });
    poll.start(0);
    view.saveTraffic();
    poll.stop();
    QVERIFY(cancelled);
    QVERIFY(script.errors.isEmpty());
    QCOMPARE(contentsOf(path), QByteArray("earlier"));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{u"saved.txt"_s});
}

void tst_TrafficView::failedSaveIsReported() {
    QTemporaryDir folder;
    OwnStoreView view;
    append(view, "A");
    SaveScript script;
    view.setSaveSeams(script.seams(folder.filePath(u"missing/saved.bin"_s), true));
    view.saveTraffic();
    QCOMPARE(script.errors.size(), 1);
    QVERIFY(script.errors.front().contains(u"missing"_s));
    QVERIFY(!QFile::exists(folder.filePath(u"missing"_s)));
}

// Something other than a regular file at the chosen path is left alone, and the box says why.
void tst_TrafficView::saveOverAFifoIsRefused() {
    QTemporaryDir folder;
    const QString path = folder.filePath(u"fifo"_s);
    QVERIFY(makeFifo(path));
    OwnStoreView view;
    append(view, "A");
    SaveScript script;
    view.setSaveSeams(script.seams(path, true));
    view.saveTraffic();
    QCOMPARE(script.errors,
             QStringList{
                 u"The traffic could not be saved to %1: a FIFO, not a regular file."_s.arg(path)});
    QCOMPARE(QDir(folder.path())
                 .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{u"fifo"_s});
}

void tst_TrafficView::contextMenuSaves() {
    QTemporaryDir folder;
    OwnStoreView view;
    view.resize(kViewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    append(view, "hello");
    SaveScript script;
    view.setSaveSeams(script.seams(folder.filePath(u"hello.bin"_s), true));
    QTimer poll;
    connect(&poll, &QTimer::timeout, &view, [&poll] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        poll.stop();
        for (QAction* action : menu->actions()) {
            if (action->text().startsWith(u"Save"_s))
                action->trigger();
        }
        menu->close();
    });
    poll.start(10);
    const QPoint inside(5, 5);
    QContextMenuEvent event(QContextMenuEvent::Mouse, inside, view.viewport()->mapToGlobal(inside));
    QApplication::sendEvent(view.viewport(), &event);
    QTRY_COMPARE(contentsOf(folder.filePath(u"hello.bin"_s)), QByteArray("hello"));
}

// With nowhere to put older bytes, the views drop the oldest and say how many.
void tst_TrafficView::droppedBytesShowAMarker() {
    QTemporaryDir folder;
    const QString notAFolder = folder.filePath(u"file"_s);
    QVERIFY(QFile(notAFolder).open(QIODevice::WriteOnly));
    Row row(ByteStore::Options{ByteStore::kBlockBytes, notAFolder});
    row.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&row.window));
    for (TrafficView* view : row.views)
        QVERIFY(view->droppedNotice().isEmpty());
    const QByteArray bytes = randomBytes(3 * ByteStore::kBlockBytes, 9);
    for (qsizetype at = 0; at < bytes.size(); at += 4000)
        row.append(bytes.mid(at, 4000));
    const std::int64_t dropped = row.row.store().begin();
    QVERIFY(dropped >= 2 * ByteStore::kBlockBytes);
    for (TrafficView* view : row.views) {
        const QString notice = view->droppedNotice();
        QVERIFY2(notice.contains(u"not kept"_s), qPrintable(notice));
        // The view counts what it cannot show: the dropped bytes and the rest of their line.
        const qint64 counted = QString(notice).remove(QRegularExpression(u"[^0-9]"_s)).toLongLong();
        QVERIFY2(counted > dropped && counted < dropped + 1000, qPrintable(notice));
        QVERIFY(isAtEnd(*view));
        // The notice is the first row: the top shows it, then the first line kept.
        view->verticalScrollBar()->setValue(0);
        QVERIFY(!view->viewport()->grab().isNull());
    }
    const QString hex = row.views[1]->text();
    const qsizetype shownFrom = bytes.size() - hex.size() / 3;
    QVERIFY(row.views[1]->droppedNotice().contains(QLocale().toString(shownFrom)));
    QCOMPARE(hex, formatTraffic(asBytes(bytes.sliced(shownFrom))).hex);
}

// Copying a selection larger than the clipboard should hold does nothing.
void tst_TrafficView::hugeSelectionIsNotCopied() {
    OwnStoreView view;
    view.resize(kViewSize);
    append(view, randomBytes(TrafficView::kMaxCopyChars / 3 + 1, 10));
    QGuiApplication::clipboard()->setText(u"before"_s);
    view.selectAll();
    QVERIFY(view.hasSelection());
    view.copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), u"before"_s);
}

QTEST_MAIN(tst_TrafficView)
#include "tst_trafficview.moc"
