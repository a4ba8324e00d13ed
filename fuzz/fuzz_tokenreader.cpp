// The token reader of the manual send and the payload that a send button builds from the
// send field. Input: byte 0 picks the button (bits 0-2, modulo 6), the append index (bits 3-5,
// giving -2 to 5 so that indexes outside the list occur) and, with byte 1, the chunk size for
// splitIntoChunks; the rest is the send field's 8-bit text.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>

#include "bridge/ManualPayload.h"
#include "bridge/TokenReader.h"
#include "fuzz/FuzzCheck.h"

using namespace keldora;

namespace {

constexpr std::size_t kMaxSignificantHexDigits = 8;
constexpr std::int64_t kInt32Min = -2147483648LL;
constexpr std::int64_t kInt32Max = 2147483647LL;

bool allOf(std::string_view text, bool (*pred)(char)) {
    return std::all_of(text.begin(), text.end(), pred);
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

// A 32-bit pattern from bare hex digits: at most eight significant ones.
std::optional<std::uint32_t> hexPattern(std::string_view digits) {
    if (digits.empty() || !allOf(digits, isHexDigit))
        return std::nullopt;
    const std::size_t firstSignificant = digits.find_first_not_of('0');
    if (firstSignificant == std::string_view::npos)
        return 0U;
    digits.remove_prefix(firstSignificant);
    if (digits.size() > kMaxSignificantHexDigits)
        return std::nullopt;
    std::uint32_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return value;
}

// The reading of one token written from the rules of the send field, independently of the
// reader under test: an optional sign, then decimal digits or a hex prefix and hex digits.
std::optional<std::int32_t> expectedToken(std::string_view token, TokenMode mode) {
    if (mode == TokenMode::Hex) {
        const auto pattern = hexPattern(token);
        if (!pattern)
            return std::nullopt;
        return static_cast<std::int32_t>(*pattern);
    }
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        token.remove_prefix(1);
    }
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (!token.starts_with(prefix))
            continue;
        const auto pattern = hexPattern(token.substr(prefix.size()));
        if (!pattern)
            return std::nullopt;
        const std::int64_t value = static_cast<std::int32_t>(*pattern);
        // In 32 bits, negating the most negative pattern gives it back.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(negative ? -value : value));
    }
    if (token.empty() || !allOf(token, isDecimalDigit))
        return std::nullopt;
    const std::size_t firstSignificant = token.find_first_not_of('0');
    if (firstSignificant != std::string_view::npos)
        token.remove_prefix(firstSignificant);
    else
        token = "0";
    std::int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), magnitude);
    if (error != std::errc() || end != token.data() + token.size())
        return std::nullopt;
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < kInt32Min || value > kInt32Max)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::vector<std::uint8_t> expectedBytes(std::string_view text, TokenMode mode) {
    std::vector<std::uint8_t> bytes;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = text.find(' ', start);
        const std::string_view token = text.substr(
            start, space == std::string_view::npos ? std::string_view::npos : space - start);
        if (!token.empty()) {
            if (const auto value = expectedToken(token, mode))
                bytes.push_back(
                    static_cast<std::uint8_t>(std::clamp<std::int32_t>(*value, 0, 255)));
        }
        if (space == std::string_view::npos)
            return bytes;
        start = space + 1;
    }
}

std::vector<std::uint8_t> lineEnding(int appendIndex) {
    switch (appendIndex) {
    case kAppendCr:
        return {0x0D};
    case kAppendLf:
        return {0x0A};
    case kAppendCrLf:
        return {0x0D, 0x0A};
    default:
        return {};
    }
}

void checkTokens(std::string_view text) {
    const auto spaces = static_cast<std::size_t>(std::count(text.begin(), text.end(), ' '));
    for (const TokenMode mode : {TokenMode::Hex, TokenMode::Decimal}) {
        const std::vector<std::uint8_t> bytes = readTokens(text, mode);
        KELDORA_FUZZ_CHECK(bytes.size() <= spaces + 1);
        KELDORA_FUZZ_CHECK(bytes == expectedBytes(text, mode));
        // The whole text as one token, spaces and all.
        KELDORA_FUZZ_CHECK(readToken(text, mode) == expectedToken(text, mode));
    }
}

void checkPayload(SendKind kind, std::string_view field, int appendIndex, std::size_t maxChunk) {
    const QByteArray fieldAnsi(field.data(), static_cast<qsizetype>(field.size()));
    const std::vector<std::uint8_t> payload = buildManualPayload(kind, fieldAnsi, appendIndex);

    std::vector<std::uint8_t> expected;
    switch (kind) {
    case SendKind::Ascii:
        expected.assign(field.begin(), field.end());
        break;
    case SendKind::Hex:
    case SendKind::Decimal:
        expected = expectedBytes(std::string(field) + ' ',
                                 kind == SendKind::Hex ? TokenMode::Hex : TokenMode::Decimal);
        break;
    case SendKind::CR:
        expected = {0x0D};
        break;
    case SendKind::LF:
        expected = {0x0A};
        break;
    case SendKind::CRLF:
        expected = {0x0D, 0x0A};
        break;
    }
    if (kind == SendKind::Ascii || kind == SendKind::Hex || kind == SendKind::Decimal) {
        const std::vector<std::uint8_t> ending = lineEnding(appendIndex);
        expected.insert(expected.end(), ending.begin(), ending.end());
    }
    KELDORA_FUZZ_CHECK(payload == expected);

    const auto chunks = splitIntoChunks(payload, maxChunk);
    KELDORA_FUZZ_CHECK(!chunks.empty());
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        KELDORA_FUZZ_CHECK(chunks[i].size() <= maxChunk);
        // Only the last piece may be short, and only an empty payload gives an empty piece.
        KELDORA_FUZZ_CHECK(i + 1 == chunks.size() || chunks[i].size() == maxChunk);
        KELDORA_FUZZ_CHECK(!chunks[i].empty() || payload.empty());
        joined.insert(joined.end(), chunks[i].begin(), chunks[i].end());
    }
    KELDORA_FUZZ_CHECK(joined == payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const auto kind = static_cast<SendKind>(data[0] % 8 % 6);
    const int appendIndex = ((data[0] >> 3) & 0x07) - 2;
    const std::size_t maxChunk = (data[0] >> 6) == 0 ? kMaxSendChunk : std::size_t{data[1]} + 1;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    checkTokens(text);
    checkPayload(kind, text, appendIndex, maxChunk);
    return 0;
}
