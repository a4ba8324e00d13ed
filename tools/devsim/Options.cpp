#include "tools/devsim/Options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <arpa/inet.h>

#include "device/CommandFrame.h"

namespace keldora::devsim {

namespace {

constexpr std::uint32_t kMaxMilliseconds = 600'000;
// Far beyond any WiFi link, and well inside Keldora's 3 s waits.
constexpr std::uint32_t kMaxLatency = 1000;

std::optional<std::uint32_t> number(std::string_view text, std::uint32_t max) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > max)
        return std::nullopt;
    return value;
}

std::optional<in_addr> dottedAddress(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return address;
}

std::optional<std::uint8_t> commandCode(std::string_view name) {
    if (name == "configure")
        return kCmdConfigure;
    if (name == "start")
        return kCmdStart;
    if (name == "stop")
        return kCmdStop;
    if (name == "data")
        return kCmdData;
    return std::nullopt;
}

} // namespace

Misbehaviour Options::misbehaviourFor(std::uint8_t code) const {
    if (only.empty() || std::find(only.begin(), only.end(), code) != only.end())
        return misbehaviour;
    return {};
}

CommandLine parseCommandLine(std::span<char* const> arguments) {
    CommandLine line;
    Options& options = line.options;
    options.address = *dottedAddress(kDefaultAddress);
    const auto fail = [&line](std::string message) {
        line.action = CommandLine::Action::Fail;
        line.error = std::move(message);
        return line;
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> value;
        if (const auto equals = name.find('=');
            name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // Takes the option's value from "--name=value" or from the next argument.
        const auto takeValue = [&]() -> std::optional<std::string> {
            if (value)
                return value;
            if (i + 1 < arguments.size())
                return std::string(arguments[++i]);
            return std::nullopt;
        };
        const auto isFlag = [&](std::string_view flag) { return name == flag && !value; };

        if (isFlag("--help") || isFlag("-h")) {
            line.action = CommandLine::Action::Help;
            return line;
        } else if (isFlag("--version")) {
            line.action = CommandLine::Action::Version;
            return line;
        } else if (isFlag("--stdio")) {
            options.stdio = true;
        } else if (isFlag("--quiet")) {
            options.quiet = true;
        } else if (isFlag("--silent")) {
            options.misbehaviour.silent = true;
        } else if (isFlag("--refuse")) {
            options.misbehaviour.refuse = true;
        } else if (isFlag("--wrong-reply")) {
            options.misbehaviour.wrongReply = true;
        } else if (isFlag("--keep-open")) {
            options.misbehaviour.keepOpen = true;
        } else if (isFlag("--reset")) {
            options.misbehaviour.reset = true;
        } else if (isFlag("--return-parallel")) {
            options.returnParallel = true;
        } else if (name == "--address" || name == "--return-to") {
            const auto text = takeValue();
            const auto address = text ? dottedAddress(*text) : std::nullopt;
            if (!address)
                return fail(name + " needs a dotted IPv4 address");
            (name == "--address" ? options.address : options.returnTo.emplace()) = *address;
        } else if (name == "--port" || name == "--return-port") {
            const auto text = takeValue();
            const auto port = text ? number(*text, 65535) : std::nullopt;
            if (!port || (name == "--return-port" && *port == 0))
                return fail(name + " needs a port number" +
                            (name == "--port" ? " from 0 to 65535" : " from 1 to 65535"));
            (name == "--port" ? options.port : options.returnPort) =
                static_cast<std::uint16_t>(*port);
        } else if (name == "--slow" || name == "--return-idle" || name == "--latency") {
            const auto text = takeValue();
            const std::uint32_t max = name == "--latency" ? kMaxLatency : kMaxMilliseconds;
            const auto ms = text ? number(*text, max) : std::nullopt;
            if (!ms)
                return fail(name + " needs milliseconds from 0 to " + std::to_string(max));
            (name == "--slow"          ? options.misbehaviour.delay
             : name == "--return-idle" ? options.returnIdle
                                       : options.latency) = std::chrono::milliseconds{*ms};
        } else if (name == "--link") {
            const auto text = takeValue();
            if (!text || text->empty())
                return fail("--link needs a path");
            options.link = *text;
        } else if (name == "--only") {
            const auto text = takeValue();
            if (!text || text->empty())
                return fail("--only needs a list of commands");
            std::string_view rest = *text;
            while (!rest.empty()) {
                const std::size_t comma = std::min(rest.find(','), rest.size());
                const auto code = commandCode(rest.substr(0, comma));
                if (!code)
                    return fail("--only takes configure, start, stop and data, not \"" +
                                std::string(rest.substr(0, comma)) + "\"");
                options.only.push_back(*code);
                rest.remove_prefix(std::min(comma + 1, rest.size()));
            }
        } else {
            return fail("unknown option " + std::string(arguments[i]));
        }
    }

    const Misbehaviour& m = options.misbehaviour;
    if (int{m.silent} + int{m.refuse} + int{m.reset} + int{m.keepOpen} > 1)
        return fail("--silent, --refuse, --reset and --keep-open exclude each other");
    if (m.wrongReply && (m.silent || m.refuse || m.reset))
        return fail("--wrong-reply needs a reply: not with --silent, --refuse or --reset");
    if (options.stdio && !options.link.empty())
        return fail("--link names the pseudo-terminal, which --stdio does not use");
    return line;
}

std::string helpText(const std::string& program) {
    return "Usage: " + program + R"HELP( [options]

Simulates the Keldora bridge device on this computer's loopback, so that Keldora can be
tried and tested without the hardware.

Commands: the simulator listens on ADDRESS:PORT and takes one command per connection. It
reads the whole frame (Configure 8 bytes, Start and Stop 1 byte, Data 2 + n bytes), replies
with the byte that acknowledges it (Configure 01, Start 2C, Stop 01, Data 01) and closes the
connection. A connection whose first byte is no known command is closed without a reply, and
one that brings no whole frame within 10 s is closed too. Connections are served side by
side: a slow client holds up no other. With --latency MS the simulator plays a link with MS ms
one way: a frame takes effect MS ms after it arrived and its reply leaves MS ms later (the
reply's way back), so an exchange takes about 2 x MS ms more than on loopback; the TCP
handshake itself is the system's own and is not delayed.

Serial line: by default a pseudo-terminal that the simulator creates. Its path is logged at
start ("serial line /dev/pts/N") and --link gives it a fixed name. A terminal program on
that path plays whatever is attached to the device's serial line, for example
    picocom -b 115200 /tmp/ttyDEV
    socat - /tmp/ttyDEV,raw,echo=0        (sends a line at a time)
With --stdio, standard input and output are the serial line instead.
Configure sets the line's baud rate, data bits, stop bits and parity, and the log shows them
("line 115200 8N1"). A pseudo-terminal keeps the baud rate and the stop bits but always runs
8 data bits without parity; the log then says what it kept ("line 9600 7E1 (the pty keeps
9600 8N1)"). The line starts at 115200 8N1. With --stdio the settings are only logged.

Forwarding runs from Start until Stop.
  Data: the payload goes out on the serial line, and the reply follows once the line has
    taken all of it, so a far end that does not read holds the replies back. A frame carries
    at most 255 bytes (the device's WiFi-to-serial buffer). Outside forwarding a Data frame
    is acknowledged and its payload dropped, since the device's bridge is off.
  Return: bytes that arrive on the serial line go back over TCP connections that the
    simulator opens from ADDRESS (Keldora accepts return connections only from the address
    its commands go to) to the address that sent Start, port 2321 (--return-port): raw
    bytes, no framing. It reads at most 1024 bytes from the line at a time (the device's
    serial-to-WiFi buffer). A return connection stays open while bytes keep coming and is
    closed after --return-idle ms without any; the next one is opened only once Keldora has
    closed the last, so bytes never overtake each other. (Kept open, a connection carried
    about 50 MB/s on loopback, against 15 MB/s with one connection per burst, which is
    --return-idle 0; and Keldora starts a thread for every connection.) With
    --return-parallel the next connection opens at once, without waiting for Keldora to
    close the last, as a device that does not serialise them would; bytes of different
    connections may then reach Keldora's port in another order. With --latency MS, bytes
    read from the line reach Keldora MS ms later, and a new connection sends its first
    byte a round trip (2 x MS ms) after it was opened.
    Bytes are sent again only when no connection took them: when every attempt to connect
    fails (refused, no answer), up to 5 attempts 200 ms apart; after that they are dropped
    and the log says how many. Once a connection has taken bytes they are never sent again:
    a connection that Keldora resets or closes early, or that it does not close within 5 s
    after taking its last byte, loses what Keldora had not acknowledged, and the log says
    how many bytes that was. (Sending them again could duplicate bytes that Keldora did read.)
  Keldora listens on the first IPv4 address of the computer's host name (127.0.1.1 on a
    typical Debian desktop), while its commands reach 127.0.0.2 from 127.0.0.1. So when the
    sender of Start is a loopback address and refuses the return connection, the simulator
    also tries the first IPv4 address of this computer's host name, provided that is a
    loopback address too. No traffic goes to any other address unless --return-to names it.
  Bytes that arrive on the serial line outside forwarding are read and dropped.

Stop: SIGINT, SIGTERM or SIGHUP end the simulator as switching the device off would: what it
holds is lost. It holds the far end's writes, reads what the line still has (never sent back),
gives the program up to 2 s to acknowledge what the return connections carry and cuts off the
rest with a reset, gives the far end as long to read what the line took from Data payloads,
and logs a "totals:" line: the bytes read from the line, sent back and not (while not
forwarding, when no connection could be made, not acknowledged, still queued, left in the
line), and the Data bytes taken, read by the far end and not.

Options:
  --address ADDRESS    Listen for commands on ADDRESS, dotted IPv4 (default 127.0.0.2);
                       return connections come from this address.
  --port PORT          Command port (default 2321); 0 lets the system choose, and the
                       log names the port.
  --return-port PORT   Port that return connections go to (default 2321).
  --return-to ADDRESS  Open return connections to ADDRESS (dotted IPv4) instead of the
                       sender of Start, with no host-name fallback.
  --return-idle MS     Close a return connection after MS ms without serial bytes
                       (default 50); 0 closes it as soon as it has sent what was read.
  --return-parallel    Open the next return connection without waiting for Keldora to
                       close the last.
  --latency MS         Play a link with MS ms one way (0 to 1000, default 0; a WiFi
                       link is 2 to 25): command replies and returned bytes come that
                       much later.
  --link PATH          Also name the pseudo-terminal PATH: a symbolic link, which
                       replaces an earlier link there and is removed at exit.
  --stdio              Standard input and output are the serial line; the log goes to
                       standard error.
  --quiet              Log only the start, line settings, Start, Stop and failures, not
                       every frame, reply and return connection.
  --help               Show this text and exit.
  --version            Show the simulator's version and exit.

Misbehaviour, for tests and demos (the command still takes effect, except with --refuse):
  --silent             Read the frame and never reply; keep the connection open until
                       the client closes it.
  --refuse             Close every command connection at once, reading and replying
                       nothing.
  --wrong-reply        Reply 00 instead of the acknowledging byte.
  --keep-open          Reply, then keep the connection open until the client closes it.
  --slow MS            Wait MS ms before replying.
  --reset              Reset the connection (linger 0, then close) instead of replying.
  --only COMMANDS      Misbehave only for these commands, a comma-separated list of
                       configure, start, stop and data; the others are answered properly.
                       --refuse then closes once the first byte names such a command.
  --silent, --refuse, --reset and --keep-open exclude each other; --wrong-reply goes with
  --keep-open, and --slow with all of them.

Log: one line per event, stamped with the time in UTC (2024-05-01T11:45:07.123Z), as
Keldora's own lines are: every frame in hex, every reply, connections closed or reset,
return connections and their byte counts, the line settings. It goes to standard output,
or to standard error with --stdio.
At start it names the serial line ("serial line PATH") and then, last, the command
endpoint ("listening for commands on ADDRESS:PORT").

Ctrl-C (SIGINT), SIGTERM and SIGHUP end the simulator: it closes its connections, removes
the --link, and exits with status 0. Status 1 means it could not start, 2 a wrong option.
)HELP";
}

} // namespace keldora::devsim
