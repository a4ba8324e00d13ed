#pragma once

#include <QString>

#include <functional>

#include "settings/SettingsStore.h"

namespace keldora {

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

// Reads the values in order into `settings` and calls `applied` as soon as each one is in,
// so that a read error (SettingsError) leaves the values before it applied. Reads nothing
// and returns false when the store is missing or unreadable.
bool loadSettings(const SettingsStore& store, SavedSettings& settings,
                  const std::function<void(SettingsValue)>& applied);

// Writes the values in order and stores them; throws the store's SettingsError for the first
// value that did not reach it.
void saveSettings(SettingsStore& store, const SavedSettings& settings);

// The entry that a saved index selects in a list of `count` entries: -1 when outside it.
int savedListIndex(int index, int count);

} // namespace keldora
