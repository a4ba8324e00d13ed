#include "ports/ComPortProtocol.h"

#include <optional>
#include <string_view>

namespace keldora {

namespace {

using namespace telnet;

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kNul = 0x00;

// What a signature request is answered with.
constexpr std::string_view kSignature = "Keldora";

// RFC 2217's codes for parity and stop bits.
constexpr std::uint8_t kParityNone = 1;
constexpr std::uint8_t kParityOdd = 2;
constexpr std::uint8_t kParityEven = 3;
constexpr std::uint8_t kOneStopBit = 1;
constexpr std::uint8_t kTwoStopBits = 2;

// SET-CONTROL: the questions and requests, and the answers that tell the state in force.
constexpr std::uint8_t kNoFlowControl = 1;
constexpr std::uint8_t kBreakOff = 6;
constexpr std::uint8_t kDtrOn = 8;
constexpr std::uint8_t kRtsOn = 11;
constexpr std::uint8_t kNoInboundFlowControl = 14;

// The options the server takes for either direction.
bool supported(std::uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPortOption;
}

void appendNegotiation(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out) {
    out.push_back(kIac);
    out.push_back(verb);
    out.push_back(option);
}

void appendEscaped(std::uint8_t byte, std::vector<std::uint8_t>& out) {
    out.push_back(byte);
    if (byte == kIac)
        out.push_back(kIac);
}

// IAC SB COM-PORT-OPTION <code + 100> <value> IAC SE.
std::vector<std::uint8_t> answer(std::uint8_t code, std::span<const std::uint8_t> value) {
    std::vector<std::uint8_t> out{kIac, kSb, kComPortOption,
                                  static_cast<std::uint8_t>(code + kServerOffset)};
    for (const std::uint8_t byte : value)
        appendEscaped(byte, out);
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

ComPortProtocol::Event reply(std::vector<std::uint8_t> bytes) {
    ComPortProtocol::Event event;
    event.kind = ComPortProtocol::Event::Kind::Reply;
    event.bytes = std::move(bytes);
    return event;
}

// The SET-CONTROL answer for a question or request: no flow control either way; break, DTR and
// RTS cannot be changed, so their state in force (break off, DTR and RTS on). None for a value
// the option does not define.
std::optional<std::uint8_t> controlAnswer(std::uint8_t value) {
    switch (value) {
    case 0:  // outbound flow control?
    case 1:  // none
    case 2:  // XON/XOFF
    case 3:  // hardware
    case 17: // DCD
    case 19: // DSR
        return kNoFlowControl;
    case 4: // break?
    case 5: // break on
    case 6: // break off
        return kBreakOff;
    case 7: // DTR?
    case 8: // DTR on
    case 9: // DTR off
        return kDtrOn;
    case 10: // RTS?
    case 11: // RTS on
    case 12: // RTS off
        return kRtsOn;
    case 13: // inbound flow control?
    case 14: // none
    case 15: // XON/XOFF
    case 16: // hardware
    case 18: // DTR
        return kNoInboundFlowControl;
    default:
        return std::nullopt;
    }
}

} // namespace

ComPortProtocol::ComPortProtocol(const LineSettings& inForce) : inForce_(inForce) {}

std::vector<std::uint8_t> ComPortProtocol::start() {
    std::vector<std::uint8_t> offers;
    for (const std::uint8_t option : {kBinary, kSuppressGoAhead}) {
        if (ours_[option] == Option::No) {
            ours_[option] = Option::WantYes;
            appendNegotiation(kWill, option, offers);
        }
    }
    // A com port server receives the com port commands: it says DO, the client WILL.
    for (const std::uint8_t option : {kBinary, kSuppressGoAhead, kComPortOption}) {
        if (theirs_[option] == Option::No) {
            theirs_[option] = Option::WantYes;
            appendNegotiation(kDo, option, offers);
        }
    }
    return offers;
}

bool ComPortProtocol::isEnabled(std::uint8_t option, bool ours) const {
    return (ours ? ours_ : theirs_)[option] == Option::Yes;
}

bool ComPortProtocol::sendsText(bool ours) const {
    // Binary is offered both ways at the start. Until the answer arrives, data is taken as
    // binary: the two ends cannot tell which bytes crossed the answer on the wire, and a NUL
    // added or taken after a CR would change the line's data. Only a refusal means text.
    return (ours ? ours_ : theirs_)[kBinary] == Option::No;
}

bool ComPortProtocol::comPortEnabled() const {
    return isEnabled(kComPortOption, false) || isEnabled(kComPortOption, true);
}

void ComPortProtocol::receive(std::span<const std::uint8_t> bytes, std::vector<Event>& events) {
    for (const std::uint8_t byte : bytes) {
        switch (state_) {
        case State::Data:
            if (byte == kIac)
                state_ = State::Iac;
            else
                dataByte(byte, events);
            break;
        case State::Iac:
            command(byte, events);
            break;
        case State::Negotiate:
            state_ = State::Data;
            negotiate(verb_, byte, events);
            break;
        case State::Sub:
            if (byte == kIac) {
                state_ = State::SubIac;
            } else if (sub_.size() < kMaxSubnegotiation) {
                sub_.push_back(byte);
            } else {
                subTooLong_ = true;
            }
            break;
        case State::SubIac:
            if (byte == kSe) {
                state_ = State::Data;
                if (!subTooLong_)
                    subnegotiation(events);
            } else if (byte == kIac) {
                state_ = State::Sub;
                if (sub_.size() < kMaxSubnegotiation)
                    sub_.push_back(kIac);
                else
                    subTooLong_ = true;
            } else {
                // A subnegotiation cut short by another command: it is dropped and the command
                // is served.
                command(byte, events);
            }
            break;
        }
    }
}

void ComPortProtocol::command(std::uint8_t byte, std::vector<Event>& events) {
    state_ = State::Data;
    switch (byte) {
    case kIac:
        dataByte(kIac, events);
        break;
    case kWill:
    case kWont:
    case kDo:
    case kDont:
        verb_ = byte;
        state_ = State::Negotiate;
        break;
    case kSb:
        sub_.clear();
        subTooLong_ = false;
        state_ = State::Sub;
        break;
    default:
        // NOP, data mark, break, interrupt, abort output, are you there, erase character or
        // line, go ahead, a stray SE: nothing that a serial line could carry.
        break;
    }
}

void ComPortProtocol::dataByte(std::uint8_t byte, std::vector<Event>& events) {
    // A client that does not send binary sends a bare CR as CR NUL.
    const bool stuffing = crSeen_ && byte == kNul && sendsText(false);
    crSeen_ = byte == kCr;
    if (stuffing)
        return;
    if (events.empty() || events.back().kind != Event::Kind::Data)
        events.emplace_back();
    events.back().bytes.push_back(byte);
}

void ComPortProtocol::negotiate(std::uint8_t verb, std::uint8_t option,
                                std::vector<Event>& events) {
    const bool about = verb == kDo || verb == kDont; // DO and DONT are about what we send
    const bool wants = verb == kWill || verb == kDo;
    Option& state = (about ? ours_ : theirs_)[option];
    const std::uint8_t agree = about ? kWill : kDo;
    const std::uint8_t refuse = about ? kWont : kDont;
    const auto send = [&](std::uint8_t answerVerb) {
        std::vector<std::uint8_t> out;
        appendNegotiation(answerVerb, option, out);
        events.push_back(reply(std::move(out)));
    };
    if (wants) {
        switch (state) {
        case Option::No:
            if (supported(option)) {
                state = Option::Yes;
                send(agree);
                enabled(option, events);
            } else {
                send(refuse);
            }
            break;
        case Option::WantYes:
            state = Option::Yes;
            enabled(option, events);
            break;
        case Option::WantNo:
            state = Option::No; // our refusal answered by an agreement: it stays refused
            break;
        case Option::Yes:
            break; // already in force: not acknowledged again
        }
        return;
    }
    switch (state) {
    case Option::Yes:
        state = Option::No;
        send(refuse);
        break;
    case Option::WantYes:
    case Option::WantNo:
        state = Option::No;
        break;
    case Option::No:
        break;
    }
}

void ComPortProtocol::enabled(std::uint8_t option, std::vector<Event>& events) {
    // A client learns the modem lines once, as the session starts: they never change.
    if (option != kComPortOption || modemStateTold_)
        return;
    modemStateTold_ = true;
    const std::uint8_t state = kModemState & modemStateMask_;
    if (state != 0)
        events.push_back(reply(
            answer(static_cast<std::uint8_t>(ComPortCommand::NotifyModemState), {&state, 1})));
}

void ComPortProtocol::subnegotiation(std::vector<Event>& events) {
    if (sub_.size() < 2 || sub_[0] != kComPortOption || !comPortEnabled())
        return;
    comPort(static_cast<ComPortCommand>(sub_[1]), std::span(sub_).subspan(2), events);
}

void ComPortProtocol::comPort(ComPortCommand code, std::span<const std::uint8_t> value,
                              std::vector<Event>& events) {
    const auto codeByte = static_cast<std::uint8_t>(code);
    const auto single = [&value] { return value.size() == 1; };
    switch (code) {
    case ComPortCommand::Signature:
        // An empty one asks for ours; the client's own is only for reading.
        if (value.empty())
            events.push_back(reply(
                answer(codeByte, std::span(reinterpret_cast<const std::uint8_t*>(kSignature.data()),
                                           kSignature.size()))));
        break;
    case ComPortCommand::SetBaudRate:
        if (value.size() == 4)
            lineValue(LinePart::BaudRate,
                      std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
                          std::uint32_t{value[2]} << 8 | value[3],
                      events);
        break;
    case ComPortCommand::SetDataSize:
    case ComPortCommand::SetParity:
    case ComPortCommand::SetStopSize:
        if (single())
            lineValue(static_cast<LinePart>(codeByte), value[0], events);
        break;
    case ComPortCommand::SetControl:
        if (single()) {
            if (const std::optional<std::uint8_t> state = controlAnswer(value[0]))
                events.push_back(reply(answer(codeByte, {&*state, 1})));
        }
        break;
    case ComPortCommand::NotifyLineState:
        events.push_back(reply(answer(codeByte, {&kLineState, 1})));
        break;
    case ComPortCommand::NotifyModemState:
        events.push_back(reply(answer(codeByte, {&kModemState, 1})));
        break;
    case ComPortCommand::FlowControlSuspend:
    case ComPortCommand::FlowControlResume: {
        Event event;
        event.kind =
            code == ComPortCommand::FlowControlSuspend ? Event::Kind::Suspend : Event::Kind::Resume;
        events.push_back(std::move(event));
        break;
    }
    case ComPortCommand::SetLineStateMask:
    case ComPortCommand::SetModemStateMask:
        if (single()) {
            (code == ComPortCommand::SetLineStateMask ? lineStateMask_ : modemStateMask_) =
                value[0];
            events.push_back(reply(answer(codeByte, value)));
        }
        break;
    case ComPortCommand::PurgeData:
        if (single() && value[0] >= 1 && value[0] <= 3) {
            Event event;
            event.kind = Event::Kind::Purge;
            event.purge = static_cast<Purge>(value[0]);
            events.push_back(std::move(event));
            events.push_back(reply(answer(codeByte, value)));
        }
        break;
    default:
        break; // a command this protocol does not define (or one of the server's own)
    }
}

void ComPortProtocol::lineValue(LinePart part, std::uint32_t value, std::vector<Event>& events) {
    bool takes = false;
    switch (part) {
    case LinePart::BaudRate:
        takes = value != 0;
        break;
    case LinePart::DataSize:
        takes = value >= 5 && value <= 8;
        break;
    case LinePart::Parity:
        takes = value == kParityNone || value == kParityOdd || value == kParityEven;
        break;
    case LinePart::StopSize:
        takes = value == kOneStopBit || value == kTwoStopBits;
        break;
    }
    if (takes) {
        Event event;
        event.kind = Event::Kind::SetLine;
        event.part = part;
        event.value = value;
        events.push_back(std::move(event));
        return;
    }
    // 0 asks for the value in force; a value the device's line cannot take (1.5 stop bits, mark
    // or space parity, 9 data bits) changes nothing, and the answer says so.
    std::vector<std::uint8_t> out;
    appendAnswer(part, inForce_, out);
    events.push_back(reply(std::move(out)));
}

void ComPortProtocol::appendAnswer(LinePart part, const LineSettings& line,
                                   std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> value;
    switch (part) {
    case LinePart::BaudRate:
        value = {static_cast<std::uint8_t>(line.baudRate >> 24),
                 static_cast<std::uint8_t>(line.baudRate >> 16),
                 static_cast<std::uint8_t>(line.baudRate >> 8),
                 static_cast<std::uint8_t>(line.baudRate)};
        break;
    case LinePart::DataSize:
        value = {static_cast<std::uint8_t>(line.dataBits)};
        break;
    case LinePart::Parity:
        value = {line.parity == Parity::Odd    ? kParityOdd
                 : line.parity == Parity::Even ? kParityEven
                                               : kParityNone};
        break;
    case LinePart::StopSize:
        value = {line.stopBits == 2 ? kTwoStopBits : kOneStopBit};
        break;
    }
    const std::vector<std::uint8_t> encoded = answer(static_cast<std::uint8_t>(part), value);
    out.insert(out.end(), encoded.begin(), encoded.end());
}

void ComPortProtocol::applyToLine(LinePart part, std::uint32_t value, LineSettings& line) {
    switch (part) {
    case LinePart::BaudRate:
        line.baudRate = value;
        break;
    case LinePart::DataSize:
        line.dataBits = static_cast<int>(value);
        break;
    case LinePart::Parity:
        line.parity = value == kParityOdd    ? Parity::Odd
                      : value == kParityEven ? Parity::Even
                                             : Parity::None;
        break;
    case LinePart::StopSize:
        line.stopBits = value == kTwoStopBits ? 2 : 1;
        break;
    }
}

std::size_t ComPortProtocol::encode(std::span<const std::uint8_t> data, std::size_t room,
                                    std::vector<std::uint8_t>& out) const {
    const bool binary = !sendsText(true);
    std::size_t done = 0;
    for (const std::uint8_t byte : data) {
        const std::size_t size = byte == kIac || (byte == kCr && !binary) ? 2 : 1;
        if (size > room)
            break;
        room -= size;
        out.push_back(byte);
        if (byte == kIac)
            out.push_back(kIac);
        else if (size == 2)
            out.push_back(kNul);
        ++done;
    }
    return done;
}

} // namespace keldora
