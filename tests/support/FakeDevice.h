#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace keldora::test {

inline constexpr char kFakeDeviceHost[] = "127.0.0.2";

// How the fake device answers one command connection once it has read the whole frame.
struct Behaviour {
    enum class Ending {
        Close,    // ordinary close after the reply
        KeepOpen, // keep the connection until the client closes it or the device stops
        Reset,    // abort with a reset (linger 0) after the reply
    };

    bool replyAck = true;            // reply the byte that acknowledges the command read
    std::vector<std::uint8_t> bytes; // the reply when replyAck is false
    Ending ending = Ending::Close;
    std::chrono::milliseconds delay{0}; // before the first reply byte
    std::chrono::milliseconds gap{0};   // between reply bytes; 0 sends them all at once

    static Behaviour acknowledge();
    static Behaviour acknowledgeAndKeepOpen();
    static Behaviour reply(std::vector<std::uint8_t> bytes);
    static Behaviour replyAndKeepOpen(std::vector<std::uint8_t> bytes);
    static Behaviour silent();
    static Behaviour closeWithoutReply();
    static Behaviour resetAfter(std::vector<std::uint8_t> bytes);

    Behaviour after(std::chrono::milliseconds delay) const;
    Behaviour spacedBy(std::chrono::milliseconds gap) const;
};

// The byte that acknowledges a frame with this command code.
std::uint8_t ackByteFor(std::uint8_t commandCode);

// A TCP connection opened from the fake device's address, as the device opens return-channel
// connections; blocking, for use from the test thread.
class PeerConnection {
public:
    PeerConnection() = default;
    // Binds to `localAddress` (port 0) and connects to address:port within `timeout`.
    static PeerConnection open(const std::string& localAddress, const std::string& address,
                               std::uint16_t port,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

    bool isOpen() const { return fd_.valid(); }
    // errno of the failed connect (ECONNREFUSED when nothing listens); 0 once connected.
    int error() const { return error_; }
    // Sends all bytes; false when the connection failed.
    bool send(std::span<const std::uint8_t> bytes);
    // Ordinary close; safe to call twice.
    void close();
    // Aborts the connection with a reset.
    void reset();
    // True when the other side closes or resets within `timeout`; bytes that arrive meanwhile
    // are kept in received().
    bool waitForPeerClose(std::chrono::milliseconds timeout);
    const std::vector<std::uint8_t>& received() const { return received_; }

private:
    UniqueFd fd_;
    int error_ = 0;
    std::vector<std::uint8_t> received_;
};

// A fake bridge device: a TCP listener on its own thread that reads one command frame per
// connection, records it and answers as scripted (acknowledge everything by default).
// Behaviour is chosen per connection: the queue first, then the script, then the rule for
// the command code, then the default.
class FakeDevice {
public:
    using Script = std::function<Behaviour(const std::vector<std::uint8_t>& frame)>;

    // Listens on address:port (0: a port of its own); throws std::system_error when it cannot.
    explicit FakeDevice(std::string address = kFakeDeviceHost, std::uint16_t port = 0);
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

    void setDefaultBehaviour(Behaviour behaviour);
    void setBehaviour(std::uint8_t commandCode, Behaviour behaviour);
    // Runs on the device's thread, without the device's lock held.
    void setScript(Script script);
    // Answers the next connections in order, ahead of every other rule.
    void enqueue(Behaviour behaviour);

    // Complete frames received, in order of arrival.
    std::vector<std::vector<std::uint8_t>> frames() const;
    // The Data frames among them.
    std::vector<std::vector<std::uint8_t>> dataFrames() const;
    std::size_t frameCount() const;
    std::size_t connectionCount() const;
    // Connections that the client ended with an ordinary close / with a reset, as far as the
    // device saw them (not counted when the device closed first).
    std::size_t peerCloseCount() const;
    std::size_t peerResetCount() const;

    bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForPeerCloses(std::size_t count, std::chrono::milliseconds timeout) const;

    // Stops listening, closes every connection and joins the thread; safe to call twice.
    void stop();

    // Opens a connection from the device's address to address:port.
    PeerConnection connectBack(const std::string& address, std::uint16_t port) const;

private:
    struct Connection;
    void run(std::stop_token stopToken);
    Behaviour chooseBehaviour(const std::vector<std::uint8_t>& frame);
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

    std::string host_;
    std::uint16_t port_ = 0;
    UniqueFd listener_;
    UniqueFd wake_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Behaviour defaultBehaviour_;
    std::map<std::uint8_t, Behaviour> byCode_;
    Script script_;
    std::deque<Behaviour> queue_;
    std::vector<std::vector<std::uint8_t>> frames_;
    std::size_t connections_ = 0;
    std::size_t peerCloses_ = 0;
    std::size_t peerResets_ = 0;

    std::jthread thread_; // last, so it starts after everything it uses exists
};

// A port on which connections are refused: bound (so nothing else takes it) but not listening.
class RefusingPort {
public:
    explicit RefusingPort(const std::string& address = kFakeDeviceHost);
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    std::string host_;
    std::uint16_t port_ = 0;
    UniqueFd fd_;
};

// A port that never answers a connection attempt: its listener's queue is already full, so
// the system drops further attempts and the client waits in vain.
class UnansweredPort {
public:
    explicit UnansweredPort(const std::string& address = kFakeDeviceHost);
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    std::string host_;
    std::uint16_t port_ = 0;
    UniqueFd listener_;
    UniqueFd filler_;
};

} // namespace keldora::test
