#include "app/CueLineEdit.h"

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
