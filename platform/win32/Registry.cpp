#include "platform/win32/Registry.h"

#include <vector>

#include <windows.h>

namespace keldora::win32 {

namespace {

HKEY asKey(void* key) {
    return static_cast<HKEY>(key);
}

std::wstring wide(const QString& text) {
    return text.toStdWString();
}

} // namespace

RegistryKey::RegistryKey(const QString& path, RegistryAccess access) {
    QString rest = path.startsWith(QLatin1Char('\\')) ? path.mid(1) : path;
    const qsizetype split = rest.indexOf(QLatin1Char('\\'));
    const QString rootName = split < 0 ? rest : rest.left(split);
    const QString subKey = split < 0 ? QString() : rest.mid(split + 1);
    HKEY root = nullptr;
    if (rootName.compare(QLatin1String("HKEY_CURRENT_USER"), Qt::CaseInsensitive) == 0)
        root = HKEY_CURRENT_USER;
    else if (rootName.compare(QLatin1String("HKEY_LOCAL_MACHINE"), Qt::CaseInsensitive) == 0)
        root = HKEY_LOCAL_MACHINE;
    if (root == nullptr)
        return;
    HKEY key = nullptr;
    const LSTATUS opened =
        access == RegistryAccess::Read
            ? ::RegOpenKeyExW(root, wide(subKey).c_str(), 0, KEY_READ, &key)
            : ::RegCreateKeyExW(root, wide(subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_READ | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (opened == ERROR_SUCCESS)
        key_ = key;
}

RegistryKey::~RegistryKey() {
    if (key_ != nullptr)
        ::RegCloseKey(asKey(key_));
}

QStringList RegistryKey::valueNames() const {
    QStringList names;
    if (key_ == nullptr)
        return names;
    DWORD count = 0;
    DWORD longestName = 0;
    if (::RegQueryInfoKeyW(asKey(key_), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &count, &longestName, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return names;
    std::vector<wchar_t> name(longestName + 1);
    for (DWORD i = 0; i < count; ++i) {
        DWORD length = static_cast<DWORD>(name.size());
        if (::RegEnumValueW(asKey(key_), i, name.data(), &length, nullptr, nullptr, nullptr,
                            nullptr) == ERROR_SUCCESS)
            names << QString::fromWCharArray(name.data(), static_cast<qsizetype>(length));
    }
    return names;
}

RegistryValueInfo RegistryKey::info(const QString& name) const {
    RegistryValueInfo info;
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    if (key_ == nullptr || ::RegQueryValueExW(asKey(key_), wide(name).c_str(), nullptr, &type,
                                              nullptr, &bytes) != ERROR_SUCCESS)
        return info;
    info.bytes = bytes;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        info.type = RegistryType::Text;
        break;
    case REG_DWORD:
        info.type = RegistryType::Integer32;
        break;
    default:
        info.type = RegistryType::Other;
        break;
    }
    return info;
}

std::optional<QString> RegistryKey::text(const QString& name) const {
    const RegistryValueInfo found = info(name);
    if (found.type != RegistryType::Text)
        return std::nullopt;
    // Room for a terminating NUL that the stored data may lack.
    std::vector<wchar_t> data(found.bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    DWORD type = REG_NONE;
    if (::RegQueryValueExW(asKey(key_), wide(name).c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(data.data()), &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    qsizetype length = static_cast<qsizetype>(bytes / sizeof(wchar_t));
    while (length > 0 && data[static_cast<std::size_t>(length) - 1] == L'\0')
        --length;
    return QString::fromWCharArray(data.data(), length);
}

std::optional<std::uint32_t> RegistryKey::integer(const QString& name) const {
    DWORD value = 0;
    DWORD bytes = sizeof value;
    DWORD type = REG_NONE;
    if (key_ == nullptr ||
        ::RegQueryValueExW(asKey(key_), wide(name).c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(&value), &bytes) != ERROR_SUCCESS ||
        type != REG_DWORD || bytes != sizeof value)
        return std::nullopt;
    return value;
}

bool RegistryKey::setText(const QString& name, const QString& text) {
    const std::wstring data = wide(text);
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return key_ != nullptr &&
           ::RegSetValueExW(asKey(key_), wide(name).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()), bytes) == ERROR_SUCCESS;
}

bool RegistryKey::setInteger(const QString& name, std::uint32_t value) {
    const DWORD data = value;
    return key_ != nullptr &&
           ::RegSetValueExW(asKey(key_), wide(name).c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&data), sizeof data) == ERROR_SUCCESS;
}

} // namespace keldora::win32
