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

enum class RegistryAccess {
    Read,           // the key must exist; it is never created
    CreateAndWrite, // the key is created when it does not exist
};

// A registry key. `path` starts with the root key's name: HKEY_CURRENT_USER\... or
// HKEY_LOCAL_MACHINE\... (a leading backslash is allowed).
class RegistryKey {
public:
    explicit RegistryKey(const QString& path, RegistryAccess access = RegistryAccess::Read);
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // False when the key is missing or may not be opened as asked.
    bool isOpen() const { return key_ != nullptr; }
    // The names of all values, in the registry's order.
    QStringList valueNames() const;
    RegistryValueInfo info(const QString& name) const;
    // The data of a text value as it is stored, without the NULs that end it; nullopt for a
    // value that is missing or not text.
    std::optional<QString> text(const QString& name) const;
    // The data of a REG_DWORD value; nullopt for any other.
    std::optional<std::uint32_t> integer(const QString& name) const;

    // Store `text` as REG_SZ, `value` as REG_DWORD; false when the registry refuses.
    bool setText(const QString& name, const QString& text);
    bool setInteger(const QString& name, std::uint32_t value);

private:
    void* key_ = nullptr; // an HKEY
};

} // namespace keldora::win32
