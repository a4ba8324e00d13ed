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

// Characters the code page holds become their byte; others become a close equivalent
// (an accented letter without its accent, a hyphen variant as '-') or '?'. A character
// outside the Basic Multilingual Plane becomes a single '?'.
QByteArray textToAnsi(QStringView text);

} // namespace keldora
