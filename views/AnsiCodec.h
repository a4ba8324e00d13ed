#pragma once

#include <cstdint>
#include <span>

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace keldora {

// The program's 8-bit code page is Windows-1252 on every platform.

// Each byte becomes its Windows-1252 character; the five positions the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+0081 and so on, as Windows does.
QString ansiToText(std::span<const std::uint8_t> bytes);

// Converts as Windows does for code page 1252 with its best-fit table: characters the code
// page holds become their byte, many others a close equivalent (an accented letter without
// its accent, a fullwidth letter as its ASCII one), the rest '?'. A character outside the
// Basic Multilingual Plane becomes a single '?'.
QByteArray textToAnsi(QStringView text);

} // namespace keldora
