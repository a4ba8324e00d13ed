#include "platform/NetworkPort.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ComPortProtocol.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "platform/WakeSocket.h"

namespace keldora {

namespace {

// The client's bytes that wait for the session's reads, as much as a serial port's input
// queue holds; beyond it the client is held back by TCP.
constexpr std::size_t kInboundLimit = 4096;
// Encoded bytes that wait to go to the client, as a serial driver's output buffer; beyond it
// a write waits, up to its time-out.
constexpr std::size_t kOutboundLimit = 4096;
// Telnet replies that wait to go to the client; beyond it the client's requests wait in TCP.
constexpr std::size_t kControlLimit = 1024;
// One receive from the client.
constexpr std::size_t kReceiveChunk = 4096;

constexpr char kReaderThreadName[] = "rfc2217-read";
constexpr char kSenderThreadName[] = "rfc2217-send";

// The bit of a part of the line in a request's set of questions to answer.
unsigned bitOf(LinePart part) {
    return 1U << static_cast<unsigned>(part);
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
    // One client: its socket, its Telnet session and what waits to go to it. Its reader thread
    // receives, its sender thread sends; both end when either finds the connection over.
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

        // Guarded by the port's mutex, except that the threads send and receive on the socket
        // without it; it is closed only once both have ended.
        TcpSocket socket;
        const std::string peer;
        const std::uint64_t id;
        ComPortProtocol protocol;
        std::vector<std::uint8_t> control; // replies and answers, sent before the data
        std::vector<std::uint8_t> data;    // encoded data
        bool suspended = false;
        bool ending = false;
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

    State(NetworkPortEvents e, WriteTimeouts t)
        : events(std::move(e)), timeouts(t), listener([this](TcpSocket socket, Ipv4Address peer) {
              accept(std::move(socket), peer);
          }) {}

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

    void accept(TcpSocket socket, Ipv4Address address);
    void serve(Client& client);
    void send(Client& client);
    // Handles what the client sent, in order; false when the client or the port is ending.
    bool handle(Client& client, std::vector<ComPortProtocol::Event>& events,
                std::unique_lock<std::mutex>& lock);
    void end(Client& client);
    void threadEnded(Client& client);
    // Moves the clients whose threads have ended to `finished`, to be joined without the lock.
    void reap(std::list<Client>& finished);

    const NetworkPortEvents events;
    const WriteTimeouts timeouts;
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
    std::optional<LineRequest> request;
    std::size_t mark = 0;          // inbound bytes that came before the request
    bool taken = false;            // the session is setting the request's line
    bool dataSinceRequest = false; // bytes came after it

    std::list<Client> clients; // the current one and those still ending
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
        if (const Client* served = currentClient()) {
            refusedFor = served->peer;
        } else {
            socket.setNoDelay();
            Client& client = clients.emplace_back(std::move(socket), peer, ++lastId, inForce);
            client.control = client.protocol.start();
            try {
                client.running = 1;
                client.reader = std::thread(&State::serve, this, std::ref(client));
                client.running = 2;
                client.sender = std::thread(&State::send, this, std::ref(client));
            } catch (const std::system_error&) {
                --client.running;
                end(client);
                return;
            }
            current = client.id;
        }
    }
    // A second client is closed as `socket` goes.
    if (!refusedFor.empty() && events.refused)
        events.refused(peer, refusedFor);
}

void NetworkPort::State::serve(Client& client) {
    nameThisThread(kReaderThreadName);
    if (events.connected)
        events.connected(client.peer);
    std::array<std::uint8_t, kReceiveChunk> buffer{};
    std::vector<ComPortProtocol::Event> parsed;
    for (;;) {
        const Transfer received = client.socket.receive(buffer);
        if (received.status != Transfer::Status::Moved)
            break;
        std::unique_lock lock(mutex);
        if (client.ending)
            break;
        parsed.clear();
        client.protocol.receive(std::span(buffer).first(received.bytes), parsed);
        if (!handle(client, parsed, lock))
            break;
    }
    {
        std::lock_guard lock(mutex);
        end(client);
    }
    if (events.left)
        events.left(client.peer);
    threadEnded(client);
}

bool NetworkPort::State::handle(Client& client, std::vector<ComPortProtocol::Event>& parsed,
                                std::unique_lock<std::mutex>& lock) {
    using Kind = ComPortProtocol::Event::Kind;
    const auto over = [&] { return client.ending || closing; };
    for (ComPortProtocol::Event& event : parsed) {
        switch (event.kind) {
        case Kind::Data: {
            std::span<const std::uint8_t> rest(event.bytes);
            while (!rest.empty()) {
                changed.wait(lock, [&] { return over() || inbound.size() < kInboundLimit; });
                if (over())
                    return false;
                const std::size_t count = std::min(rest.size(), kInboundLimit - inbound.size());
                const bool wasQuiet = readable() == 0;
                inbound.insert(inbound.end(), rest.begin(),
                               rest.begin() + static_cast<std::ptrdiff_t>(count));
                rest = rest.subspan(count);
                if (request)
                    dataSinceRequest = true;
                if (wasQuiet && readable() > 0)
                    wake.set();
            }
            break;
        }
        case Kind::Reply:
            changed.wait(lock, [&] { return over() || client.control.size() < kControlLimit; });
            if (over())
                return false;
            client.control.insert(client.control.end(), event.bytes.begin(), event.bytes.end());
            changed.notify_all();
            break;
        case Kind::SetLine:
            // Parts set one after another make one line; a part set after bytes that follow an
            // earlier line waits until that line is in force, so that every byte goes out with
            // the line it was sent with.
            changed.wait(lock, [&] {
                return over() || !request ||
                       (!taken && !dataSinceRequest && request->client == client.id);
            });
            if (over())
                return false;
            if (!request) {
                request = LineRequest{inForce, 0, client.id};
                mark = inbound.size();
                dataSinceRequest = false;
            }
            ComPortProtocol::applyToLine(event.part, event.value, request->line);
            request->parts |= bitOf(event.part);
            break;
        case Kind::Purge:
            if (event.purge != Purge::Transmit)
                client.data.clear();
            if (event.purge != Purge::Receive) {
                inbound.clear();
                mark = 0;
                dataSinceRequest = false;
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
    }
    return true;
}

void NetworkPort::State::send(Client& client) {
    nameThisThread(kSenderThreadName);
    std::vector<std::uint8_t> batch;
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [&] {
            return client.ending ||
                   (!client.suspended && (!client.control.empty() || !client.data.empty()));
        });
        if (client.ending)
            break;
        batch.clear();
        batch.swap(client.control);
        batch.insert(batch.end(), client.data.begin(), client.data.end());
        client.data.clear();
        // Writers that wait for room, and a reader that waits to queue a reply, go on.
        changed.notify_all();
        lock.unlock();
        const bool sent = client.socket.sendAll(batch);
        lock.lock();
        if (!sent)
            break;
    }
    end(client);
    lock.unlock();
    threadEnded(client);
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

NetworkPort::NetworkPort(NetworkPortEvents events, WriteTimeouts timeouts)
    : state_(std::make_unique<State>(std::move(events), timeouts)) {}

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
    const auto deadline =
        std::chrono::steady_clock::now() + SerialPort::writeTimeout(bytes.size(), s.timeouts);

    std::unique_lock lock(s.mutex);
    if (!s.usable())
        return WriteResult::Skipped;
    const State::Use use(s);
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
            break;
        }
    }
    if (taken)
        *taken = done;
    s.writing = false; // `use` tells the waiting writers as it ends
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
        for (const LinePart part :
             {LinePart::BaudRate, LinePart::DataSize, LinePart::Parity, LinePart::StopSize}) {
            if ((s.request->parts & bitOf(part)) != 0)
                ComPortProtocol::appendAnswer(part, line, client->control);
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
                                             NetworkPortEvents events) {
    const std::optional<NetworkEndpoint> where = NetworkEndpoint::fromText(endpoint);
    if (!where)
        throw SerialPortError(endpoint +
                              ": give a dotted IPv4 address and a port, as 127.0.0.1:7000");
    auto port = std::make_unique<NetworkPort>(std::move(events));
    port->open(*where, line);
    return port;
}

} // namespace keldora
