#include "settings/SavedSettings.h"

namespace keldora {

QString settingName(SettingsValue value) {
    switch (value) {
    case SettingsValue::Port:
        return QStringLiteral("Port");
    case SettingsValue::Rate:
        return QStringLiteral("Rate");
    case SettingsValue::Bits:
        return QStringLiteral("Bits");
    case SettingsValue::Stop:
        return QStringLiteral("Stop");
    case SettingsValue::Prty:
        return QStringLiteral("Prty");
    case SettingsValue::IP:
        return QStringLiteral("IP");
    case SettingsValue::Append:
        return QStringLiteral("Append");
    }
    return {};
}

bool loadSettings(const SettingsStore& store, SavedSettings& settings,
                  const std::function<void(SettingsValue)>& applied) {
    if (!store.isReadable())
        return false;
    const auto text = [&](SettingsValue value, QString& field) {
        field = store.readText(settingName(value));
        applied(value);
    };
    const auto integer = [&](SettingsValue value, int& field) {
        field = store.readInteger(settingName(value));
        applied(value);
    };
    text(SettingsValue::Port, settings.port);
    integer(SettingsValue::Rate, settings.rate);
    integer(SettingsValue::Bits, settings.bits);
    integer(SettingsValue::Stop, settings.stop);
    integer(SettingsValue::Prty, settings.prty);
    text(SettingsValue::IP, settings.ip);
    integer(SettingsValue::Append, settings.append);
    return true;
}

void saveSettings(SettingsStore& store, const SavedSettings& settings) {
    store.writeText(settingName(SettingsValue::Port), settings.port);
    store.writeInteger(settingName(SettingsValue::Rate), settings.rate);
    store.writeInteger(settingName(SettingsValue::Bits), settings.bits);
    store.writeInteger(settingName(SettingsValue::Stop), settings.stop);
    store.writeInteger(settingName(SettingsValue::Prty), settings.prty);
    store.writeText(settingName(SettingsValue::IP), settings.ip);
    store.writeInteger(settingName(SettingsValue::Append), settings.append);
    store.save();
}

int savedListIndex(int index, int count) {
    return index >= 0 && index < count ? index : -1;
}

} // namespace keldora
