#include "bridge/TokenReader.h"

#include <algorithm>

namespace keldora {
namespace {

constexpr std::size_t kMaxHexDigits = 8;
constexpr std::uint64_t kMaxNegativeMagnitude = 2147483648ULL;
constexpr std::uint64_t kMaxPositive = 2147483647ULL;
constexpr std::uint8_t kByteMax = 255;

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::uint32_t> readHexDigits(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    std::uint32_t pattern = 0;
    std::size_t significant = 0;
    for (const char c : digits) {
        const int value = hexValue(c);
        if (value < 0)
            return std::nullopt;
        if (significant == 0 && value == 0)
            continue;
        if (++significant > kMaxHexDigits)
            return std::nullopt;
        pattern = (pattern << 4) | static_cast<std::uint32_t>(value);
    }
    return pattern;
}

std::optional<std::uint64_t> readDecimalDigits(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Stop before the sum can overflow; the caller's range check rejects it anyway.
        if (value > kMaxNegativeMagnitude)
            return std::nullopt;
    }
    return value;
}

std::optional<std::int32_t> readInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }

    std::size_t prefix = 0;
    if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X'))
        prefix = 1;
    else if (text.starts_with("0x") || text.starts_with("0X"))
        prefix = 2;

    if (prefix > 0) {
        const auto pattern = readHexDigits(text.substr(prefix));
        if (!pattern)
            return std::nullopt;
        // Unsigned negation keeps -$80000000 and -$FFFFFFFF defined (wrap as in 32 bits).
        const std::uint32_t signedPattern = negative ? 0U - *pattern : *pattern;
        return static_cast<std::int32_t>(signedPattern);
    }

    const auto magnitude = readDecimalDigits(text);
    if (!magnitude || *magnitude > (negative ? kMaxNegativeMagnitude : kMaxPositive))
        return std::nullopt;
    const auto value = static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int32_t>(negative ? -value : value);
}

} // namespace

std::optional<std::int32_t> readToken(std::string_view token, TokenMode mode) {
    if (mode == TokenMode::Decimal)
        return readInteger(token);
    // "$" + token leaves no room for a sign or another prefix: the token is bare hex digits.
    const auto pattern = readHexDigits(token);
    if (!pattern)
        return std::nullopt;
    return static_cast<std::int32_t>(*pattern);
}

std::vector<std::uint8_t> readTokens(std::string_view text, TokenMode mode) {
    std::vector<std::uint8_t> bytes;
    auto readOne = [&](std::string_view token) {
        if (token.empty())
            return;
        if (const auto value = readToken(token, mode))
            bytes.push_back(
                static_cast<std::uint8_t>(std::clamp<std::int32_t>(*value, 0, kByteMax)));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
            readOne(text.substr(start, i - start));
            start = i + 1;
        }
    }
    readOne(text.substr(start));
    return bytes;
}

} // namespace keldora
