/*
 * Turns command frames into names, acknowledging bytes, serial settings and log text. The numbers
 * of a Configure frame are first only extracted by configureValues() and then checked by
 * lineSettings(), while describeFrame() prints them unchecked, so a log line can show exactly what
 * a client sent. Nothing here keeps state between calls.
 */
#include "tools/devsim/Frames.h"

#include "device/CommandFrame.h"
#include "tools/devsim/Log.h"

namespace keldora::devsim {

std::string commandName(std::uint8_t code) {
    switch (code) {
    case kCmdConfigure:
        return "Configure";
    case kCmdStart:
        return "Start";
    case kCmdStop:
        return "Stop";
    case kCmdData:
        return "Data";
    default:
        return {};
    }
}

std::optional<std::uint8_t> ackFor(std::uint8_t code) {
    switch (code) {
    case kCmdConfigure:
        return kAckConfigure;
    case kCmdStart:
        return kAckStart;
    case kCmdStop:
        return kAckStop;
    case kCmdData:
        return kAckData;
    default:
        return std::nullopt;
    }
}

ConfigureValues configureValues(std::span<const std::uint8_t> frame) {
    ConfigureValues values;
    // A short frame yields all zeros, which lineSettings() then turns down because the baud rate
    // is 0.
    if (frame.size() < 8)
        return values;
    // Highest byte first: 00 01 C2 00 gives 0x0001C200, which is 115200. Each byte is widened
    // before its shift, since a bare byte would be promoted to a signed int and could reach the
    // sign bit when shifted by 24.
    values.baudRate = std::uint32_t{frame[1]} << 24 | std::uint32_t{frame[2]} << 16 |
                      std::uint32_t{frame[3]} << 8 | std::uint32_t{frame[4]};
    values.dataBits = frame[5];
    values.stopBits = frame[6];
    values.parity = frame[7];
    return values;
}

std::optional<LineSettings> lineSettings(const ConfigureValues& values) {
    if (values.baudRate == 0 || values.dataBits < 5 || values.dataBits > 8 ||
        (values.stopBits != 1 && values.stopBits != 2) || values.parity > 2)
        return std::nullopt;
    LineSettings settings;
    settings.baudRate = values.baudRate;
    settings.dataBits = values.dataBits;
    settings.stopBits = values.stopBits;
    // The check above leaves only 0, 1 and 2, so the last branch stands for 0 alone.
    settings.parity = values.parity == 1   ? Parity::Odd
                      : values.parity == 2 ? Parity::Even
                                           : Parity::None;
    return settings;
}

std::string lineText(std::uint32_t baudRate, int dataBits, int stopBits, int parity) {
    static constexpr char kParityLetters[] = "NOE";
    const char letter = parity >= 0 && parity <= 2 ? kParityLetters[parity] : '?';
    return std::to_string(baudRate) + ' ' + std::to_string(dataBits) + letter +
           std::to_string(stopBits);
}

std::string lineText(const LineSettings& settings) {
    // Back to the frame's numbering, so that both overloads share one table of letters.
    const int parity = settings.parity == Parity::Odd ? 1 : settings.parity == Parity::Even ? 2 : 0;
    return lineText(settings.baudRate, settings.dataBits, settings.stopBits, parity);
}

std::string describeFrame(std::span<const std::uint8_t> frame) {
    if (frame.empty())
        return "empty frame";
    std::string name = commandName(frame[0]);
    // commandName() marks an unknown code with an empty string.
    if (name.empty())
        return "unknown command " + hexBytes(frame.first(1));
    if (frame[0] == kCmdConfigure) {
        const ConfigureValues v = configureValues(frame);
        return name + ' ' + lineText(v.baudRate, v.dataBits, v.stopBits, v.parity);
    }
    // Two bytes come before the payload: a frame of 7 bytes reads "Data, 5 bytes", one of 3 reads
    // "Data, 1 byte".
    if (frame[0] == kCmdData)
        return name + ", " + std::to_string(frame.size() - 2) +
               (frame.size() == 3 ? " byte" : " bytes");
    return name;
}

} // namespace keldora::devsim
