#pragma once

#include <QCursor>
#include <QGuiApplication>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

#include "app/UserPrompts.h"

namespace keldora::test {

// Header only: GUI tests link the window library. Answers the window's message boxes from a script
// and records every box shown.
class RecordingPrompts final : public UserPrompts {
public:
    struct Box {
        QString caption;
        QString text;
        bool question = false;
        bool windowVisible = false; // was the window on screen when the box came up
        QString address;            // the address offered for copying, in an address box
        bool waitCursor = false;    // did the wait cursor show over the box
        QString details;            // under "Show Details…"; empty: no such button
    };

    void showError(QWidget* parent, const QString& caption, const QString& text,
                   const QString& details) override {
        record({caption, text, false, parentVisible(parent), QString(), false, details});
        if (onError)
            onError();
    }

    bool askYesNo(QWidget* parent, const QString& caption, const QString& text,
                  const QString& details) override {
        record({caption, text, true, parentVisible(parent), QString(), false, details});
        if (onQuestion)
            onQuestion();
        if (answers.isEmpty())
            return defaultAnswer;
        return answers.takeFirst();
    }

    void showAddress(QWidget* parent, const QString& caption, const QString& text,
                     const QString& address) override {
        record({caption, text, false, parentVisible(parent), address, false, QString()});
    }

    QList<Box> boxes;
    QList<bool> answers;              // answers to the next questions, in order
    bool defaultAnswer = false;       // when the script has run out
    std::function<void()> onQuestion; // runs while a question is open
    std::function<void()> onError;    // runs while an OK box is open

    QStringList texts() const {
        QStringList list;
        for (const Box& box : boxes)
            list << box.text;
        return list;
    }

private:
    static bool parentVisible(QWidget* parent) { return parent != nullptr && parent->isVisible(); }
    void record(Box box) {
        const QCursor* cursor = QGuiApplication::overrideCursor();
        box.waitCursor = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
        boxes << std::move(box);
    }
};

} // namespace keldora::test
