#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/LineSettings.h"

namespace keldora {

// The bytes of the Telnet protocol that a com port server speaks.
namespace telnet {
inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kEcho = 1;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kComPortOption = 44;
} // namespace telnet

// The client's com port commands; the server answers each with its code plus kServerOffset.
enum class ComPortCommand : std::uint8_t {
    Signature = 0,
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    NotifyLineState = 6,
    NotifyModemState = 7,
    FlowControlSuspend = 8,
    FlowControlResume = 9,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    PurgeData = 12,
};
inline constexpr std::uint8_t kServerOffset = 100;

// The four parts of the line that a client sets, by the commands that set them.
enum class LinePart : std::uint8_t {
    BaudRate = 1,
    DataSize = 2,
    Parity = 3,
    StopSize = 4,
};

// What PURGE-DATA asks to drop: the bytes from the line on their way to the client
// ("receive"), those from the client on their way to the line ("transmit"), or both.
enum class Purge : std::uint8_t { Receive = 1, Transmit = 2, Both = 3 };

// The state of the modem lines, which the device does not carry: a line that is always ready,
// as a three-wire cable with the handshake lines looped back at its ends reads. Carrier
// detect, data set ready and clear to send on, ring off; nothing ever changes.
inline constexpr std::uint8_t kModemState = 0x80 | 0x20 | 0x10;
// The line state: no error and no break is ever heard of; the transmitter reads as idle.
inline constexpr std::uint8_t kLineState = 0x40 | 0x20;
// Subnegotiations longer than this are dropped whole; the longest one the server acts on is a
// baud rate with every byte doubled.
inline constexpr std::size_t kMaxSubnegotiation = 256;

// The server's side of a Telnet session with the com port option, without sockets: it parses
// what the client sends into data and requests, answers what it can answer itself, and
// encodes the data that goes to the client. It offers binary transmission both ways, suppress
// go-ahead and the com port option, refuses every other option, and never asks to leave a
// mode: so it keeps to the loop-free negotiation of RFC 854.
class ComPortProtocol {
public:
    struct Event {
        enum class Kind {
            Data,    // bytes for the line, in `bytes`
            Reply,   // bytes for the client, in `bytes`
            SetLine, // the client asks for `value` (in the protocol's coding) for `part`
            Purge,   // the client asks to drop `purge`; its answer is the Reply that follows
            Suspend, // the client asks to hold everything that goes to it
            Resume,  // ... and to send again
        };
        Kind kind = Kind::Data;
        std::vector<std::uint8_t> bytes;
        LinePart part = LinePart::BaudRate;
        std::uint32_t value = 0;
        Purge purge = Purge::Both;

        friend bool operator==(const Event&, const Event&) = default;
    };

    explicit ComPortProtocol(const LineSettings& inForce = {});

    // The offers that open the session.
    std::vector<std::uint8_t> start();
    // Parses bytes from the client, appending what they mean to `events` in their order. A
    // command may be split anywhere between two calls.
    void receive(std::span<const std::uint8_t> bytes, std::vector<Event>& events);
    // The line in force, for the answers to questions and to values the device cannot take.
    void setLineInForce(const LineSettings& line) { inForce_ = line; }

    // Encodes data for the client into `out` while it has room for `room` more bytes: IAC
    // doubled, and a CR followed by NUL once the client has refused binary. Returns how many of
    // the bytes were encoded.
    std::size_t encode(std::span<const std::uint8_t> data, std::size_t room,
                       std::vector<std::uint8_t>& out) const;

    // The server's answer to a SET of `part`: the value of `line`.
    static void appendAnswer(LinePart part, const LineSettings& line,
                             std::vector<std::uint8_t>& out);
    // Sets `part` of `line` to `value`, a value that a SetLine event carries.
    static void applyToLine(LinePart part, std::uint32_t value, LineSettings& line);

    // Whether an option is in force for what the server sends (`ours`) or what the client sends.
    bool isEnabled(std::uint8_t option, bool ours) const;

private:
    enum class Option : std::uint8_t { No, Yes, WantYes, WantNo };
    enum class State : std::uint8_t { Data, Iac, Negotiate, Sub, SubIac };

    void command(std::uint8_t byte, std::vector<Event>& events);
    void negotiate(std::uint8_t verb, std::uint8_t option, std::vector<Event>& events);
    void subnegotiation(std::vector<Event>& events);
    void comPort(ComPortCommand code, std::span<const std::uint8_t> value,
                 std::vector<Event>& events);
    void lineValue(LinePart part, std::uint32_t value, std::vector<Event>& events);
    void dataByte(std::uint8_t byte, std::vector<Event>& events);
    void enabled(std::uint8_t option, std::vector<Event>& events);
    bool comPortEnabled() const;
    // Whether data in that direction follows the text rule (a bare CR as CR NUL).
    bool sendsText(bool ours) const;

    LineSettings inForce_;
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    bool crSeen_ = false; // the last data byte was a CR (for CR NUL from a client not in binary)
    std::vector<std::uint8_t> sub_;
    bool subTooLong_ = false;
    std::array<Option, 256> ours_{};
    std::array<Option, 256> theirs_{};
    std::uint8_t lineStateMask_ = 0;
    std::uint8_t modemStateMask_ = 255;
    bool modemStateTold_ = false;
};

} // namespace keldora
