#include "views/TrafficFormat.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "views/AnsiCodec.h"

namespace keldora {
namespace {

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";
constexpr qsizetype kHexWidth = 3;     // two digits and a space
constexpr qsizetype kDecimalWidth = 4; // up to three digits and a space

// A byte's decimal text with its space, looked up rather than computed for every byte.
struct DecimalText {
    std::array<char16_t, kDecimalWidth> digits{};
    std::uint8_t length = 0;
};

constexpr std::array<DecimalText, 256> makeDecimalTable() {
    std::array<DecimalText, 256> table{};
    for (int value = 0; value < 256; ++value) {
        DecimalText& text = table[value];
        int at = 0;
        if (value >= 100)
            text.digits[at++] = static_cast<char16_t>(u'0' + value / 100);
        if (value >= 10)
            text.digits[at++] = static_cast<char16_t>(u'0' + value / 10 % 10);
        text.digits[at++] = static_cast<char16_t>(u'0' + value % 10);
        text.digits[at++] = u' ';
        text.length = static_cast<std::uint8_t>(at);
    }
    return table;
}

constexpr std::array<DecimalText, 256> kDecimalTable = makeDecimalTable();
constexpr char16_t kControlPictures = u'\u2400';
constexpr char16_t kDeletePicture = u'\u2421';

struct ByteTexts {
    std::array<ByteText, 256> hex;
    std::array<ByteText, 256> dec;
    std::array<ByteText, 256> chars;
    ByteText nothing;
};

ByteTexts makeByteTexts() {
    ByteTexts texts;
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        const TrafficPieces pieces = formatTraffic(std::span(&byte, 1));
        const QString shown = CharDisplay().toDisplay(pieces.chars);
        const auto fill = [](ByteText& text, const QString& piece) {
            text.length = static_cast<std::uint8_t>(piece.size());
            std::copy_n(reinterpret_cast<const char16_t*>(piece.utf16()), piece.size(),
                        text.chars.begin());
        };
        fill(texts.hex[value], pieces.hex);
        fill(texts.dec[value], pieces.dec);
        fill(texts.chars[value], shown);
    }
    return texts;
}

} // namespace

const ByteText& byteText(TrafficKind kind, std::uint8_t byte, bool afterCr) {
    static const ByteTexts texts = makeByteTexts();
    switch (kind) {
    case TrafficKind::Hex:
        return texts.hex[byte];
    case TrafficKind::Decimal:
        return texts.dec[byte];
    case TrafficKind::Characters:
        break;
    }
    return afterCr && byte == '\n' ? texts.nothing : texts.chars[byte];
}

TrafficPieces formatTraffic(std::span<const std::uint8_t> bytes) {
    TrafficPieces pieces;
    pieces.chars = ansiToText(bytes);

    const auto count = static_cast<qsizetype>(bytes.size());
    pieces.hex = QString(count * kHexWidth, Qt::Uninitialized);
    auto* hex = reinterpret_cast<char16_t*>(pieces.hex.data());
    // Every value is copied at its widest; the next one overwrites the unused tail.
    pieces.dec = QString(count * kDecimalWidth, Qt::Uninitialized);
    auto* dec = reinterpret_cast<char16_t*>(pieces.dec.data());
    char16_t* const decBegin = dec;
    for (const std::uint8_t byte : bytes) {
        hex[0] = kHexDigits[byte >> 4];
        hex[1] = kHexDigits[byte & 0x0F];
        hex[2] = u' ';
        hex += kHexWidth;
        const DecimalText& text = kDecimalTable[byte];
        std::memcpy(dec, text.digits.data(), sizeof text.digits);
        dec += text.length;
    }
    pieces.dec.truncate(dec - decBegin);
    return pieces;
}

QString CharDisplay::toDisplay(QStringView raw) {
    // Never longer than the raw text: every character gives at most one.
    QString shown(raw.size(), Qt::Uninitialized);
    auto* out = reinterpret_cast<char16_t*>(shown.data());
    char16_t* const begin = out;
    for (const QChar qc : raw) {
        const char16_t c = qc.unicode();
        if (c >= 0x20 && c != 0x7F && (c < 0x80 || c >= 0xA0)) {
            pendingCr_ = false;
            *out++ = c;
            continue;
        }
        if (c == u'\n') {
            // The LF of a CR LF pair: the CR already made the break.
            if (!pendingCr_)
                *out++ = u'\n';
            pendingCr_ = false;
            continue;
        }
        pendingCr_ = c == u'\r';
        if (c == u'\r')
            *out++ = u'\n';
        else if (c < 0x20)
            *out++ = static_cast<char16_t>(kControlPictures + c);
        else if (c == 0x7F)
            *out++ = kDeletePicture;
        else
            *out++ = kC1Placeholder;
    }
    shown.truncate(out - begin);
    return shown;
}

} // namespace keldora
