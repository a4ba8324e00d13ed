#include "views/TrafficFormat.h"

#include "views/AnsiCodec.h"

namespace keldora {
namespace {

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";
constexpr char16_t kControlPictures = u'\u2400';
constexpr char16_t kDeletePicture = u'\u2421';

} // namespace

TrafficPieces formatTraffic(std::span<const std::uint8_t> bytes) {
    TrafficPieces pieces;
    pieces.chars = ansiToText(bytes);

    const auto count = static_cast<qsizetype>(bytes.size());
    pieces.hex.resize(count * 3);
    QChar* hex = pieces.hex.data();
    pieces.dec.resize(count * 4);
    QChar* dec = pieces.dec.data();
    QChar* const decBegin = dec;
    for (const std::uint8_t byte : bytes) {
        *hex++ = QChar(kHexDigits[byte >> 4]);
        *hex++ = QChar(kHexDigits[byte & 0x0F]);
        *hex++ = QChar(u' ');
        if (byte >= 100)
            *dec++ = QChar(u'0' + byte / 100);
        if (byte >= 10)
            *dec++ = QChar(u'0' + byte / 10 % 10);
        *dec++ = QChar(u'0' + byte % 10);
        *dec++ = QChar(u' ');
    }
    pieces.dec.truncate(dec - decBegin);
    return pieces;
}

QString CharDisplay::toDisplay(QStringView raw) {
    QString shown;
    shown.reserve(raw.size());
    for (const QChar qc : raw) {
        const char16_t c = qc.unicode();
        if (c == u'\n') {
            // The LF of a CR LF pair: the CR already made the break.
            if (!pendingCr_)
                shown.append(QChar(u'\n'));
            pendingCr_ = false;
            continue;
        }
        pendingCr_ = c == u'\r';
        if (c == u'\r')
            shown.append(QChar(u'\n'));
        else if (c < 0x20)
            shown.append(QChar(static_cast<char16_t>(kControlPictures + c)));
        else if (c == 0x7F)
            shown.append(QChar(kDeletePicture));
        else if (c >= 0x80 && c < 0xA0)
            shown.append(QChar(kC1Placeholder));
        else
            shown.append(qc);
    }
    return shown;
}

} // namespace keldora
