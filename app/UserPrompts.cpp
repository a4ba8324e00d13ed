#include "app/UserPrompts.h"

#include <QMessageBox>
#include <QWidget>

namespace keldora {

namespace {

// Messages keep "\r\n" as their line break; the box shows plain text with "\n".
QString displayText(QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

QMessageBox::StandardButton runBox(QWidget* parent, const QString& caption, const QString& text,
                                   QMessageBox::StandardButtons buttons,
                                   QMessageBox::StandardButton defaultButton)
{
    QWidget* owner = parent && parent->isVisible() ? parent : nullptr;
    QMessageBox box(QMessageBox::Critical, caption, displayText(text), buttons, owner);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(defaultButton);
    box.setEscapeButton(buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

void MessageBoxPrompts::showError(QWidget* parent, const QString& caption, const QString& text)
{
    runBox(parent, caption, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool MessageBoxPrompts::askYesNo(QWidget* parent, const QString& caption, const QString& text)
{
    return runBox(parent, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes)
        == QMessageBox::Yes;
}

} // namespace keldora
