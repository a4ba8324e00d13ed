#include "views/TrafficView.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

namespace {

constexpr int kMargin = 3; // pixels between the frame and the text
constexpr qreal kCodeFontScale = 0.7;
constexpr qreal kCodeBoxPadding = 2; // pixels each side of the code in a placeholder box
constexpr char16_t kFirstControlPicture = u'\u2400';
constexpr char16_t kLastControlPicture = u'\u241F';
constexpr char16_t kDeletePicture = u'\u2421';

// The character views show control bytes as Control Pictures, which few fonts hold; the view
// draws them itself as a small box with the byte's hex code.
bool isControlPicture(char16_t c) {
    return (c >= kFirstControlPicture && c <= kLastControlPicture) || c == kDeletePicture;
}

QString controlCode(char16_t picture) {
    const int code = picture == kDeletePicture ? 0x7F : picture - kFirstControlPicture;
    return QString::number(code, 16).toUpper().rightJustified(2, u'0');
}

} // namespace

TrafficView::TrafficView(QWidget* parent) : QAbstractScrollArea(parent) {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    // The view paints its own background so that the disabled colours apply to it as well.
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    updateMetrics();
    updateWrapWidth();
}

TrafficView::~TrafficView() = default;

void TrafficView::setCharacterView(bool on) {
    characterView_ = on;
    display_.reset();
}

void TrafficView::appendPiece(const QString& piece) {
    if (piece.isEmpty())
        return;
    QScrollBar* bar = verticalScrollBar();
    const bool followEnd = bar->value() == bar->maximum();
    if (characterView_)
        text_.append(display_.toDisplay(piece));
    else
        text_.append(piece);
    updateScrollBars();
    if (followEnd)
        bar->setValue(bar->maximum());
    viewport()->update();
}

void TrafficView::clear() {
    text_.clear();
    display_.reset();
    anchor_ = cursor_ = 0;
    selecting_ = false;
    updateScrollBars();
    verticalScrollBar()->setValue(0);
    viewport()->update();
}

QString TrafficView::selectedText() const {
    return text_.mid(std::min(anchor_, cursor_), std::max(anchor_, cursor_));
}

void TrafficView::selectAll() {
    setSelection(0, text_.size());
    copyToSelectionClipboard();
}

void TrafficView::copy() const {
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void TrafficView::copyToSelectionClipboard() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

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
    lineHeight_ = std::max(1, static_cast<int>(std::ceil(metrics.lineSpacing())));
    ascent_ = metrics.ascent();
    codeFont_ = font;
    if (font.pointSizeF() > 0)
        codeFont_.setPointSizeF(font.pointSizeF() * kCodeFontScale);
    else
        codeFont_.setPixelSize(std::max(1, qRound(font.pixelSize() * kCodeFontScale)));
    const qreal pictureAdvance =
        QFontMetricsF(codeFont_).horizontalAdvance(QStringLiteral("00")) + 2 * kCodeBoxPadding;
    text_.setMeasure([metrics, pictureAdvance](char16_t c) {
        return isControlPicture(c) ? pictureAdvance : metrics.horizontalAdvance(QChar(c));
    });
}

int TrafficView::visibleLines() const {
    return std::max(1, viewport()->height() / lineHeight_);
}

void TrafficView::updateScrollBars() {
    QScrollBar* bar = verticalScrollBar();
    const int pageLines = visibleLines();
    const qsizetype hidden = std::max<qsizetype>(0, text_.lineCount() - pageLines);
    bar->setPageStep(pageLines);
    bar->setSingleStep(1);
    bar->setRange(0, static_cast<int>(std::min<qsizetype>(hidden, INT_MAX)));
}

void TrafficView::updateWrapWidth() {
    QScrollBar* bar = verticalScrollBar();
    const bool followEnd = bar->value() == bar->maximum();
    const qint64 topPosition =
        text_.lineStart(std::min<qsizetype>(bar->value(), text_.lineCount() - 1));
    text_.setWrapWidth(std::max(1, viewport()->width() - 2 * kMargin));
    updateScrollBars();
    bar->setValue(followEnd ? bar->maximum() : static_cast<int>(text_.lineAt(topPosition)));
    viewport()->update();
}

void TrafficView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateWrapWidth();
}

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

void TrafficView::scrollContentsBy(int, int) {
    viewport()->update();
}

qreal TrafficView::widthOf(qint64 from, qint64 to) {
    qreal width = 0;
    for (qint64 position = from; position < to; ++position)
        width += text_.advance(text_.at(position).unicode());
    return width;
}

void TrafficView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QPalette::ColorGroup group = !isEnabled()       ? QPalette::Disabled
                                       : isActiveWindow() ? QPalette::Active
                                                          : QPalette::Inactive;
    const QPalette& colors = palette();
    painter.fillRect(viewport()->rect(), colors.brush(group, QPalette::Base));
    const QFont font = textFont();
    painter.setFont(font);

    const qint64 selectionStart = std::min(anchor_, cursor_);
    const qint64 selectionEnd = std::max(anchor_, cursor_);
    const qsizetype first = verticalScrollBar()->value();
    const qsizetype last = std::min<qsizetype>(text_.lineCount(), first + visibleLines() + 1);
    for (qsizetype line = first; line < last; ++line) {
        const qreal top = static_cast<qreal>((line - first) * lineHeight_);
        const qint64 start = text_.lineStart(line);
        const qint64 end = text_.lineEnd(line);
        qreal x = kMargin;
        auto drawRun = [&](qint64 from, qint64 to, bool selected) {
            if (from >= to)
                return;
            const qreal width = widthOf(from, to);
            if (selected)
                painter.fillRect(QRectF(x, top, width, lineHeight_),
                                 colors.brush(group, QPalette::Highlight));
            painter.setPen(
                colors.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
            const QString run = text_.mid(from, to);
            qsizetype plainStart = 0;
            auto drawPlain = [&](qsizetype plainEnd) {
                if (plainEnd <= plainStart)
                    return;
                painter.drawText(QPointF(x, top + ascent_),
                                 run.sliced(plainStart, plainEnd - plainStart));
                x += widthOf(from + plainStart, from + plainEnd);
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
        const qint64 selectedFrom = std::clamp(selectionStart, start, end);
        const qint64 selectedTo = std::clamp(selectionEnd, start, end);
        drawRun(start, selectedFrom, false);
        drawRun(selectedFrom, selectedTo, true);
        drawRun(selectedTo, end, false);
        const bool endsInBreak = line + 1 < text_.lineCount() && end < text_.lineStart(line + 1);
        if (endsInBreak && selectionStart <= end && end < selectionEnd)
            painter.fillRect(QRectF(x, top, text_.advance(u' '), lineHeight_),
                             colors.brush(group, QPalette::Highlight));
    }
}

qint64 TrafficView::positionAt(QPointF point) {
    const auto row = static_cast<qsizetype>(std::floor(point.y() / lineHeight_));
    const qsizetype line =
        std::clamp<qsizetype>(verticalScrollBar()->value() + row, 0, text_.lineCount() - 1);
    const qint64 end = text_.lineEnd(line);
    qreal x = kMargin;
    for (qint64 position = text_.lineStart(line); position < end; ++position) {
        const qreal width = text_.advance(text_.at(position).unicode());
        if (point.x() < x + width / 2)
            return position;
        x += width;
    }
    return end;
}

void TrafficView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const qint64 position = positionAt(event->position());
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
    setSelection(anchor_, positionAt(event->position()));
    event->accept();
}

void TrafficView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !selecting_) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    selecting_ = false;
    copyToSelectionClipboard();
    event->accept();
}

void TrafficView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || text_.size() == 0) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    // Selects the word under the mouse, within its line so that the cost stays bounded.
    const qint64 position = positionAt(event->position());
    const qsizetype line = text_.lineAt(position);
    const qint64 lineStart = text_.lineStart(line);
    const qint64 lineEnd = text_.lineEnd(line);
    auto isWordChar = [this](qint64 at) { return text_.at(at) != u' '; };
    qint64 from = position;
    while (from > lineStart && isWordChar(from - 1))
        --from;
    qint64 to = position;
    while (to < lineEnd && isWordChar(to))
        ++to;
    setSelection(from, to);
    selecting_ = false;
    copyToSelectionClipboard();
    event->accept();
}

void TrafficView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
    } else if (event->matches(QKeySequence::MoveToStartOfDocument)) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
    } else if (event->matches(QKeySequence::MoveToEndOfDocument)) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    } else {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TrafficView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copyAction = menu.addAction(tr("&Copy"));
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    connect(copyAction, &QAction::triggered, this, &TrafficView::copy);
    menu.addSeparator();
    QAction* selectAllAction = menu.addAction(tr("Select &All"));
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    selectAllAction->setEnabled(text_.size() > 0);
    connect(selectAllAction, &QAction::triggered, this, &TrafficView::selectAll);
    menu.exec(event->globalPos());
}
