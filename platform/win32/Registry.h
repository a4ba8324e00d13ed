#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace keldora::win32 {

// How the registry holds one value.
enum class RegistryType {
    Missing,
    Text,      // REG_SZ or REG_EXPAND_SZ
    Integer32, // REG_DWORD
    Other,     // REG_BINARY, REG_QWORD, REG_MULTI_SZ, REG_DWORD_BIG_ENDIAN, REG_NONE ...
};

struct RegistryValueInfo {
    RegistryType type = RegistryType::Missing;
    std::uint32_t bytes = 0; // length of the data
};

// A registry key opened for reading only, never created. `path` starts with the root key's
// name: HKEY_CURRENT_USER\... or HKEY_LOCAL_MACHINE\... (a leading backslash is allowed, as
// QSettings::fileName() gives it).
class RegistryKey {
public:
    explicit RegistryKey(const QString& path);
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // False when the key is missing or may not be read.
    bool isOpen() const { return key_ != nullptr; }
    // The names of all values, in the registry's order.
    QStringList valueNames() const;
    RegistryValueInfo info(const QString& name) const;
    // The data of a text value; nullopt for a value that is missing or not text.
    std::optional<QString> text(const QString& name) const;

private:
    void* key_ = nullptr; // an HKEY
};

} // namespace keldora::win32
