#pragma once

#include <QLineEdit>
#include <QList>

class QAction;

// A line edit whose grey cue text shows only while it is empty and does not have the keyboard
// focus; QLineEdit alone keeps showing it while it has the focus. Up and Down ask for the
// texts sent before, and its menu ends with the owner's actions.
class CueLineEdit : public QLineEdit {
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

    // Actions of the owner, after the editing ones; hidden ones are left out.
    void setMenuActions(QList<QAction*> actions) { menuActions_ = std::move(actions); }

signals:
    // Up or Down without a modifier.
    void olderWanted();
    void newerWanted();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QString hiddenCue_;
    bool cueHidden_ = false;
    QList<QAction*> menuActions_;
};
