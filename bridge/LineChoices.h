#pragma once

#include <QStringList>

#include <optional>

#include "platform/LineSettings.h"

namespace keldora {

// Entries of the setup lists and the append list, in their order on screen.
QStringList rateEntries();   // "110" .. "256000"
QStringList bitsEntries();   // "5" .. "8"
QStringList stopEntries();   // "1", "2"
QStringList parityEntries(); // "None", "Odd", "Even"
QStringList appendEntries(); // "None", "CR", "LF", "CR + LF"

inline constexpr int kDefaultRateIndex = 12;  // "115200"
inline constexpr int kDefaultBitsIndex = 3;   // "8"
inline constexpr int kDefaultStopIndex = 0;   // "1"
inline constexpr int kDefaultParityIndex = 0; // "None"
inline constexpr int kDefaultAppendIndex = 3; // "CR + LF"

// "115200 8N1": the rate, the data bits, the parity's letter and the stop bits.
QString lineSettingsText(const LineSettings& line);

// The line settings chosen in the lists; none when a list has no valid selection.
std::optional<LineSettings> lineSettingsFromChoices(const QString& rateText, int bitsIndex,
                                                    int stopIndex, int parityIndex);

} // namespace keldora
