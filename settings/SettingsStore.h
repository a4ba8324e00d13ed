#pragma once

#include <QString>

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace keldora {

// A read or write failure of the saved settings, left to the window's general error report.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a store holds a value.
enum class SettingType {
    Missing,
    Text,
    Integer32, // the registry's REG_DWORD; a file keeps integers as their decimal text
    Other,
};

struct SettingInfo {
    SettingType type = SettingType::Missing;
    std::size_t bytes = 0; // the length of the value's data (in a file: its characters)
};

// Where the saved settings live, with the registry's few verbs: the user's registry key on
// Windows, a settings file elsewhere. The reads throw a SettingsError as the registry reports:
// a text that is missing or has no data reads as empty, and one of another type is "Invalid
// data type for '<name>'"; an integer that is missing, or has more than 4 bytes of data, is
// "Failed to get data for '<name>'", and anything else that is no 32-bit integer "Invalid data
// type for '<name>'". A write that does not reach the store throws "Failed to set data for
// '<name>'".
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // Whether the store exists and could be read.
    virtual bool isReadable() const = 0;
    // The settings file's path, or the registry key's name.
    virtual QString fileName() const = 0;

    virtual SettingInfo info(const QString& name) const = 0;
    virtual QString readText(const QString& name) const = 0;
    virtual int readInteger(const QString& name) const = 0;

    virtual void writeText(const QString& name, const QString& text) = 0;
    virtual void writeInteger(const QString& name, int value) = 0;
    // Stores what was written, where the store keeps it until then (a file is replaced whole).
    virtual void save() {}
};

// The user's own store (organisation "Tovrik", application "Keldora": the registry key
// HKEY_CURRENT_USER\Software\Tovrik\Keldora on Windows, userSettingsFile() elsewhere), or the
// settings file `file` when it is not empty.
std::unique_ptr<SettingsStore> openSettingsStore(const QString& file = {});

// Tovrik/Keldora.conf in the user's configuration folder.
QString userSettingsFile();

// Throws a SettingsError with `format` ("... '%1'") naming the value `name`.
[[noreturn]] void failSetting(const char* format, const QString& name);

inline constexpr char kInvalidDataType[] = "Invalid data type for '%1'";
inline constexpr char kFailedToGetData[] = "Failed to get data for '%1'";
inline constexpr char kFailedToSetData[] = "Failed to set data for '%1'";

} // namespace keldora
