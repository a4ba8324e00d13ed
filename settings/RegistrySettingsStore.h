#pragma once

#include <QString>

#include <memory>

#include "platform/win32/Registry.h"
#include "settings/SettingsStore.h"

namespace keldora {

// The saved settings in a registry key: texts as REG_SZ, integers as REG_DWORD. A text reads
// as it is stored (REG_SZ or REG_EXPAND_SZ, up to its terminating NUL, nothing expanded or
// decoded). The key is opened for reading only when the store is made, never created; the
// first write opens it for writing and creates it, and where that fails nothing is saved.
class RegistrySettingsStore final : public SettingsStore {
public:
    // `key` starts with its root key's name: HKEY_CURRENT_USER\Software\...
    explicit RegistrySettingsStore(QString key);
    ~RegistrySettingsStore() override;

    bool isReadable() const override { return reader_.isOpen(); }
    QString fileName() const override { return key_; }
    SettingInfo info(const QString& name) const override;
    QString readText(const QString& name) const override;
    int readInteger(const QString& name) const override;
    void writeText(const QString& name, const QString& text) override;
    void writeInteger(const QString& name, int value) override;

private:
    // The key opened for writing, or null when it cannot be.
    win32::RegistryKey* writer();

    QString key_;
    win32::RegistryKey reader_;
    std::unique_ptr<win32::RegistryKey> writer_;
};

} // namespace keldora
