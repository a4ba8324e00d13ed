#include "app/BusyCursor.h"

#include <QCursor>
#include <QGuiApplication>

BusyCursor::BusyCursor() {
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

BusyCursor::~BusyCursor() {
    QGuiApplication::restoreOverrideCursor();
}

AskingCursor::AskingCursor() : overridden_(QGuiApplication::overrideCursor() != nullptr) {
    if (overridden_)
        QGuiApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
}

AskingCursor::~AskingCursor() {
    if (overridden_)
        QGuiApplication::restoreOverrideCursor();
}
