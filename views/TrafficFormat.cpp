#include "views/TrafficFormat.h"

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

} // namespace

TrafficPieces formatTraffic(std::span<const std::uint8_t> bytes) {
    TrafficPieces pieces;
    pieces.chars = ansiToText(bytes);

    const auto count = static_cast<qsizetype>(bytes.size());
    pieces.hex = QString(count * kHexWidth, Qt::Uninitialized);
    char16_t* hex = reinterpret_cast<char16_t*>(pieces.hex.data());
    // Every value is copied at its widest; the next one overwrites the unused tail.
    pieces.dec = QString(count * kDecimalWidth, Qt::Uninitialized);
    char16_t* dec = reinterpret_cast<char16_t*>(pieces.dec.data());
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
    char16_t* out = reinterpret_cast<char16_t*>(shown.data());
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
