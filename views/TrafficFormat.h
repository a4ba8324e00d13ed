#pragma once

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
