#include "app/CueLineEdit.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>

#include <memory>
#include <utility>

void CueLineEdit::focusInEvent(QFocusEvent* event) {
    if (!cueHidden_) {
        hiddenCue_ = placeholderText();
        cueHidden_ = true;
        setPlaceholderText(QString());
    }
    QLineEdit::focusInEvent(event);
}

void CueLineEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (cueHidden_) {
        cueHidden_ = false;
        setPlaceholderText(hiddenCue_);
    }
}

void CueLineEdit::keyPressEvent(QKeyEvent* event) {
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Up) {
            emit olderWanted();
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Down) {
            emit newerWanted();
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void CueLineEdit::contextMenuEvent(QContextMenuEvent* event) {
    const std::unique_ptr<QMenu> menu(createStandardContextMenu());
    bool separated = false;
    for (QAction* action : std::as_const(menuActions_)) {
        if (!action->isVisible())
            continue;
        if (!std::exchange(separated, true))
            menu->addSeparator();
        menu->addAction(action);
    }
    menu->exec(event->globalPos());
}
