#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/LineSettings.h"

namespace keldora {

inline constexpr std::uint8_t kCmdConfigure = 0x01;
inline constexpr std::uint8_t kCmdStop = 0x02;
inline constexpr std::uint8_t kCmdData = 0x03;
inline constexpr std::uint8_t kCmdStart = 0x04;

inline constexpr std::uint8_t kAckConfigure = 0x01;
inline constexpr std::uint8_t kAckStop = 0x01;
inline constexpr std::uint8_t kAckData = 0x01;
inline constexpr std::uint8_t kAckStart = 0x2C;

inline constexpr std::size_t kMaxDataPayload = 255;
inline constexpr std::size_t kDataFrameSize = kMaxDataPayload + 2; // 257

// Buffer in which Data frames are built: code at 0, length at 1, payload from 2.
using DataFrameBuffer = std::array<std::uint8_t, kDataFrameSize>;

// Configure: 01, baud rate (4 bytes big-endian), data bits, stop bits, parity (0/1/2).
std::array<std::uint8_t, 8> configureFrame(const LineSettings& settings);
std::array<std::uint8_t, 1> startFrame();
std::array<std::uint8_t, 1> stopFrame();
// The length of the frame that `bytes` begins with, once enough of it has arrived to tell:
// 8 for Configure, 2 + n for Data, 1 for Start, Stop and unknown codes; 0 while the
// first byte, or the length byte of a Data frame, is still missing.
std::size_t commandFrameLength(std::span<const std::uint8_t> bytes);
// Fills `buffer` with 03, n, payload and returns the frame length n + 2; callers pass at
// most 255 bytes (more are cut at 255).
std::size_t buildDataFrame(DataFrameBuffer& buffer, std::span<const std::uint8_t> payload);

} // namespace keldora
