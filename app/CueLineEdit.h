#pragma once

#include <QLineEdit>

// A line edit whose grey cue text shows only while it is empty and does not have the keyboard
// focus; QLineEdit alone keeps showing it while it has the focus.
class CueLineEdit : public QLineEdit {
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QString hiddenCue_;
    bool cueHidden_ = false;
};
