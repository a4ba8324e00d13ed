#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace keldora {

enum class TokenMode { Hex, Decimal };

// Reads one token as a 32-bit signed integer. Decimal: an optional sign, then decimal digits
// or one of the prefixes "$", "x", "X", "0x", "0X" and hex digits; hex gives a 32-bit pattern
// of at most eight significant digits (FFFFFFFF is -1). Hex mode reads "$" + token. Returns
// nothing for a token that cannot be read.
std::optional<std::int32_t> readToken(std::string_view token, TokenMode mode);

// Reads the space-separated tokens of 8-bit text as byte values. Only the space 0x20 ends a
// token (a tab belongs to it), as does the end of the text; empty and unreadable tokens are
// skipped; values are clamped to 0..255.
std::vector<std::uint8_t> readTokens(std::string_view text, TokenMode mode);

} // namespace keldora
