#pragma once

#include <QAbstractScrollArea>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "views/TrafficFormat.h"
#include "views/WrappedText.h"

namespace keldora {
class ByteStore;
}

// A read-only, word-wrapped view of one direction's traffic as characters, hex or decimal,
// with a vertical scroll bar. It shows the bytes of a ByteStore, which the three views of a
// direction share, and makes the text of only what is on screen or selected, so its memory does
// not grow with the traffic. After an append the view follows the end of the text unless the
// user has scrolled up. The user can select with the mouse, copy (Ctrl+C, Ctrl+A and a context
// menu) and save the traffic to a file. When the store has dropped its oldest bytes, a line
// above the text says how many are not kept.
class TrafficView : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(bool characterView READ isCharacterView WRITE setCharacterView)

public:
    // How "Save traffic…" asks for a file and reports a failure; tests replace them.
    struct SaveRequest {
        QString path;
        bool raw = false; // the bytes themselves, not the view's text
    };
    struct SaveSeams {
        std::function<std::optional<SaveRequest>(QWidget* parent, keldora::TrafficKind kind)>
            chooseFile;
        std::function<void(QWidget* parent, const QString& text)> showError;
        // A save that takes longer than this shows a progress dialog that can cancel it.
        std::chrono::milliseconds progressDelay{500};
    };
    // A longer selection is not copied: the clipboard would hold all of it in memory.
    static constexpr qint64 kMaxCopyChars = qint64{16} * 1024 * 1024;

    explicit TrafficView(QWidget* parent = nullptr);
    ~TrafficView() override;

    // A character view shows CR, LF and CR LF as line breaks and other control characters
    // as placeholders (see keldora::CharDisplay), drawn as small boxes holding the control's hex
    // code since few fonts have the Control Pictures; the other views show hex or decimal.
    void setKind(keldora::TrafficKind kind);
    keldora::TrafficKind kind() const { return text_.kind(); }
    // On: the character view; off: the hex view, unless the view shows decimal.
    void setCharacterView(bool on);
    bool isCharacterView() const { return kind() == keldora::TrafficKind::Characters; }

    // Shows the bytes of `store`; a view starts with a store of its own.
    void setStore(std::shared_ptr<keldora::ByteStore> store);
    const keldora::ByteStore& store() const { return *store_; }

    // Shows `bytes`, which the store has just appended.
    void bytesAppended(std::span<const std::uint8_t> bytes);
    // Empties the view after its store was emptied.
    void storeCleared();

    // The whole text as displayed (placeholders and '\n' breaks in a character view), made
    // from every byte kept: for tests and small amounts only.
    QString text() const { return text_.text(); }
    qint64 lineCount() const { return text_.lineCount(); }
    // The line shown above the text when the oldest bytes were dropped; empty when none were.
    QString droppedNotice() const;

    bool hasSelection() const { return anchor_ != cursor_; }
    QString selectedText() const;

    // On: while disabled, the view still scrolls (wheel and scroll bar), selects with the mouse
    // and opens its menu, so that the traffic it keeps can be read, copied and saved; it keeps
    // its disabled look and takes no focus.
    void setReadableWhileDisabled(bool on) { readableWhileDisabled_ = on; }
    // Actions of the view's owner, at the end of the menu; hidden ones are left out.
    void setMenuActions(QList<QAction*> actions) { menuActions_ = std::move(actions); }

    void setSaveSeams(SaveSeams seams) { seams_ = std::move(seams); }
    // The base of the file name that "Save traffic…" suggests.
    void setSaveName(const QString& name) { saveName_ = name; }

public slots:
    void selectAll();
    void copy() const;
    // Asks for a file and saves the traffic to it, raw or as this view's text.
    void saveTraffic();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The input a disabled view that stays readable still takes, from its viewport and scroll
    // bar; true when it took `event`.
    bool takeWhileDisabled(QObject* watched, QEvent* event);
    class DisabledInput;
    DisabledInput* disabledInput_ = nullptr;
    QFont textFont() const;
    void updateMetrics();
    void updateWrapWidth();
    void updateScrollBars();
    void barMoved(int value);
    int visibleLines() const;
    qint64 noticeRows() const { return text_.firstByte() > 0 ? 1 : 0; }
    qint64 rowCount() const { return noticeRows() + text_.lineCount(); }
    qint64 maxTopRow() const;
    qint64 positionAt(QPointF point);
    qreal widthOf(QStringView run);
    bool selectionFitsClipboard() const;
    void setSelection(qint64 anchor, qint64 cursor);
    void copyToSelectionClipboard() const;
    std::optional<SaveRequest> askForFile();
    void showSaveError(const QString& text);
    // Boxes and menus need an enabled owner: this view, else its window, else none.
    QWidget* dialogParent();
    // What a disabled view still does with the mouse on its scroll bar.
    void disabledBarMouse(QMouseEvent* event);

    std::shared_ptr<keldora::ByteStore> store_;
    keldora::WrappedText text_;
    QFont codeFont_;
    int lineHeight_ = 1;
    qreal ascent_ = 0;
    // The first row on screen; row 0 is the notice when there is one, then the text's lines.
    qint64 topRow_ = 0;
    bool syncingBar_ = false;
    qint64 anchor_ = 0;
    qint64 cursor_ = 0;
    bool selecting_ = false;
    SaveSeams seams_;
    QString saveName_ = QStringLiteral("traffic");
    bool readableWhileDisabled_ = false;
    QList<QAction*> menuActions_;
    // While disabled, the drag of the scroll bar's slider: its offset from the mouse.
    std::optional<int> barDragOffset_;
};
