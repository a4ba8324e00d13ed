// Saved settings: read once at creation, written once at destruction.
#include "app/MainU.h"
#include "ui_MainU.h"

#include <QSettings>

#include "settings/SavedSettings.h"

using namespace keldora;

namespace {

void selectSaved(QComboBox* list, int index) {
    list->setCurrentIndex(savedListIndex(index, list->count()));
}

} // namespace

void TMainFrm::LoadSettings() {
    const std::unique_ptr<SettingsStore> store = openSettingsStore(seams_.settingsFile);
    SavedSettings saved;
    // Each value reaches its control before the next is read: a read error keeps the earlier ones.
    loadSettings(*store, saved, [&](SettingsValue value) {
        switch (value) {
        case SettingsValue::Port:
            ui->ComCmb->setCurrentIndex(
                saved.port.isEmpty() ? -1 : ui->ComCmb->findText(saved.port, Qt::MatchFixedString));
            break;
        case SettingsValue::Rate:
            selectSaved(ui->RateCmb, saved.rate);
            break;
        case SettingsValue::Bits:
            selectSaved(ui->BitsCmb, saved.bits);
            break;
        case SettingsValue::Stop:
            selectSaved(ui->StopCmb, saved.stop);
            break;
        case SettingsValue::Prty:
            selectSaved(ui->PrtyCmb, saved.prty);
            break;
        case SettingsValue::IP:
            ui->IpEdt->setText(saved.ip);
            break;
        case SettingsValue::Append:
            selectSaved(ui->ApendCmb, saved.append);
            break;
        }
    });
}

void TMainFrm::SaveSettings() {
    SavedSettings current;
    current.port = ui->ComCmb->currentIndex() >= 0 ? ui->ComCmb->currentText() : QString();
    current.rate = ui->RateCmb->currentIndex();
    current.bits = ui->BitsCmb->currentIndex();
    current.stop = ui->StopCmb->currentIndex();
    current.prty = ui->PrtyCmb->currentIndex();
    current.ip = ui->IpEdt->text();
    current.append = ui->ApendCmb->currentIndex();
    saveSettings(*openSettingsStore(seams_.settingsFile), current);
}
