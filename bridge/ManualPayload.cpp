#include "bridge/ManualPayload.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "bridge/TokenReader.h"

namespace keldora {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;

} // namespace

std::vector<std::uint8_t> buildManualPayload(SendKind kind, const QByteArray& fieldAnsi,
                                             int appendIndex) {
    const std::string_view field(fieldAnsi.constData(), static_cast<std::size_t>(fieldAnsi.size()));
    std::vector<std::uint8_t> payload;
    switch (kind) {
    case SendKind::Ascii:
        payload.assign(field.begin(), field.end());
        break;
    case SendKind::Hex:
    case SendKind::Decimal: {
        // The trailing space ends the last token, as it does for the fixed texts below.
        std::string text(field);
        text.push_back(' ');
        payload = readTokens(text, kind == SendKind::Hex ? TokenMode::Hex : TokenMode::Decimal);
        break;
    }
    case SendKind::CR:
        return readTokens("13 ", TokenMode::Decimal);
    case SendKind::LF:
        return readTokens("10 ", TokenMode::Decimal);
    case SendKind::CRLF:
        return readTokens("13 10 ", TokenMode::Decimal);
    }

    if (appendIndex == kAppendCr || appendIndex == kAppendCrLf)
        payload.push_back(kCr);
    if (appendIndex == kAppendLf || appendIndex == kAppendCrLf)
        payload.push_back(kLf);
    return payload;
}

std::vector<std::span<const std::uint8_t>> splitIntoChunks(std::span<const std::uint8_t> payload,
                                                           std::size_t maxChunk) {
    Q_ASSERT(maxChunk > 0);
    std::vector<std::span<const std::uint8_t>> chunks;
    if (payload.empty()) {
        chunks.push_back(payload);
        return chunks;
    }
    chunks.reserve((payload.size() + maxChunk - 1) / maxChunk);
    for (std::size_t offset = 0; offset < payload.size(); offset += maxChunk)
        chunks.push_back(payload.subspan(offset, std::min(maxChunk, payload.size() - offset)));
    return chunks;
}

} // namespace keldora
