#include "app/UserPrompts.h"

#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

namespace keldora {

namespace {

// Messages keep "\r\n" as their line break; the box shows plain text with "\n".
QString displayText(QString text) {
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

QWidget* visibleOwner(QWidget* parent) {
    return parent && parent->isVisible() ? parent : nullptr;
}

QMessageBox::StandardButton runBox(QWidget* parent, const QString& caption, const QString& text,
                                   const QString& details, QMessageBox::StandardButtons buttons,
                                   QMessageBox::StandardButton defaultButton) {
    QMessageBox box(QMessageBox::Critical, caption, displayText(text), buttons,
                    visibleOwner(parent));
    box.setTextFormat(Qt::PlainText);
    if (!details.isEmpty())
        box.setDetailedText(details);
    box.setDefaultButton(defaultButton);
    box.setEscapeButton(buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

void MessageBoxPrompts::showError(QWidget* parent, const QString& caption, const QString& text,
                                  const QString& details) {
    runBox(parent, caption, text, details, QMessageBox::Ok, QMessageBox::Ok);
}

bool MessageBoxPrompts::askYesNo(QWidget* parent, const QString& caption, const QString& text,
                                 const QString& details) {
    return runBox(parent, caption, text, details, QMessageBox::Yes | QMessageBox::No,
                  QMessageBox::Yes) == QMessageBox::Yes;
}

void MessageBoxPrompts::showAddress(QWidget* parent, const QString& caption, const QString& text,
                                    const QString& address) {
    QDialog box(visibleOwner(parent));
    box.setWindowTitle(caption);
    auto* icon = new QLabel(&box);
    const int iconSize = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
    icon->setPixmap(box.style()
                        ->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, &box)
                        .pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop);
    auto* message = new QLabel(displayText(text), &box);
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    // A read-only field: the whole address is selected at once and stays one piece to copy.
    auto* field = new QLineEdit(address, &box);
    field->setObjectName(QStringLiteral("address"));
    field->setReadOnly(true);
    // Pixels: wide enough to read, the address whole where it fits, never off the screen.
    constexpr int kFieldMin = 300;
    constexpr int kFieldMax = 560;
    constexpr int kFieldFrame = 24;
    field->setMinimumWidth(qBound(
        kFieldMin, field->fontMetrics().horizontalAdvance(address) + kFieldFrame, kFieldMax));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
    QPushButton* copy = buttons->addButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copy"));
    QObject::connect(copy, &QPushButton::clicked, &box, [field] {
        QGuiApplication::clipboard()->setText(field->text());
        field->selectAll();
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);

    auto* lines = new QVBoxLayout;
    lines->addWidget(message);
    lines->addWidget(field);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addLayout(lines, 1);
    auto* layout = new QVBoxLayout(&box);
    layout->addLayout(row);
    layout->addWidget(buttons);
    field->selectAll();
    field->setFocus();
    box.exec();
}

} // namespace keldora
