#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

#include "settings/SettingsStore.h"

class QSettings;

namespace keldora {

// A read or write failure of the saved settings, left to the window's general error report.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the window keeps between runs. Lists are kept by index, -1 for a list without a
// selection; the port by its entry's text, empty for none.
struct SavedSettings {
    QString port;
    int rate = -1;
    int bits = -1;
    int stop = -1;
    int prty = -1;
    QString ip;
    int append = -1;

    bool operator==(const SavedSettings&) const = default;
};

// The seven values, in the order in which they are read and written.
enum class SettingsValue { Port, Rate, Bits, Stop, Prty, IP, Append };

// The value's name in the store ("Port", "Rate" ...).
QString settingName(SettingsValue value);

// The user's own store, or the INI file `file` when it is not empty (see SettingsStore).
std::unique_ptr<SettingsStore> openSettingsStore(const QString& file = {});

// The readers take a SettingsStore's values(), or on Windows a QSettings of a registry key.
//
// A text value: missing or empty data reads as empty; any other type with data throws
// "Invalid data type for '<name>'". In the registry text is REG_SZ or REG_EXPAND_SZ.
QString readTextValue(const QSettings& store, const QString& name);

// A 32-bit integer value, stored as decimal text in a file and as REG_DWORD in the registry.
// Missing, or data longer than 4 bytes, throws "Failed to get data for '<name>'"; anything else
// that is not a 32-bit signed integer (empty text included, and in the registry any other type)
// throws "Invalid data type for '<name>'".
int readIntegerValue(const QSettings& store, const QString& name);

// Reads the values in order into `settings` and calls `applied` as soon as each one is in,
// so that a read error (SettingsError) leaves the values before it applied. Reads nothing
// and returns false when the store is missing or unreadable.
bool loadSettings(const SettingsStore& store, SavedSettings& settings,
                  const std::function<void(SettingsValue)>& applied);

// Writes the values in order and stores them at once; throws "Failed to set data for
// '<name>'" with the first value that did not reach the store, or, when the store's lock
// stays taken, lockedStoreMessage() and stores nothing.
void saveSettings(SettingsStore& store, const SavedSettings& settings);

// The report of a save given up for the lock: "Settings not saved: cannot lock '<lock file>'".
QString lockedStoreMessage(const SettingsStore& store);

// The entry that a saved index selects in a list of `count` entries: -1 when outside it.
int savedListIndex(int index, int count);

} // namespace keldora
