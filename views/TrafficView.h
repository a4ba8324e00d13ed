#pragma once

#include <QAbstractScrollArea>
#include <QString>

#include "views/TrafficFormat.h"
#include "views/WrappedText.h"

// A read-only, word-wrapped view of one growing traffic text with a vertical scroll bar.
// Appending costs in proportion to the piece, not to what the view holds. After an append
// the view follows the end of the text unless the user has scrolled up. The user can select
// with the mouse and copy (Ctrl+C, Ctrl+A and a context menu).
class TrafficView : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(bool characterView READ isCharacterView WRITE setCharacterView)

public:
    explicit TrafficView(QWidget* parent = nullptr);
    ~TrafficView() override;

    // A character view shows CR, LF and CR LF as line breaks and other control characters
    // as placeholders (see keldora::CharDisplay), drawn as small boxes holding the control's hex
    // code since few fonts have the Control Pictures; a plain view shows pieces as they are.
    void setCharacterView(bool on);
    bool isCharacterView() const { return characterView_; }

    void appendPiece(const QString& piece);
    void clear();

    // The whole text as displayed (placeholders and '\n' breaks in a character view).
    QString text() const { return text_.text(); }
    qsizetype lineCount() const { return text_.lineCount(); }

    bool hasSelection() const { return anchor_ != cursor_; }
    QString selectedText() const;

public slots:
    void selectAll();
    void copy() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QFont textFont() const;
    void updateMetrics();
    void updateWrapWidth();
    void updateScrollBars();
    int visibleLines() const;
    qint64 positionAt(QPointF point);
    qreal widthOf(qint64 from, qint64 to);
    void setSelection(qint64 anchor, qint64 cursor);
    void copyToSelectionClipboard() const;

    keldora::WrappedText text_;
    keldora::CharDisplay display_;
    bool characterView_ = false;
    QFont codeFont_;
    int lineHeight_ = 1;
    qreal ascent_ = 0;
    qint64 anchor_ = 0;
    qint64 cursor_ = 0;
    bool selecting_ = false;
};
