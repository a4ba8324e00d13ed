#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <QString>
#include <QStringView>

namespace keldora {

// The three texts one run of bytes adds to the views of a direction.
struct TrafficPieces {
    QString chars; // the bytes as Windows-1252 characters, control characters included
    QString hex;   // two uppercase hex digits and a space per byte
    QString dec;   // the decimal value without leading zeros and a space per byte
};

TrafficPieces formatTraffic(std::span<const std::uint8_t> bytes);

// The three views of a direction.
enum class TrafficKind { Characters, Hex, Decimal };

// What one byte adds to the text of a view: the piece of formatTraffic() for that byte, or in
// a character view what CharDisplay shows for it.
struct ByteText {
    static constexpr std::size_t kMaxLength = 4; // "255 "
    std::array<char16_t, kMaxLength> chars{};
    std::uint8_t length = 0;
};

// In a character view an LF right after a CR adds nothing: the CR made the line break.
const ByteText& byteText(TrafficKind kind, std::uint8_t byte, bool afterCr = false);

// Turns the raw characters of successive runs into what a character view shows. CR, LF and
// CR LF are one line break each ('\n'), even when the CR ends one run and the LF starts the
// next. Other control characters show as one visible character each so that they neither
// vanish nor move the text: C0 codes (TAB and NUL included) as their Control Pictures
// U+2400..U+241F, DEL as U+2421, and the C1 codes as U+FFFD.
class CharDisplay {
public:
    static constexpr char16_t kC1Placeholder = u'\uFFFD';

    QString toDisplay(QStringView raw);
    // Forgets a CR that ended the previous run, as when the view is emptied.
    void reset() { pendingCr_ = false; }

private:
    bool pendingCr_ = false;
};

} // namespace keldora
