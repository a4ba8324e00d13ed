#include "views/AnsiCodec.h"

#include <array>
#include <optional>

namespace keldora {
namespace {

// Characters of the bytes 0x80..0x9F; the undefined positions keep their C1 code.
constexpr std::array<char16_t, 32> kHighControls = {
    u'\u20AC', u'\u0081', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u008D', u'\u017D', u'\u008F',
    u'\u0090', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u009D', u'\u017E', u'\u0178',
};

constexpr std::array<char16_t, 256> makeDecodeTable() {
    std::array<char16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
        table[i] = static_cast<char16_t>(i);
    for (unsigned i = 0; i < kHighControls.size(); ++i)
        table[0x80 + i] = kHighControls[i];
    return table;
}

constexpr std::array<char16_t, 256> kDecode = makeDecodeTable();

struct BestFit {
    char16_t from;
    char to;
};

// Equivalents that Unicode decomposition does not give: letters with a stroke or bar and
// punctuation variants.
constexpr std::array<BestFit, 33> kBestFit = {{
    {u'\u0110', 'D'}, {u'\u0111', 'd'},  {u'\u0126', 'H'}, {u'\u0127', 'h'},  {u'\u0131', 'i'},
    {u'\u013F', 'L'}, {u'\u0140', 'l'},  {u'\u0141', 'L'}, {u'\u0142', 'l'},  {u'\u0166', 'T'},
    {u'\u0167', 't'}, {u'\u0180', 'b'},  {u'\u0197', 'I'}, {u'\u019A', 'l'},  {u'\u01B5', 'Z'},
    {u'\u01B6', 'z'}, {u'\u01E4', 'G'},  {u'\u01E5', 'g'}, {u'\u02BC', '\''}, {u'\u02C8', '\''},
    {u'\u02CB', '`'}, {u'\u02CD', '_'},  {u'\u2010', '-'}, {u'\u2011', '-'},  {u'\u2012', '-'},
    {u'\u2015', '-'}, {u'\u201B', '\''}, {u'\u201F', '"'}, {u'\u2032', '\''}, {u'\u2033', '"'},
    {u'\u2035', '`'}, {u'\u2043', '-'},  {u'\u2212', '-'},
}};

std::optional<char> exactByte(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<char>(c);
    if (c < 0xA0) {
        // Of the C1 codes only the five undefined positions are held by the code page.
        if (kDecode[c] == c)
            return static_cast<char>(c);
        return std::nullopt;
    }
    for (unsigned i = 0; i < kHighControls.size(); ++i) {
        if (kHighControls[i] == c)
            return static_cast<char>(0x80 + i);
    }
    return std::nullopt;
}

char bestFitByte(char16_t c) {
    for (const BestFit& fit : kBestFit) {
        if (fit.from == c)
            return fit.to;
    }
    const QString decomposed = QString(QChar(c)).normalized(QString::NormalizationForm_KD);
    if (decomposed.isEmpty() || decomposed.front().isMark())
        return '?';
    // Drop trailing accents one at a time until what is left composes to a held character,
    // so that a letter with two accents keeps the one the code page has.
    for (qsizetype keep = decomposed.size(); keep >= 1; --keep) {
        bool droppedOnlyMarks = true;
        for (qsizetype i = keep; i < decomposed.size(); ++i)
            droppedOnlyMarks = droppedOnlyMarks && decomposed.at(i).isMark();
        if (!droppedOnlyMarks)
            break;
        const QString composed = decomposed.left(keep).normalized(QString::NormalizationForm_C);
        if (composed.size() != 1)
            continue;
        // A bare accent decomposes to a space plus a combining mark; that space is no equivalent.
        if (keep < decomposed.size() && !composed.front().isLetterOrNumber())
            continue;
        if (const auto byte = exactByte(composed.front().unicode()))
            return *byte;
    }
    return '?';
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
            if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
                ++i;
            bytes.append('?');
            continue;
        }
        if (const auto byte = exactByte(c.unicode()))
            bytes.append(*byte);
        else
            bytes.append(bestFitByte(c.unicode()));
    }
    return bytes;
}

} // namespace keldora
