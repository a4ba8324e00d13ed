#include "settings/SavedSettings.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <optional>

#ifdef Q_OS_WIN
#include "platform/win32/Registry.h"
#endif

namespace keldora {

namespace {

constexpr qsizetype kIntegerBytes = 4;

[[noreturn]] void fail(const char* format, const QString& name) {
    throw SettingsError(QString::fromLatin1(format).arg(name).toStdString());
}

// How the store holds a value, where it keeps types: the Windows registry does, an INI file
// does not. QSettings does not pass the type on (it reads REG_BINARY data as text and decimal
// REG_SZ text as a number), so the registry is asked directly.
struct StoredValue {
    enum class Type { Missing, Text, Integer32, Other };
    Type type = Type::Missing;
    std::uint32_t bytes = 0;
};

std::optional<StoredValue> storedValue(const QSettings& store, const QString& name) {
#ifdef Q_OS_WIN
    if (store.format() == QSettings::NativeFormat) {
        const win32::RegistryValueInfo info = win32::RegistryKey(store.fileName()).info(name);
        StoredValue stored;
        stored.bytes = info.bytes;
        switch (info.type) {
        case win32::RegistryType::Missing:
            stored.type = StoredValue::Type::Missing;
            break;
        case win32::RegistryType::Text:
            stored.type = StoredValue::Type::Text;
            break;
        case win32::RegistryType::Integer32:
            stored.type = StoredValue::Type::Integer32;
            break;
        case win32::RegistryType::Other:
            stored.type = StoredValue::Type::Other;
            break;
        }
        return stored;
    }
#endif
    Q_UNUSED(store);
    Q_UNUSED(name);
    return std::nullopt;
}

} // namespace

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

std::unique_ptr<SettingsStore> openSettingsStore(const QString& file) {
    return std::make_unique<SettingsStore>(file);
}

QString readTextValue(const QSettings& store, const QString& name) {
    if (const std::optional<StoredValue> stored = storedValue(store, name)) {
        if (stored->type == StoredValue::Type::Missing || stored->bytes == 0)
            return {};
        if (stored->type != StoredValue::Type::Text)
            fail("Invalid data type for '%1'", name);
        return storedSettingValue(store, name).toString();
    }
    const QVariant value = storedSettingValue(store, name);
    if (!value.isValid())
        return {};
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QByteArray:
        if (value.toByteArray().isEmpty())
            return {};
        break;
    case QMetaType::QStringList:
        if (value.toStringList().isEmpty())
            return {};
        break;
    default:
        break;
    }
    fail("Invalid data type for '%1'", name);
}

int readIntegerValue(const QSettings& store, const QString& name) {
    if (const std::optional<StoredValue> stored = storedValue(store, name)) {
        if (stored->type == StoredValue::Type::Missing || stored->bytes > kIntegerBytes)
            fail("Failed to get data for '%1'", name);
        if (stored->type != StoredValue::Type::Integer32)
            fail("Invalid data type for '%1'", name);
        return store.value(name).toInt();
    }
    if (!store.contains(name))
        fail("Failed to get data for '%1'", name);
    const QVariant value = storedSettingValue(store, name);
    switch (value.typeId()) {
    case QMetaType::Int:
        return value.toInt();
    case QMetaType::UInt:
        // A registry DWORD above 0x7FFFFFFF is a negative index, as it was written.
        return static_cast<int>(value.toUInt());
    case QMetaType::QString: {
        bool ok = false;
        const int number = value.toString().toInt(&ok, 10);
        if (ok)
            return number;
        break;
    }
    case QMetaType::QByteArray:
        if (value.toByteArray().size() > kIntegerBytes)
            fail("Failed to get data for '%1'", name);
        break;
    case QMetaType::LongLong: // a registry QWORD: 8 bytes of data
    case QMetaType::ULongLong:
        fail("Failed to get data for '%1'", name);
    default:
        break;
    }
    fail("Invalid data type for '%1'", name);
}

bool loadSettings(const SettingsStore& store, SavedSettings& settings,
                  const std::function<void(SettingsValue)>& applied) {
    if (!store.isReadable())
        return false;
    const QSettings& values = store.values();
    const auto text = [&](SettingsValue value, QString& field) {
        field = readTextValue(values, settingName(value));
        applied(value);
    };
    const auto integer = [&](SettingsValue value, int& field) {
        field = readIntegerValue(values, settingName(value));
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
    const StoreWrite result = store.write([&](QSettings& values) {
        values.setValue(settingName(SettingsValue::Port), settings.port);
        values.setValue(settingName(SettingsValue::Rate), settings.rate);
        values.setValue(settingName(SettingsValue::Bits), settings.bits);
        values.setValue(settingName(SettingsValue::Stop), settings.stop);
        values.setValue(settingName(SettingsValue::Prty), settings.prty);
        values.setValue(settingName(SettingsValue::IP), settings.ip);
        values.setValue(settingName(SettingsValue::Append), settings.append);
    });
    if (result == StoreWrite::Locked)
        throw SettingsError(lockedStoreMessage(store).toStdString());
    // One write stores all seven values or none, so the first one not stored is always the port.
    if (result == StoreWrite::Failed)
        fail("Failed to set data for '%1'", settingName(SettingsValue::Port));
}

QString lockedStoreMessage(const SettingsStore& store) {
    return QStringLiteral("Settings not saved: cannot lock '%1'").arg(store.lockFileName());
}

int savedListIndex(int index, int count) {
    return index >= 0 && index < count ? index : -1;
}

} // namespace keldora
