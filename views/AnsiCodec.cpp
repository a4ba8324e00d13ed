#include "views/AnsiCodec.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace keldora {
namespace {

#include "views/BestFit1252.inc"

char encodeUnit(char16_t unit) {
    const auto fit =
        std::lower_bound(kEncode.begin(), kEncode.end(), unit,
                         [](const BestFit& entry, char16_t key) { return entry.unit < key; });
    if (fit == kEncode.end() || fit->unit != unit)
        return kDefaultByte;
    return static_cast<char>(fit->byte);
}

} // namespace

QString ansiToText(std::span<const std::uint8_t> bytes) {
    QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    QChar* out = text.data();
    for (const std::uint8_t byte : bytes)
        *out++ = QChar(kDecode[byte]);
    return text;
}

QByteArray textToAnsi(QStringView text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isSurrogate()) {
            // A character outside the Basic Multilingual Plane is one character: one default byte.
            if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
                ++i;
            bytes.append(kDefaultByte);
            continue;
        }
        bytes.append(encodeUnit(c.unicode()));
    }
    return bytes;
}

} // namespace keldora
