#include "views/TrafficView.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressDialog>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>

#include "views/ByteStore.h"
#include "views/TrafficSave.h"

using namespace keldora;

namespace {

constexpr int kMargin = 3; // pixels between the frame and the text
constexpr qreal kCodeFontScale = 0.7;
constexpr qreal kCodeBoxPadding = 2; // pixels each side of the code in a placeholder box
constexpr char16_t kFirstControlPicture = u'\u2400';
constexpr char16_t kLastControlPicture = u'\u241F';
constexpr char16_t kDeletePicture = u'\u2421';
// The scroll bar's range stops here; beyond, one step of the bar spans several lines.
constexpr qint64 kBarLimit = qint64{1} << 30;
constexpr int kProgressSteps = 1000;
constexpr qreal kFocusFrameWidth = 1; // pixels

// The character views show control bytes as Control Pictures, which few fonts hold; the view
// draws them itself as a small box with the byte's hex code.
bool isControlPicture(char16_t c) {
    return (c >= kFirstControlPicture && c <= kLastControlPicture) || c == kDeletePicture;
}

// U+240D gives 0x0D and so "0D"; the delete picture lies apart from the others and is mapped to 7F
// by itself. Codes are padded to two digits because updateMetrics() gives each box the width of
// "00".
QString controlCode(char16_t picture) {
    const int code = picture == kDeletePicture ? 0x7F : picture - kFirstControlPicture;
    return QString::number(code, 16).toUpper().rightJustified(2, u'0');
}

// The name ends up in the suggested file name as well as in the file filter, so it has to be valid
// in both.
QString kindName(TrafficKind kind) {
    switch (kind) {
    case TrafficKind::Hex:
        return QStringLiteral("hex");
    case TrafficKind::Decimal:
        return QStringLiteral("decimal");
    case TrafficKind::Characters:
        break;
    }
    return QStringLiteral("characters");
}

} // namespace

// Hands the view's viewport and scroll bar events to it while it is disabled; whatever it does
// not take goes on as without the filter.
class TrafficView::DisabledInput final : public QObject {
public:
    explicit DisabledInput(TrafficView& view) : QObject(&view), view_(view) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        return view_.takeWhileDisabled(watched, event);
    }

private:
    TrafficView& view_;
};

TrafficView::TrafficView(QWidget* parent)
    : QAbstractScrollArea(parent), store_(std::make_shared<ByteStore>()) {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    // The view paints its own background so that the disabled colours apply to it as well.
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    // The scroll area shows or hides its bars on every change of their range, through a queued
    // call that wakes the event loop up: one system call per append. These bars are always on
    // or always off.
    disconnect(verticalScrollBar(), &QScrollBar::rangeChanged, this, nullptr);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TrafficView::barMoved);
    // Qt gives a disabled widget no input; these filters let a readable one have some.
    disabledInput_ = new DisabledInput(*this);
    viewport()->installEventFilter(disabledInput_);
    verticalScrollBar()->installEventFilter(disabledInput_);
    text_.setSource(store_.get(), TrafficKind::Hex);
    updateMetrics();
    updateWrapWidth();
}

TrafficView::~TrafficView() {
    // The children tell of their end while this view is no more than a QWidget.
    viewport()->removeEventFilter(disabledInput_);
    verticalScrollBar()->removeEventFilter(disabledInput_);
}

// A byte can take a different number of characters in another kind of view, so positions in the
// old text mean nothing in the new one. The selection is therefore emptied and the view goes back
// to the top.
void TrafficView::setKind(TrafficKind kind) {
    if (kind == text_.kind())
        return;
    text_.setSource(store_.get(), kind);
    anchor_ = cursor_ = text_.firstPosition();
    topRow_ = 0;
    updateScrollBars();
    viewport()->update();
}

void TrafficView::setCharacterView(bool on) {
    if (on)
        setKind(TrafficKind::Characters);
    else if (isCharacterView())
        setKind(TrafficKind::Hex);
}

// text_ holds a plain pointer, so it is given the new store before anything reads it again: the
// move may have freed the old one. The kind is kept, the selection is emptied, and the view starts
// at the end of the text, where it will follow new traffic.
void TrafficView::setStore(std::shared_ptr<ByteStore> store) {
    store_ = std::move(store);
    text_.setSource(store_.get(), text_.kind());
    anchor_ = cursor_ = text_.firstPosition();
    topRow_ = maxTopRow();
    updateScrollBars();
    viewport()->update();
}

void TrafficView::bytesAppended(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return;
    // Taken while maxTopRow() still describes the old text; after the append a view that stood at
    // the end would look scrolled up.
    const bool followEnd = topRow_ >= maxTopRow();
    const qint64 firstLine = text_.firstLineNumber();
    const qint64 notice = noticeRows();
    // Dropping old lines does not shift the positions of the remaining text, so anchor_ and
    // cursor_ need no correction here.
    text_.append(bytes);
    // Lines that showed dropped bytes are gone from the top; the notice takes a row there.
    const qint64 gone = text_.firstLineNumber() - firstLine - (noticeRows() - notice);
    topRow_ = followEnd ? maxTopRow() : std::max<qint64>(0, topRow_ - gone);
    updateScrollBars();
    viewport()->update();
}

// Positions start again from 0, so the old selection and a drag in progress end together with the
// text.
void TrafficView::storeCleared() {
    text_.clear();
    anchor_ = cursor_ = 0;
    selecting_ = false;
    topRow_ = 0;
    updateScrollBars();
    viewport()->update();
}

QString TrafficView::droppedNotice() const {
    if (noticeRows() == 0)
        return {};
    return tr("[%1 bytes not kept]").arg(QLocale().toString(text_.firstByte()));
}

// The two ends may be in either order, depending on the direction of the drag. mid() clamps them
// to the text still kept, so a selection whose beginning was dropped yields the rest.
QString TrafficView::selectedText() const {
    return text_.mid(std::min(anchor_, cursor_), std::max(anchor_, cursor_));
}

// Counts from the first position still kept when the selection began before it, as mid() returns
// no more than that.
bool TrafficView::selectionFitsClipboard() const {
    return std::max(anchor_, cursor_) -
               std::max(std::min(anchor_, cursor_), text_.firstPosition()) <=
           kMaxCopyChars;
}

void TrafficView::selectAll() {
    setSelection(text_.firstPosition(), text_.size());
    copyToSelectionClipboard();
}

void TrafficView::copy() const {
    if (hasSelection() && selectionFitsClipboard())
        QGuiApplication::clipboard()->setText(selectedText());
}

// X11 has a second clipboard that holds the current selection for pasting with the middle button;
// supportsSelection() is false on platforms without one.
void TrafficView::copyToSelectionClipboard() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (hasSelection() && selectionFitsClipboard() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

// A drag calls this for each mouse move; the early return spares a repaint while the mouse stays
// near the same character.
void TrafficView::setSelection(qint64 anchor, qint64 cursor) {
    if (anchor == anchor_ && cursor == cursor_)
        return;
    anchor_ = anchor;
    cursor_ = cursor;
    viewport()->update();
}

QFont TrafficView::textFont() const {
    // Without kerning a run is exactly as wide as the sum of its characters, which the
    // wrapping and the mouse mapping rely on.
    QFont textFont = font();
    textFont.setKerning(false);
    return textFont;
}

void TrafficView::updateMetrics() {
    const QFont font = textFont();
    const QFontMetricsF metrics(font);
    // At least 1, since visibleLines() and positionAt() divide by it, and rounded up so that rows
    // start on whole pixels.
    lineHeight_ = std::max(1, static_cast<int>(std::ceil(metrics.lineSpacing())));
    ascent_ = metrics.ascent();
    codeFont_ = font;
    // A font set in pixels reports a point size of -1, so the code font is then scaled from the
    // pixel size.
    if (font.pointSizeF() > 0)
        codeFont_.setPointSizeF(font.pointSizeF() * kCodeFontScale);
    else
        codeFont_.setPixelSize(std::max(1, qRound(font.pixelSize() * kCodeFontScale)));
    const qreal pictureAdvance =
        QFontMetricsF(codeFont_).horizontalAdvance(QStringLiteral("00")) + 2 * kCodeBoxPadding;
    // text_ wraps with the same widths that painting and hit testing use, so a placeholder box
    // counts as one character of fixed width. Setting the measure also lays the whole text out
    // again.
    text_.setMeasure([metrics, pictureAdvance](char16_t c) {
        return isControlPicture(c) ? pictureAdvance : metrics.horizontalAdvance(QChar(c));
    });
}

// Counts whole rows; paintEvent() asks for one more to fill the strip that may remain at the
// bottom.
int TrafficView::visibleLines() const {
    return std::max(1, viewport()->height() / lineHeight_);
}

qint64 TrafficView::maxTopRow() const {
    return std::max<qint64>(0, rowCount() - visibleLines());
}

// Clamps topRow_ to the text and copies it to the bar, the reverse of barMoved(). Up to kBarLimit
// the bar's value is the row itself. Beyond, it is scaled: with maxTop at 2^31 and topRow_ at 2^30
// the value is 2^30 / 2^31 * 2^30 = 2^29. The last row is mapped to kBarLimit directly, so
// rounding cannot leave the bar short of its end.
void TrafficView::updateScrollBars() {
    QScrollBar* bar = verticalScrollBar();
    const qint64 maxTop = maxTopRow();
    topRow_ = std::clamp<qint64>(topRow_, 0, maxTop);
    const qint64 value = maxTop <= kBarLimit ? topRow_
                         : topRow_ == maxTop
                             ? kBarLimit
                             : static_cast<qint64>(static_cast<double>(topRow_) /
                                                   static_cast<double>(maxTop) * kBarLimit);
    // setRange() and setValue() can both emit valueChanged. Without the flag barMoved() would turn
    // a scaled and rounded value back into a row and move the text.
    syncingBar_ = true;
    bar->setPageStep(visibleLines());
    bar->setSingleStep(1);
    bar->setRange(0, static_cast<int>(std::min(maxTop, kBarLimit)));
    bar->setValue(static_cast<int>(value));
    syncingBar_ = false;
}

// The bar's end gives maxTop exactly: bytesAppended() follows the text from that row, and a
// rounded product might miss it.
void TrafficView::barMoved(int value) {
    if (syncingBar_)
        return;
    const qint64 maxTop = maxTopRow();
    if (maxTop <= kBarLimit)
        topRow_ = value;
    else if (value >= kBarLimit)
        topRow_ = maxTop;
    else
        topRow_ = static_cast<qint64>(static_cast<double>(value) / kBarLimit *
                                      static_cast<double>(maxTop));
    viewport()->update();
}

// Rewrapping renumbers the lines, so the top of the view is remembered as a text position and
// looked up again afterwards. A view at the end stays at the end, and one that shows the notice on
// top, where topLine is -1, stays at row 0. The scroll bars are updated even when the width is the
// same, because a new height changes the number of visible rows.
void TrafficView::updateWrapWidth() {
    const qreal width = std::max(1, viewport()->width() - 2 * kMargin);
    if (width != text_.wrapWidth()) {
        const bool followEnd = topRow_ >= maxTopRow();
        const qint64 topLine = topRow_ - noticeRows();
        const qint64 topPosition = topLine >= 0 ? text_.lineStart(topLine) : text_.firstPosition();
        text_.setWrapWidth(width);
        topRow_ =
            followEnd ? maxTopRow() : (topLine >= 0 ? noticeRows() + text_.lineAt(topPosition) : 0);
    }
    updateScrollBars();
    viewport()->update();
}

void TrafficView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateWrapWidth();
}

// A new font changes the row height and the character widths, so the metrics are taken before the
// scroll range that depends on them. The other changes affect colours, for which a repaint is
// enough.
void TrafficView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateMetrics();
        updateWrapWidth();
    } else if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange ||
               event->type() == QEvent::ActivationChange) {
        viewport()->update();
    }
}

void TrafficView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void TrafficView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

// The distances are ignored: past kBarLimit a step of the bar is not one row, so the viewport is
// painted afresh from topRow_ instead of being shifted.
void TrafficView::scrollContentsBy(int /*dx*/, int /*dy*/) {
    viewport()->update();
}

// Adds up the widths that text_ wraps with, so a highlight ends where positionAt() expects the
// next character.
qreal TrafficView::widthOf(QStringView run) {
    qreal width = 0;
    for (const QChar c : run)
        width += text_.advance(c.unicode());
    return width;
}

void TrafficView::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(viewport());
    const QPalette::ColorGroup group = !isEnabled()       ? QPalette::Disabled
                                       : isActiveWindow() ? QPalette::Active
                                                          : QPalette::Inactive;
    const QPalette& colors = palette();
    painter.fillRect(viewport()->rect(), colors.brush(group, QPalette::Base));
    const QFont font = textFont();
    painter.setFont(font);

    qint64 row = topRow_;
    const qint64 rows = visibleLines() + 1;
    if (row < noticeRows()) {
        const QRectF area(0, 0, viewport()->width(), lineHeight_);
        painter.fillRect(area, colors.brush(group, QPalette::AlternateBase));
        QFont noticeFont = font;
        noticeFont.setItalic(true);
        painter.setFont(noticeFont);
        painter.setPen(colors.color(group, QPalette::Text));
        const QString notice =
            QFontMetricsF(noticeFont)
                .elidedText(droppedNotice(), Qt::ElideMiddle, viewport()->width() - 2 * kMargin);
        painter.drawText(QPointF(kMargin, ascent_), notice);
        painter.setFont(font);
        ++row;
    }

    const qint64 selectionStart = std::min(anchor_, cursor_);
    const qint64 selectionEnd = std::max(anchor_, cursor_);
    const std::vector<WrappedText::Line> lines =
        text_.lines(row - noticeRows(), rows - (row - topRow_));
    for (const WrappedText::Line& line : lines) {
        const auto top = static_cast<qreal>((row++ - topRow_) * lineHeight_);
        qreal x = kMargin;
        auto drawRun = [&](qint64 from, qint64 to, bool selected) {
            if (from >= to)
                return;
            const QStringView run = QStringView(line.text).sliced(
                static_cast<qsizetype>(from - line.start), static_cast<qsizetype>(to - from));
            if (selected)
                painter.fillRect(QRectF(x, top, widthOf(run), lineHeight_),
                                 colors.brush(group, QPalette::Highlight));
            painter.setPen(
                colors.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
            qsizetype plainStart = 0;
            auto drawPlain = [&](qsizetype plainEnd) {
                if (plainEnd <= plainStart)
                    return;
                const QStringView plain = run.sliced(plainStart, plainEnd - plainStart);
                painter.drawText(QPointF(x, top + ascent_), plain.toString());
                x += widthOf(plain);
            };
            for (qsizetype i = 0; i < run.size(); ++i) {
                const char16_t c = run.at(i).unicode();
                if (!isControlPicture(c))
                    continue;
                drawPlain(i);
                const qreal advance = text_.advance(c);
                const QRectF box(x + 1, top + 2, advance - 2, lineHeight_ - 4);
                painter.setFont(codeFont_);
                painter.drawRect(box);
                painter.drawText(box, Qt::AlignCenter, controlCode(c));
                painter.setFont(font);
                x += advance;
                plainStart = i + 1;
            }
            drawPlain(run.size());
        };
        const qint64 selectedFrom = std::clamp(selectionStart, line.start, line.end);
        const qint64 selectedTo = std::clamp(selectionEnd, line.start, line.end);
        drawRun(line.start, selectedFrom, false);
        drawRun(selectedFrom, selectedTo, true);
        drawRun(selectedTo, line.end, false);
        const bool endsInBreak = line.end < line.next;
        if (endsInBreak && selectionStart <= line.end && line.end < selectionEnd)
            painter.fillRect(QRectF(x, top, text_.advance(u' '), lineHeight_),
                             colors.brush(group, QPalette::Highlight));
    }
    // The frame of the style does not show the focus on every platform: the view marks it.
    if (hasFocus()) {
        painter.setPen(QPen(colors.color(group, QPalette::Highlight), kFocusFrameWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

// Finds the gap between characters that is nearest to a point: the left half of a character gives
// the position before it, the right half the one after. A character 10 pixels wide at x 3 is split
// at x 8. A point on the notice gives the first position, and one to the right of a line gives its
// end, before any line break.
qint64 TrafficView::positionAt(QPointF point) {
    // A point just above the viewport belongs to the row before topRow_; a plain cast would round
    // -0.5 to 0 and give topRow_ itself.
    const auto row = topRow_ + static_cast<qint64>(std::floor(point.y() / lineHeight_));
    if (row < noticeRows())
        return text_.firstPosition();
    const qint64 line = std::clamp<qint64>(row - noticeRows(), 0, text_.lineCount() - 1);
    const std::vector<WrappedText::Line> found = text_.lines(line, 1);
    if (found.empty())
        return text_.size();
    const WrappedText::Line& shown = found.front();
    qreal x = kMargin;
    for (qsizetype i = 0; i < shown.text.size(); ++i) {
        const qreal width = text_.advance(shown.text.at(i).unicode());
        if (point.x() < x + width / 2)
            return shown.start + i;
        x += width;
    }
    return shown.end;
}

void TrafficView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const qint64 position = positionAt(event->position());
    // Shift keeps the old anchor and so extends the selection. A plain click puts both ends at one
    // position, which leaves nothing selected until the mouse moves.
    if (event->modifiers() & Qt::ShiftModifier)
        setSelection(anchor_, position);
    else
        setSelection(position, position);
    selecting_ = true;
    event->accept();
}

void TrafficView::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_ || !(event->buttons() & Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    // Dragging past the top or bottom edge scrolls the text under the mouse.
    if (event->position().y() < 0)
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    else if (event->position().y() > viewport()->height())
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // The scroll step has already changed topRow_ through barMoved(), so the position is looked up
    // in the text as it is now scrolled.
    setSelection(anchor_, positionAt(event->position()));
    event->accept();
}

void TrafficView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !selecting_) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    selecting_ = false;
    // The selection clipboard is filled once, when the drag ends, and not on each move, which
    // would build the selected text every time.
    copyToSelectionClipboard();
    event->accept();
}

void TrafficView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || text_.size() == text_.firstPosition()) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    // Selects the word under the mouse, within its line so that the cost stays bounded.
    const qint64 position = positionAt(event->position());
    const std::vector<WrappedText::Line> found = text_.lines(text_.lineAt(position), 1);
    if (found.empty())
        return;
    const WrappedText::Line& line = found.front();
    auto isWordChar = [&line](qint64 at) {
        return line.text.at(static_cast<qsizetype>(at - line.start)) != u' ';
    };
    // Spaces bound a word. In "ab cd" with position 4 the first loop stops at 3, just after the
    // space, and the second at 5, the end of the line. Between two spaces both stop at once and
    // nothing is selected.
    qint64 from = std::clamp(position, line.start, line.end);
    while (from > line.start && isWordChar(from - 1))
        --from;
    qint64 to = std::clamp(position, line.start, line.end);
    while (to < line.end && isWordChar(to))
        ++to;
    setSelection(from, to);
    // The button is still down, and a drag from here would replace the end of the word, so
    // dragging is off. The release then passes this view by, which is why the selection clipboard
    // is filled now.
    selecting_ = false;
    copyToSelectionClipboard();
    event->accept();
}

void TrafficView::keyPressEvent(QKeyEvent* event) {
    // Shift+F10 opens the menu as the Menu key does. (Windows turns it into a menu request of
    // its own and never delivers the key.)
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        const QPoint centre = rect().center();
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, centre, mapToGlobal(centre),
                                    event->modifiers());
        contextMenuEvent(&menuEvent);
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
    } else if (event->matches(QKeySequence::MoveToStartOfDocument)) {
        // Moves the view and leaves the selection alone. The bar's change reaches topRow_ through
        // barMoved().
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
    } else if (event->matches(QKeySequence::MoveToEndOfDocument)) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    } else {
        // The base class scrolls with the arrow and page keys and decides itself whether the event
        // is accepted, hence the return before accept().
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

bool TrafficView::takeWhileDisabled(QObject* watched, QEvent* event) {
    if (isEnabled() || !readableWhileDisabled_)
        return false;
    QScrollBar* bar = verticalScrollBar();
    switch (event->type()) {
    case QEvent::Wheel: {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        const int lines = wheel->angleDelta().y() * QApplication::wheelScrollLines() /
                          QWheelEvent::DefaultDeltasPerStep;
        bar->setValue(bar->value() - lines * bar->singleStep());
        return true;
    }
    case QEvent::ContextMenu:
        contextMenuEvent(static_cast<QContextMenuEvent*>(event));
        return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (watched == bar) {
            disabledBarMouse(mouse);
        } else if (event->type() == QEvent::MouseButtonPress) {
            mousePressEvent(mouse);
        } else if (event->type() == QEvent::MouseMove) {
            mouseMoveEvent(mouse);
        } else if (event->type() == QEvent::MouseButtonRelease) {
            mouseReleaseEvent(mouse);
        } else {
            mouseDoubleClickEvent(mouse);
        }
        return true;
    }
    default:
        break;
    }
    return false;
}

void TrafficView::disabledBarMouse(QMouseEvent* event) {
    QScrollBar* bar = verticalScrollBar();
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->value();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    const QStyle* style = bar->style();
    const QRect slider =
        style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    const QRect groove =
        style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, bar);
    const int y = event->position().toPoint().y();
    if (event->type() == QEvent::MouseButtonRelease) {
        barDragOffset_.reset();
    } else if (event->type() == QEvent::MouseMove) {
        if (barDragOffset_ && (event->buttons() & Qt::LeftButton))
            bar->setValue(QStyle::sliderValueFromPosition(bar->minimum(), bar->maximum(),
                                                          y - *barDragOffset_ - groove.top(),
                                                          groove.height() - slider.height()));
    } else if (event->button() == Qt::LeftButton) {
        switch (style->hitTestComplexControl(QStyle::CC_ScrollBar, &option,
                                             event->position().toPoint(), bar)) {
        case QStyle::SC_ScrollBarSlider:
            barDragOffset_ = y - slider.top();
            break;
        case QStyle::SC_ScrollBarAddPage:
            bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
            break;
        case QStyle::SC_ScrollBarSubPage:
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
            break;
        case QStyle::SC_ScrollBarAddLine:
            bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            break;
        case QStyle::SC_ScrollBarSubLine:
            bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
            break;
        default:
            break;
        }
    }
    event->accept();
}

QWidget* TrafficView::dialogParent() {
    if (isEnabled())
        return this;
    QWidget* top = window();
    return top != this && top->isEnabled() ? top : nullptr;
}

void TrafficView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(dialogParent());
    QAction* copyAction = menu.addAction(tr("&Copy"));
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection() && selectionFitsClipboard());
    connect(copyAction, &QAction::triggered, this, &TrafficView::copy);
    menu.addSeparator();
    QAction* selectAllAction = menu.addAction(tr("Select &All"));
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    selectAllAction->setEnabled(text_.size() > text_.firstPosition());
    connect(selectAllAction, &QAction::triggered, this, &TrafficView::selectAll);
    menu.addSeparator();
    QAction* saveAction = menu.addAction(QStringLiteral("Save traffic\u2026"));
    saveAction->setEnabled(!store_->empty());
    // Saved once the menu has closed: a long save shows a dialog of its own.
    connect(saveAction, &QAction::triggered, this, &TrafficView::saveTraffic, Qt::QueuedConnection);
    bool separated = false;
    for (QAction* action : std::as_const(menuActions_)) {
        if (!action->isVisible())
            continue;
        if (!std::exchange(separated, true))
            menu.addSeparator();
        menu.addAction(action);
    }
    menu.exec(event->globalPos());
}

std::optional<TrafficView::SaveRequest> TrafficView::askForFile() {
    const QString textFilter = tr("Text of the %1 view (*.txt)").arg(kindName(kind()));
    const QString rawFilter = tr("Raw bytes (*.bin)");
    QString chosenFilter = textFilter;
    // The folder of the last save, for the run; the home folder before the first.
    static QString lastFolder;
    const QString suggested =
        QDir(lastFolder.isEmpty() ? QDir::homePath() : lastFolder)
            .filePath(QStringLiteral("%1-%2.txt").arg(saveName_, kindName(kind())));
    const QString path =
        QFileDialog::getSaveFileName(dialogParent(), tr("Save traffic"), suggested,
                                     textFilter + QStringLiteral(";;") + rawFilter, &chosenFilter);
    if (path.isEmpty())
        return std::nullopt;
    lastFolder = QFileInfo(path).absolutePath();
    return SaveRequest{path, chosenFilter == rawFilter};
}

void TrafficView::showSaveError(const QString& text) {
    if (seams_.showError)
        seams_.showError(dialogParent(), text);
    else
        QMessageBox::critical(dialogParent(), QStringLiteral("Error"), text);
}

void TrafficView::saveTraffic() {
    if (store_->empty())
        return;
    const std::optional<SaveRequest> request =
        seams_.chooseFile ? seams_.chooseFile(dialogParent(), kind()) : askForFile();
    if (!request)
        return;
    // The bytes as they stand now; traffic that arrives while the file is written is not in it.
    const std::int64_t from = request->raw ? store_->begin() : text_.firstByte();
    const std::int64_t to = store_->end();
    QProgressDialog progress(tr("Saving traffic\u2026"), tr("Cancel"), 0, kProgressSteps,
                             dialogParent());
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(static_cast<int>(seams_.progressDelay.count()));
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setValue(0);
    const SaveOutcome outcome =
        keldora::saveTraffic(*store_, from, to, request->raw ? std::nullopt : std::optional(kind()),
                             request->path, [&progress](std::int64_t done, std::int64_t total) {
                                 progress.setValue(static_cast<int>(
                                     done * kProgressSteps / std::max<std::int64_t>(1, total)));
                                 return !progress.wasCanceled();
                             });
    progress.close();
    if (outcome.status == SaveOutcome::Status::Failed)
        showSaveError(tr("The traffic could not be saved to %1: %2.")
                          .arg(QDir::toNativeSeparators(request->path), outcome.error));
}
