// The Telnet and com port protocol of the network port, against what a client may send.
// Input: byte 0 says whether the client first agrees to binary transmission (bit 0) and to the
// com port option (bit 1), and seeds the sizes of the pieces the stream arrives in (bits 2-7);
// the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "ports/ComPortProtocol.h"

using namespace keldora;
using Event = ComPortProtocol::Event;

namespace {

constexpr std::uint8_t kWillBinary[] = {telnet::kIac, telnet::kWill, telnet::kBinary};
constexpr std::uint8_t kWillComPort[] = {telnet::kIac, telnet::kWill, telnet::kComPortOption};

ComPortProtocol session(bool binary, bool comPort) {
    ComPortProtocol protocol({115200, 8, 1, Parity::None});
    protocol.start();
    std::vector<Event> ignored;
    if (binary)
        protocol.receive(kWillBinary, ignored);
    if (comPort)
        protocol.receive(kWillComPort, ignored);
    return protocol;
}

// A negotiation of three bytes, or IAC SB COM-PORT-OPTION <answer code> ... IAC SE with every
// IAC inside doubled.
void checkReply(const std::vector<std::uint8_t>& reply) {
    KELDORA_FUZZ_CHECK(reply.size() >= 3 && reply[0] == telnet::kIac);
    if (reply[1] != telnet::kSb) {
        KELDORA_FUZZ_CHECK(reply.size() == 3);
        KELDORA_FUZZ_CHECK(reply[1] >= telnet::kWill && reply[1] <= telnet::kDont);
        return;
    }
    KELDORA_FUZZ_CHECK(reply.size() >= 6 && reply[2] == telnet::kComPortOption);
    KELDORA_FUZZ_CHECK(reply[3] >= kServerOffset && reply[3] <= kServerOffset + 12);
    KELDORA_FUZZ_CHECK(reply[reply.size() - 2] == telnet::kIac && reply.back() == telnet::kSe);
    for (std::size_t i = 4; i + 2 < reply.size(); ++i) {
        if (reply[i] == telnet::kIac) {
            KELDORA_FUZZ_CHECK(i + 3 < reply.size() && reply[i + 1] == telnet::kIac);
            ++i;
        }
    }
}

void checkEvents(const std::vector<Event>& events, std::size_t inputSize) {
    std::size_t data = 0;
    for (const Event& event : events) {
        switch (event.kind) {
        case Event::Kind::Data:
            KELDORA_FUZZ_CHECK(!event.bytes.empty());
            data += event.bytes.size();
            break;
        case Event::Kind::Reply:
            checkReply(event.bytes);
            break;
        case Event::Kind::SetLine:
            // Only values the device's line can take are asked for; the rest is answered.
            switch (event.part) {
            case LinePart::BaudRate:
                KELDORA_FUZZ_CHECK(event.value != 0);
                break;
            case LinePart::DataSize:
                KELDORA_FUZZ_CHECK(event.value >= 5 && event.value <= 8);
                break;
            case LinePart::Parity:
                KELDORA_FUZZ_CHECK(event.value >= 1 && event.value <= 3);
                break;
            case LinePart::StopSize:
                KELDORA_FUZZ_CHECK(event.value == 1 || event.value == 2);
                break;
            }
            break;
        case Event::Kind::Purge:
            KELDORA_FUZZ_CHECK(static_cast<int>(event.purge) >= 1 &&
                               static_cast<int>(event.purge) <= 3);
            break;
        case Event::Kind::Suspend:
        case Event::Kind::Resume:
            break;
        }
    }
    KELDORA_FUZZ_CHECK(data <= inputSize);
}

std::vector<std::uint8_t> dataOf(const std::vector<Event>& events) {
    std::vector<std::uint8_t> data;
    for (const Event& event : events) {
        if (event.kind == Event::Kind::Data)
            data.insert(data.end(), event.bytes.begin(), event.bytes.end());
    }
    return data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 1)
        return 0;
    const bool binary = (bytes[0] & 1) != 0;
    const bool comPort = (bytes[0] & 2) != 0;
    unsigned seed = bytes[0] >> 2;
    const std::span<const std::uint8_t> stream(bytes + 1, size - 1);

    // Whole, and in pieces: a command split anywhere means the same.
    ComPortProtocol whole = session(binary, comPort);
    std::vector<Event> events;
    whole.receive(stream, events);
    checkEvents(events, stream.size());

    ComPortProtocol pieces = session(binary, comPort);
    std::vector<Event> piecewise;
    for (std::size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245U + 12345U;
        const std::size_t piece = std::min<std::size_t>(1 + (seed >> 16) % 17, stream.size() - at);
        pieces.receive(stream.subspan(at, piece), piecewise);
        at += piece;
    }
    KELDORA_FUZZ_CHECK(piecewise == events);

    // Without an IAC in it, a binary client's stream is all data, byte for byte.
    if (binary && std::find(stream.begin(), stream.end(), telnet::kIac) == stream.end()) {
        const std::vector<std::uint8_t> data = dataOf(events);
        KELDORA_FUZZ_CHECK(std::equal(data.begin(), data.end(), stream.begin(), stream.end()));
    }

    // The stream as data for the client: encoded, it reads back as it was, and a limited room
    // takes a prefix without splitting an IAC pair.
    ComPortProtocol sender({115200, 8, 1, Parity::None});
    sender.start();
    std::vector<Event> ignored;
    ComPortProtocol reader = session(binary, false);
    if (binary) {
        constexpr std::uint8_t kDoBinary[] = {telnet::kIac, telnet::kDo, telnet::kBinary};
        sender.receive(kDoBinary, ignored);
    }
    std::vector<std::uint8_t> encoded;
    KELDORA_FUZZ_CHECK(sender.encode(stream, SIZE_MAX, encoded) == stream.size());
    KELDORA_FUZZ_CHECK(encoded.size() <= 2 * stream.size());
    std::vector<Event> back;
    reader.receive(encoded, back);
    const std::vector<std::uint8_t> readBack = dataOf(back);
    KELDORA_FUZZ_CHECK(std::equal(readBack.begin(), readBack.end(), stream.begin(), stream.end()));

    const std::size_t room = stream.empty() ? 0 : stream[0];
    std::vector<std::uint8_t> part;
    const std::size_t taken = sender.encode(stream, room, part);
    KELDORA_FUZZ_CHECK(part.size() <= room && taken <= stream.size());
    KELDORA_FUZZ_CHECK(std::equal(part.begin(), part.end(), encoded.begin()));
    std::vector<std::uint8_t> prefix;
    sender.encode(stream.first(taken), SIZE_MAX, prefix);
    KELDORA_FUZZ_CHECK(prefix == part);
    return 0;
}
