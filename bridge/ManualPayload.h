#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <QByteArray>

namespace keldora {

// The six send buttons, in the order of the window.
enum class SendKind { Ascii, Hex, Decimal, CR, LF, CRLF };

// Line endings of the append list, by index: 0 none, 1 CR, 2 LF, 3 CR + LF.
inline constexpr int kAppendNone = 0;
inline constexpr int kAppendCr = 1;
inline constexpr int kAppendLf = 2;
inline constexpr int kAppendCrLf = 3;

// Bytes one Data frame carries at most.
inline constexpr std::size_t kMaxSendChunk = 255;

// The payload a send button produces from the send field's 8-bit text and the append
// list's index (-1 when nothing is chosen adds no line ending). The CR, LF and CRLF buttons
// ignore both. The payload may be longer than one frame carries.
std::vector<std::uint8_t> buildManualPayload(SendKind kind, const QByteArray& fieldAnsi,
                                             int appendIndex);

// Splits a payload into consecutive pieces of at most maxChunk bytes (maxChunk > 0); an empty
// payload gives one empty piece, since the empty frame is still sent.
std::vector<std::span<const std::uint8_t>> splitIntoChunks(std::span<const std::uint8_t> payload,
                                                           std::size_t maxChunk = kMaxSendChunk);

} // namespace keldora
