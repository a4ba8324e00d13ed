#include "settings/RegistrySettingsStore.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace keldora {

namespace {

constexpr std::uint32_t kIntegerBytes = 4;

SettingType settingType(win32::RegistryType type) {
    switch (type) {
    case win32::RegistryType::Missing:
        return SettingType::Missing;
    case win32::RegistryType::Text:
        return SettingType::Text;
    case win32::RegistryType::Integer32:
        return SettingType::Integer32;
    case win32::RegistryType::Other:
        break;
    }
    return SettingType::Other;
}

} // namespace

RegistrySettingsStore::RegistrySettingsStore(QString key)
    : key_(std::move(key)), reader_(key_, win32::RegistryAccess::Read) {}

RegistrySettingsStore::~RegistrySettingsStore() = default;

SettingInfo RegistrySettingsStore::info(const QString& name) const {
    const win32::RegistryValueInfo found = reader_.info(name);
    return {settingType(found.type), found.bytes};
}

QString RegistrySettingsStore::readText(const QString& name) const {
    const SettingInfo found = info(name);
    if (found.type == SettingType::Missing || found.bytes == 0)
        return {};
    if (found.type != SettingType::Text)
        failSetting(kInvalidDataType, name);
    return reader_.text(name).value_or(QString());
}

int RegistrySettingsStore::readInteger(const QString& name) const {
    const SettingInfo found = info(name);
    if (found.type == SettingType::Missing || found.bytes > kIntegerBytes)
        failSetting(kFailedToGetData, name);
    const std::optional<std::uint32_t> number = reader_.integer(name);
    if (found.type != SettingType::Integer32 || !number)
        failSetting(kInvalidDataType, name);
    // A DWORD above 0x7FFFFFFF is a negative index, as it was written.
    return static_cast<int>(*number);
}

win32::RegistryKey* RegistrySettingsStore::writer() {
    if (!writer_)
        writer_ = std::make_unique<win32::RegistryKey>(key_, win32::RegistryAccess::CreateAndWrite);
    return writer_->isOpen() ? writer_.get() : nullptr;
}

void RegistrySettingsStore::writeText(const QString& name, const QString& text) {
    if (win32::RegistryKey* key = writer(); key != nullptr && !key->setText(name, text))
        failSetting(kFailedToSetData, name);
}

void RegistrySettingsStore::writeInteger(const QString& name, int value) {
    if (win32::RegistryKey* key = writer();
        key != nullptr && !key->setInteger(name, static_cast<std::uint32_t>(value)))
        failSetting(kFailedToSetData, name);
}

} // namespace keldora
