#include "ports/NetworkPort.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "platform/WakeSocket.h"
#include "ports/ComPortProtocol.h"

namespace keldora {

namespace {

// The client's bytes that wait for the session's reads, in the order the clients sent them.
constexpr std::size_t kInboundLimit = 65536;
// What each client's reader reads ahead beyond that, parsed, while the session is busy: enough
// that a client which writes a lot and closes is seen closed at once (its close comes behind its
// bytes), and that what it sent survives a close that resets the connection. Beyond it the
// client is held back by TCP.
constexpr std::size_t kClientReadAhead = 1U << 20;
// What a parsed command counts for in the read-ahead.
constexpr std::size_t kCommandWeight = 16;
// Encoded bytes that wait to go to the client, as a serial driver's output buffer; beyond it
// a write waits, up to its time-out.
constexpr std::size_t kOutboundLimit = 4096;
// One receive from the client.
constexpr std::size_t kReceiveChunk = 4096;
// How often a reader that holds bytes for the session looks for room; while it waits with its
// read-ahead full, how often it looks whether its client has gone.
constexpr std::chrono::milliseconds kRoomCheck{5};
constexpr std::chrono::milliseconds kHangUpCheck{50};
// Clients that have gone while their bytes still wait to be handed on; while as many wait, a
// new client is refused.
constexpr std::size_t kMaxLeaving = 4;

constexpr char kReaderThreadName[] = "rfc2217-read";
constexpr char kSenderThreadName[] = "rfc2217-send";

// The bit of a part of the line in a request's set of questions to answer.
unsigned bitOf(LinePart part) {
    return 1U << static_cast<unsigned>(part);
}

// The question a reply answers, so that a newer answer replaces one that has not gone yet: a
// negotiation by its direction and option, a com port answer by its command (and for
// SET-CONTROL and PURGE-DATA by what was asked). 0 for what is never replaced. There are few
// questions, so what waits for a client that reads nothing stays small.
std::uint32_t replyKey(std::span<const std::uint8_t> bytes) {
    using namespace telnet;
    if (bytes.size() == 3 && bytes[0] == kIac && bytes[1] >= kWill && bytes[1] <= kDont) {
        const bool ours = bytes[1] == kWill || bytes[1] == kWont;
        return 0x10000U | (ours ? 0x100U : 0x200U) | bytes[2];
    }
    if (bytes.size() >= 6 && bytes[0] == kIac && bytes[1] == kSb && bytes[2] == kComPortOption) {
        const std::uint8_t code = bytes[3];
        const bool byValue =
            code == kServerOffset + static_cast<std::uint8_t>(ComPortCommand::SetControl) ||
            code == kServerOffset + static_cast<std::uint8_t>(ComPortCommand::PurgeData);
        return 0x20000U | (std::uint32_t{code} << 8) | (byValue ? bytes[4] : 0U);
    }
    return 0;
}

// What a parsed event counts for in a client's read-ahead.
std::size_t weight(const ComPortProtocol::Event& event) {
    return event.bytes.size() +
           (event.kind == ComPortProtocol::Event::Kind::Data ? 0 : kCommandWeight);
}

std::string lineText(const LineSettings& line) {
    const char parity = line.parity == Parity::Odd ? 'O' : line.parity == Parity::Even ? 'E' : 'N';
    return std::to_string(line.baudRate) + ' ' + std::to_string(line.dataBits) + parity +
           std::to_string(line.stopBits);
}

// The server's SIGNATURE, sent unasked to say why a line was not set: clients that show what
// the server says (pyserial logs it) name the cause.
std::vector<std::uint8_t> signature(const std::string& text) {
    using namespace telnet;
    std::vector<std::uint8_t> out{kIac, kSb, kComPortOption,
                                  static_cast<std::uint8_t>(kServerOffset)};
    for (const char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        if (static_cast<std::uint8_t>(c) == kIac)
            out.push_back(kIac);
    }
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

} // namespace

std::optional<NetworkEndpoint> NetworkEndpoint::fromText(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::optional<Ipv4Address> address = Ipv4Address::fromText(text.substr(0, colon));
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (!address || portText.empty() || error != std::errc() ||
        end != portText.data() + portText.size() || port > 65535)
        return std::nullopt;
    return NetworkEndpoint{*address, static_cast<std::uint16_t>(port)};
}

std::string NetworkEndpoint::toText() const {
    return address.toText() + ':' + std::to_string(port);
}

struct NetworkPort::State {
    // Why a client is no longer the one served.
    enum class Departure : std::uint8_t {
        None,
        Left,        // it closed or reset the connection
        NoAnswer,    // it stopped answering (keepalive, or data left unacknowledged)
        TakenOver,   // a new client took the port
        TookNothing, // its queues stayed full past a write's time-out
        PortClosed,
    };

    // One client: its socket, its Telnet session and what waits to go to it. Its reader thread
    // receives, its sender thread sends. Once it has gone, its reader still hands on what it
    // had sent (what was read, and after a plain close what the system still holds), while the
    // next client is served.
    struct Client {
        Client(TcpSocket s, std::string p, std::uint64_t i, const LineSettings& line)
            : socket(std::move(s)), peer(std::move(p)), id(i), protocol(line) {}
        ~Client() {
            if (reader.joinable())
                reader.join();
            if (sender.joinable())
                sender.join();
        }
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        struct Reply {
            std::uint32_t key = 0;
            std::vector<std::uint8_t> bytes;
        };

        // Guarded by the port's mutex, except that the threads send and receive on the socket
        // without it; it is closed only once both have ended.
        TcpSocket socket;
        const std::string peer;
        const std::uint64_t id;
        ComPortProtocol protocol;
        std::vector<Reply> replies;     // sent before the data, each question's newest answer
        std::vector<std::uint8_t> data; // encoded data
        // What was parsed and not handed on yet, from `next` (of its data, from `offset`).
        std::vector<ComPortProtocol::Event> pending;
        std::size_t next = 0;
        std::size_t offset = 0;
        std::size_t held = 0; // what `pending` counts for in the read-ahead
        // Once taken over: how much more of what it sent is still read.
        std::optional<std::size_t> readLimit;
        bool suspended = false;
        bool ending = false; // its socket is shut: both threads return
        bool feeding = true; // its reader may still hand bytes on
        Departure departure = Departure::None;
        int running = 0; // its threads that have not ended yet
        std::thread reader;
        std::thread sender;
    };

    // A line the client set, and the parts of it whose SET commands wait for their answer.
    struct LineRequest {
        LineSettings line;
        unsigned parts = 0;
        std::uint64_t client = 0;
    };

    State(NetworkPortEvents e, WriteTimeouts t, bool take)
        : events(std::move(e)), timeouts(t), takeover(take),
          listener(
              [this](TcpSocket socket, Ipv4Address peer) { accept(std::move(socket), peer); }) {}

    // Counts one call as a user of the open port, so that close() waits for it.
    class Use {
    public:
        explicit Use(State& state) : state_(state) { ++state_.users; }
        ~Use() {
            --state_.users;
            state_.changed.notify_all();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        State& state_;
    };

    bool usable() const { return held && !closing; }
    // What the session may read: what came before a line the client set, while that line waits.
    std::size_t readable() const { return request ? mark : inbound.size(); }
    Client* currentClient() {
        for (Client& client : clients) {
            if (client.id == current)
                return &client;
        }
        return nullptr;
    }
    // Whether the client's bytes may go into the inbound queue: every earlier client has handed
    // all of its on, so that the bytes keep the order they came in.
    bool hasTurn(const Client& client) const {
        for (const Client& other : clients) {
            if (&other == &client)
                return true;
            if (other.feeding)
                return false;
        }
        return true;
    }

    void accept(TcpSocket socket, Ipv4Address address);
    void serve(Client& client);
    void send(Client& client);
    // Hands on what the client sent, in order, as far as the port takes it now; false when
    // something waits for the session (room, an earlier client's bytes, a line being set).
    bool handle(Client& client);
    // Keeps what waits in `client.pending`; false.
    static bool waitFor(Client& client);
    void queueReply(Client& client, std::vector<std::uint8_t> bytes);
    // The client is no longer the one served (the first reason counts).
    void depart(Client& client, Departure why);
    void end(Client& client);
    void threadEnded(Client& client);
    // Moves the clients whose threads have ended to `finished`, to be joined without the lock.
    void reap(std::list<Client>& finished);

    const NetworkPortEvents events;
    const WriteTimeouts timeouts;
    const bool takeover;
    std::atomic<bool> open{false};

    mutable std::mutex mutex;
    // Signalled whenever a queue, a request, a client or the state of a close changes.
    std::condition_variable changed;
    bool held = false;    // listening
    bool closing = false; // from the start of a close until everything is let go
    bool writing = false; // one write() has the turn
    int users = 0;        // calls that may still use the port
    NetworkEndpoint endpoint;
    LineSettings inForce;

    std::deque<std::uint8_t> inbound;
    std::size_t earlier = 0; // inbound bytes at its front from clients that have handed all on
    std::optional<LineRequest> request;
    std::size_t mark = 0;          // inbound bytes that came before the request
    bool taken = false;            // the session is setting the request's line
    bool dataSinceRequest = false; // bytes came after it

    std::list<Client> clients; // in the order they came: the current one and those ending
    std::uint64_t current = 0; // the id of the client served, 0 for none
    std::uint64_t lastId = 0;
    WakeSocket wake;

    // Last, so that it goes first: its accept thread uses the rest.
    TcpListener listener;
};

void NetworkPort::State::accept(TcpSocket socket, Ipv4Address address) {
    std::list<Client> finished;
    const std::string peer = address.toText() + ':' + std::to_string(socket.peerPort());
    std::string refusedFor;
    {
        std::lock_guard lock(mutex);
        reap(finished);
        if (!usable())
            return;
        // One that has just closed is not connected any more, though its reader may not have
        // looked yet.
        if (Client* served = currentClient(); served != nullptr && served->socket.peerHasClosed())
            depart(*served, Departure::Left);
        std::size_t leaving = 0;
        const Client* oldestLeaving = nullptr;
        for (const Client& client : clients) {
            if (client.feeding && client.id != current) {
                ++leaving;
                oldestLeaving = oldestLeaving != nullptr ? oldestLeaving : &client;
            }
        }
        if (Client* served = currentClient(); served != nullptr && !takeover) {
            refusedFor = served->peer;
        } else if (leaving >= kMaxLeaving && oldestLeaving != nullptr) {
            refusedFor = oldestLeaving->peer;
        } else {
            if (served != nullptr) {
                // Told by a close at once. What it had sent until now, the system's queue
                // included, still goes on, ahead of the new client's; nothing after it.
                depart(*served, Departure::TakenOver);
                served->readLimit = served->socket.bytesAvailable();
                if (*served->readLimit == 0)
                    end(*served);
                else
                    served->socket.shutdownSending();
                if (events.takenOver)
                    events.takenOver(peer, served->peer);
            }
            socket.setNoDelay();
            // A client that vanishes without a close lets the port go within kNoAnswerLimit.
            socket.setKeepAlive();
            Client& client = clients.emplace_back(std::move(socket), peer, ++lastId, inForce);
            queueReply(client, client.protocol.start());
            try {
                client.running = 1;
                client.reader = std::thread(&State::serve, this, std::ref(client));
                client.running = 2;
                client.sender = std::thread(&State::send, this, std::ref(client));
            } catch (const std::system_error&) {
                --client.running;
                client.feeding = false;
                end(client);
                return;
            }
            current = client.id;
        }
    }
    // A client that is not served is closed as `socket` goes.
    if (!refusedFor.empty() && events.refused)
        events.refused(peer, refusedFor);
}

void NetworkPort::State::serve(Client& client) {
    nameThisThread(kReaderThreadName);
    if (events.connected)
        events.connected(client.peer);
    std::array<std::uint8_t, kReceiveChunk> buffer{};
    bool input = true; // the socket may give more
    bool told = false;
    std::unique_lock lock(mutex);
    // The client's own leaving is told here; a take-over and a client that took nothing are
    // told where they happen.
    const auto tellLeaving = [&] {
        const Departure why = client.departure;
        if (told ||
            (why != Departure::Left && why != Departure::NoAnswer && why != Departure::PortClosed))
            return;
        told = true;
        lock.unlock();
        if (why == Departure::NoAnswer && events.gone)
            events.gone(client.peer, kNoAnswerLimit);
        else if (why != Departure::NoAnswer && events.left)
            events.left(client.peer);
        lock.lock();
    };
    for (;;) {
        if (closing) {
            depart(client, Departure::PortClosed);
            break;
        }
        const bool handed = handle(client);
        if (handed && (!input || client.ending))
            break;
        if (!input || client.ending || client.held >= kClientReadAhead) {
            // What waits is drained by the session, never by the client; meanwhile a client that
            // resets the connection is seen at once, whatever it queued.
            changed.wait_for(lock, kHangUpCheck);
            if (client.departure == Departure::None && client.socket.peerHasClosed())
                depart(client, Departure::Left);
            tellLeaving();
            continue;
        }
        tellLeaving();
        // A take-over sets the limit on the accept thread, under the lock.
        const std::size_t room =
            client.readLimit ? std::min(buffer.size(), *client.readLimit) : buffer.size();
        lock.unlock();
        // With bytes held for the session, the reader goes back to hand them on soon.
        if (!handed && client.socket.waitReadable(kRoomCheck) == Readiness::TimedOut) {
            lock.lock();
            continue;
        }
        const Transfer received = client.socket.receive(std::span(buffer).first(room));
        const int error = lastSocketError();
        lock.lock();
        if (client.readLimit && received.status == Transfer::Status::Moved) {
            *client.readLimit -= std::min(*client.readLimit, received.bytes);
            input = *client.readLimit > 0;
        }
        if (received.status != Transfer::Status::Moved) {
            input = false;
            depart(client, received.status == Transfer::Status::Failed && isTimedOut(error)
                               ? Departure::NoAnswer
                               : Departure::Left);
            continue;
        }
        // Data may join the last event that waits: its growth counts as well.
        const std::size_t before = client.pending.size();
        const std::size_t lastSize = before > 0 ? client.pending.back().bytes.size() : 0;
        client.protocol.receive(std::span(buffer).first(received.bytes), client.pending);
        if (before > 0)
            client.held += client.pending[before - 1].bytes.size() - lastSize;
        for (std::size_t i = before; i < client.pending.size(); ++i)
            client.held += weight(client.pending[i]);
    }
    // Everything it sent has been handed on: the next client's bytes may follow.
    const bool hadTurn = hasTurn(client);
    client.feeding = false;
    client.pending.clear();
    if (hadTurn)
        earlier = inbound.size();
    end(client);
    tellLeaving();
    lock.unlock();
    threadEnded(client);
}

bool NetworkPort::State::waitFor(Client& client) {
    // What was handed on goes, so that only what waits takes room.
    client.pending.erase(client.pending.begin(),
                         client.pending.begin() + static_cast<std::ptrdiff_t>(client.next));
    client.next = 0;
    return false;
}

bool NetworkPort::State::handle(Client& client) {
    using Kind = ComPortProtocol::Event::Kind;
    for (; client.next < client.pending.size(); ++client.next, client.offset = 0) {
        ComPortProtocol::Event& event = client.pending[client.next];
        // Data counts off as it goes; a command once it is done.
        const std::size_t cost = event.kind == Kind::Data ? 0 : weight(event);
        switch (event.kind) {
        case Kind::Data:
            while (client.offset < event.bytes.size()) {
                if (!hasTurn(client) || inbound.size() >= kInboundLimit)
                    return waitFor(client);
                const std::size_t count =
                    std::min(event.bytes.size() - client.offset, kInboundLimit - inbound.size());
                const bool wasQuiet = readable() == 0;
                const auto from = event.bytes.begin() + static_cast<std::ptrdiff_t>(client.offset);
                inbound.insert(inbound.end(), from, from + static_cast<std::ptrdiff_t>(count));
                client.offset += count;
                client.held -= std::min(client.held, count);
                if (request)
                    dataSinceRequest = true;
                if (wasQuiet && readable() > 0)
                    wake.set();
            }
            break;
        case Kind::Reply:
            queueReply(client, std::move(event.bytes));
            break;
        case Kind::SetLine: {
            // A part that asks for what is in force, with no change on its way, changes nothing:
            // it is answered at once, however much of an earlier client's bytes still waits.
            if (!request) {
                LineSettings asked = inForce;
                ComPortProtocol::applyToLine(event.part, event.value, asked);
                if (asked == inForce) {
                    std::vector<std::uint8_t> answer;
                    ComPortProtocol::appendAnswer(event.part, inForce, answer);
                    queueReply(client, std::move(answer));
                    break;
                }
            }
            // Parts set one after another make one line; a part set after bytes that follow an
            // earlier line waits until that line is in force, so that every byte goes out with
            // the line it was sent with.
            if (!hasTurn(client) ||
                (request && (taken || dataSinceRequest || request->client != client.id)))
                return waitFor(client);
            if (!request) {
                request = LineRequest{inForce, 0, client.id};
                mark = inbound.size();
                dataSinceRequest = false;
            }
            ComPortProtocol::applyToLine(event.part, event.value, request->line);
            request->parts |= bitOf(event.part);
            break;
        }
        case Kind::Purge:
            if (event.purge != Purge::Transmit)
                client.data.clear();
            // Only this client's own bytes: an earlier client's still go to the device.
            if (event.purge != Purge::Receive && hasTurn(client)) {
                inbound.erase(inbound.begin() + static_cast<std::ptrdiff_t>(earlier),
                              inbound.end());
                mark = std::min(mark, inbound.size());
                dataSinceRequest = request && inbound.size() > mark;
            }
            changed.notify_all();
            break;
        case Kind::Suspend:
            client.suspended = true;
            break;
        case Kind::Resume:
            client.suspended = false;
            changed.notify_all();
            break;
        }
        client.held -= std::min(client.held, cost);
    }
    client.pending.clear();
    client.next = 0;
    client.offset = 0;
    client.held = 0;
    return true;
}

void NetworkPort::State::queueReply(Client& client, std::vector<std::uint8_t> bytes) {
    if (client.departure != Departure::None || client.ending || bytes.empty())
        return;
    // A client that holds the flow, or reads nothing, gets each question's newest answer once
    // it reads again: repeats replace what waits instead of piling up.
    const std::uint32_t key = replyKey(bytes);
    if (key != 0)
        std::erase_if(client.replies, [key](const Client::Reply& r) { return r.key == key; });
    client.replies.push_back({key, std::move(bytes)});
    changed.notify_all();
}

void NetworkPort::State::send(Client& client) {
    nameThisThread(kSenderThreadName);
    std::vector<std::uint8_t> batch;
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [&] {
            return client.ending || client.departure != Departure::None ||
                   (!client.suspended && (!client.replies.empty() || !client.data.empty()));
        });
        if (client.ending || client.departure != Departure::None)
            break;
        batch.clear();
        for (const Client::Reply& reply : client.replies)
            batch.insert(batch.end(), reply.bytes.begin(), reply.bytes.end());
        client.replies.clear();
        batch.insert(batch.end(), client.data.begin(), client.data.end());
        client.data.clear();
        // Writers that wait for room go on.
        changed.notify_all();
        lock.unlock();
        const bool sent = client.socket.sendAll(batch);
        const int error = lastSocketError();
        lock.lock();
        if (!sent) {
            // The reader still hands on what the client sent and tells that it went.
            depart(client, isTimedOut(error) ? Departure::NoAnswer : Departure::Left);
            break;
        }
    }
    lock.unlock();
    threadEnded(client);
}

void NetworkPort::State::depart(Client& client, Departure why) {
    if (client.departure == Departure::None)
        client.departure = why;
    client.replies.clear();
    client.data.clear();
    if (current == client.id)
        current = 0;
    changed.notify_all();
}

void NetworkPort::State::end(Client& client) {
    if (!client.ending) {
        client.ending = true;
        // Both threads return from a receive or a send that waits.
        client.socket.shutdown();
    }
    if (current == client.id)
        current = 0;
    changed.notify_all();
}

void NetworkPort::State::threadEnded(Client& client) {
    std::lock_guard lock(mutex);
    --client.running;
    changed.notify_all();
}

void NetworkPort::State::reap(std::list<Client>& finished) {
    for (auto it = clients.begin(); it != clients.end();) {
        const auto next = std::next(it);
        if (it->running == 0)
            finished.splice(finished.end(), clients, it);
        it = next;
    }
}

NetworkPort::NetworkPort(NetworkPortEvents events, WriteTimeouts timeouts, bool takeover)
    : state_(std::make_unique<State>(std::move(events), timeouts, takeover)) {}

NetworkPort::~NetworkPort() {
    try {
        close();
    } catch (const SerialPortError&) {
        // Nothing is left to release and nobody to tell.
    }
}

void NetworkPort::open(const NetworkEndpoint& endpoint, const LineSettings& line) {
    State& s = *state_;
    const std::string name = endpoint.toText();
    {
        std::lock_guard lock(s.mutex);
        if (s.held)
            throw SerialPortError(name + ": the port is already open");
    }
    if (!s.wake.open())
        throw SerialPortError(name + ": " + socketErrorText(lastSocketError()));
    {
        std::lock_guard lock(s.mutex);
        s.held = true;
        s.inForce = line;
        s.endpoint = endpoint;
    }
    if (!s.listener.listen(endpoint.address.toText(), endpoint.port)) {
        {
            std::lock_guard lock(s.mutex);
            s.held = false;
        }
        s.wake.close();
        throw SerialPortError(name + ": " + s.listener.errorString());
    }
    std::lock_guard lock(s.mutex);
    s.endpoint.port = s.listener.port();
    s.open.store(true);
}

NetworkEndpoint NetworkPort::endpoint() const {
    std::lock_guard lock(state_->mutex);
    return state_->endpoint;
}

std::optional<std::string> NetworkPort::client() const {
    std::lock_guard lock(state_->mutex);
    if (const State::Client* served = state_->currentClient())
        return served->peer;
    return std::nullopt;
}

bool NetworkPort::isOpen() const {
    return state_->open.load();
}

NativeHandle NetworkPort::nativeHandle() const {
    std::lock_guard lock(state_->mutex);
    return state_->open ? state_->wake.handle() : kInvalidNativeHandle;
}

std::size_t NetworkPort::bytesWaiting() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.usable())
        return 0;
    s.wake.clear();
    return s.readable();
}

std::size_t NetworkPort::read(std::span<std::uint8_t> buffer) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.usable())
        return 0;
    const std::size_t count = std::min(buffer.size(), s.readable());
    std::copy_n(s.inbound.begin(), count, buffer.begin());
    s.inbound.erase(s.inbound.begin(), s.inbound.begin() + static_cast<std::ptrdiff_t>(count));
    s.earlier -= std::min(s.earlier, count);
    if (s.request)
        s.mark -= count;
    if (count > 0)
        s.changed.notify_all();
    return count;
}

WriteResult NetworkPort::write(std::span<const std::uint8_t> bytes, std::size_t* taken) {
    State& s = *state_;
    if (taken)
        *taken = 0;
    const std::chrono::milliseconds timeout = SerialPort::writeTimeout(bytes.size(), s.timeouts);
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    std::unique_lock lock(s.mutex);
    if (!s.usable())
        return WriteResult::Skipped;
    std::optional<State::Use> use(std::in_place, s);
    const bool gotTurn =
        s.changed.wait_until(lock, deadline, [&] { return !s.writing || s.closing; });
    if (s.closing)
        return WriteResult::Skipped;
    if (!gotTurn)
        return WriteResult::TimedOut;
    s.writing = true;

    // The bytes go to the client that is served as the write begins; once it has gone, or
    // while nobody is connected, they are dropped as a line with nothing at its end drops them.
    const std::uint64_t to = s.current;
    std::size_t done = 0;
    WriteResult result = WriteResult::Written;
    std::string tookNothing;
    while (done < bytes.size()) {
        State::Client* client = s.current == to ? s.currentClient() : nullptr;
        if (client == nullptr) {
            done = bytes.size();
            break;
        }
        const std::size_t room = kOutboundLimit - std::min(client->data.size(), kOutboundLimit);
        const std::size_t encoded =
            client->protocol.encode(bytes.subspan(done), room, client->data);
        if (encoded > 0) {
            done += encoded;
            s.changed.notify_all();
            continue;
        }
        const bool roomMade = s.changed.wait_until(lock, deadline, [&] {
            const State::Client* now = s.current == to ? s.currentClient() : nullptr;
            return s.closing || now == nullptr || now->data.size() + 2 <= kOutboundLimit;
        });
        if (s.closing) {
            result = WriteResult::Failed;
            break;
        }
        if (!roomMade) {
            result = WriteResult::TimedOut;
            // A client that holds its queues full that long would hold the port for good: it
            // is closed, and the next one may come.
            if (State::Client* stuck = s.current == to ? s.currentClient() : nullptr) {
                tookNothing = stuck->peer;
                s.depart(*stuck, State::Departure::TookNothing);
                s.end(*stuck);
            }
            break;
        }
    }
    if (taken)
        *taken = done;
    s.writing = false;
    use.reset(); // tells the waiting writers, under the lock
    lock.unlock();
    if (!tookNothing.empty() && s.events.tookNothing)
        s.events.tookNothing(tookNothing, timeout);
    return result;
}

void NetworkPort::close() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.closing; });
    if (!s.held)
        return;
    s.closing = true;
    s.open.store(false);
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.users == 0; });
    lock.unlock();

    // No client is accepted from here on; the accept thread has ended.
    s.listener.close();
    lock.lock();
    for (State::Client& client : s.clients)
        s.end(client);
    s.changed.wait(lock, [&] {
        return std::all_of(s.clients.begin(), s.clients.end(),
                           [](const State::Client& client) { return client.running == 0; });
    });
    std::list<State::Client> ended;
    ended.swap(s.clients);
    s.inbound.clear();
    s.earlier = 0;
    s.request.reset();
    s.mark = 0;
    s.taken = false;
    s.dataSinceRequest = false;
    s.wake.close();
    s.held = false;
    s.closing = false;
    s.changed.notify_all();
    lock.unlock();
    // `ended` joins the threads, which have left everything alone.
}

std::optional<LineSettings> NetworkPort::takeLineRequest() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.usable() || !s.request || s.taken || s.mark != 0)
        return std::nullopt;
    s.taken = true;
    return s.request->line;
}

void NetworkPort::lineInForce(const LineSettings& line) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.inForce = line;
    State::Client* client = s.currentClient();
    if (client != nullptr)
        client->protocol.setLineInForce(line);
    if (!s.request || !s.taken)
        return;
    if (client != nullptr && client->id == s.request->client) {
        // The answers tell the line in force; where it is not the one asked for, a note says
        // that it was the device that did not take it.
        if (line != s.request->line)
            s.queueReply(*client, signature("Keldora: the device did not acknowledge the line " +
                                            lineText(s.request->line) + "; the line stays " +
                                            lineText(line)));
        for (const LinePart part :
             {LinePart::BaudRate, LinePart::DataSize, LinePart::Parity, LinePart::StopSize}) {
            if ((s.request->parts & bitOf(part)) != 0) {
                std::vector<std::uint8_t> answer;
                ComPortProtocol::appendAnswer(part, line, answer);
                s.queueReply(*client, std::move(answer));
            }
        }
    }
    s.request.reset();
    s.taken = false;
    s.dataSinceRequest = false;
    s.mark = 0;
    // The bytes that waited behind the line may go now.
    if (s.readable() > 0 && s.usable())
        s.wake.set();
    s.changed.notify_all();
}

std::unique_ptr<NetworkPort> openNetworkPort(const std::string& endpoint, const LineSettings& line,
                                             NetworkPortEvents events, bool takeover) {
    const std::optional<NetworkEndpoint> where = NetworkEndpoint::fromText(endpoint);
    if (!where)
        throw SerialPortError(endpoint +
                              ": give a dotted IPv4 address and a port, as 127.0.0.1:7000");
    auto port = std::make_unique<NetworkPort>(std::move(events), WriteTimeouts{}, takeover);
    port->open(*where, line);
    return port;
}

} // namespace keldora
