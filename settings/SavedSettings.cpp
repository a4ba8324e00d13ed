#include "settings/SavedSettings.h"

#include <QFileInfo>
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

std::unique_ptr<QSettings> openSettingsStore(const QString& file) {
    if (!file.isEmpty())
        return std::make_unique<QSettings>(file, QSettings::IniFormat);
    auto store = std::make_unique<QSettings>(QStringLiteral("Tovrik"), QStringLiteral("Keldora"));
    // Only the user's own store counts: no organisation-wide or system-wide values.
    store->setFallbacksEnabled(false);
    return store;
}

bool isReadableStore(const QSettings& store) {
    // A malformed file counts as an unreadable one; the next save writes it afresh.
    if (store.status() != QSettings::NoError)
        return false;
#ifdef Q_OS_WIN
    // QSettings cannot tell an empty key from a missing one, and reading through it creates the key.
    if (store.format() == QSettings::NativeFormat)
        return win32::RegistryKey(store.fileName()).isOpen();
#endif
    return QFileInfo(store.fileName()).isFile();
}

QString readTextValue(const QSettings& store, const QString& name) {
    if (const std::optional<StoredValue> stored = storedValue(store, name)) {
        if (stored->type == StoredValue::Type::Missing || stored->bytes == 0)
            return {};
        if (stored->type != StoredValue::Type::Text)
            fail("Invalid data type for '%1'", name);
        return store.value(name).toString();
    }
    const QVariant value = store.value(name);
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
    const QVariant value = store.value(name);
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

bool loadSettings(const QSettings& store, SavedSettings& settings,
                  const std::function<void(SettingsValue)>& applied) {
    if (!isReadableStore(store))
        return false;
    const auto text = [&](SettingsValue value, QString& field) {
        field = readTextValue(store, settingName(value));
        applied(value);
    };
    const auto integer = [&](SettingsValue value, int& field) {
        field = readIntegerValue(store, settingName(value));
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

void saveSettings(QSettings& store, const SavedSettings& settings) {
    store.setValue(settingName(SettingsValue::Port), settings.port);
    store.setValue(settingName(SettingsValue::Rate), settings.rate);
    store.setValue(settingName(SettingsValue::Bits), settings.bits);
    store.setValue(settingName(SettingsValue::Stop), settings.stop);
    store.setValue(settingName(SettingsValue::Prty), settings.prty);
    store.setValue(settingName(SettingsValue::IP), settings.ip);
    store.setValue(settingName(SettingsValue::Append), settings.append);
    store.sync();
    // One sync stores all seven values or none, so the first one not stored is always the port.
    if (store.status() == QSettings::AccessError)
        fail("Failed to set data for '%1'", settingName(SettingsValue::Port));
}

int savedListIndex(int index, int count) {
    return index >= 0 && index < count ? index : -1;
}

} // namespace keldora
