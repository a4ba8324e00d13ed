#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "platform/UniqueFd.h"
#include "tools/devsim/PollSet.h"

namespace keldora::devsim {

class Log;

// The device's way back to the program: the bytes of its serial line go out on TCP connections
// that it opens from its own address, raw. A connection stays open while bytes keep coming and
// is closed after an idle time. By default the next one is opened only once the program has
// closed the last, so bytes never overtake each other; `parallel` opens it at once, as a device
// that does not wait would. Bytes are sent again only when no connection took them (every
// attempt to connect failed); once a connection has them, what it fails to deliver is lost, as
// on the device, and the log says how many the program had not acknowledged.
class ReturnLink {
public:
    // Chunks of the serial line that the device sends back: its serial-to-WiFi buffer.
    static constexpr std::size_t kChunkSize = 1024;

    struct Settings {
        std::chrono::milliseconds idle{50};
        // One way over the simulated link: bytes reach the program this long after they were
        // read from the line, and a new connection's handshake takes twice as long.
        std::chrono::milliseconds latency{0};
        bool parallel = false;
    };

    ReturnLink(const Log& log, in_addr localAddress, Settings settings);
    ~ReturnLink();
    ReturnLink(const ReturnLink&) = delete;
    ReturnLink& operator=(const ReturnLink&) = delete;

    // Where the next connections go: the first target, and each further one only when the one
    // before it refuses. Takes effect from the next connection.
    void setTargets(std::vector<sockaddr_in> targets);
    // True while less than a chunk waits to be sent (and the link holds less than a window),
    // so the serial line may be read again.
    bool wantsMore() const;
    // Queues bytes read from the serial line.
    void send(std::span<const std::uint8_t> bytes, Clock::time_point now);

    // Bytes read from the serial line that no connection has taken yet.
    std::size_t pendingBytes() const { return unsent() + delayedBytes_; }
    // Bytes dropped after every attempt to connect failed.
    std::uint64_t givenUpBytes() const { return givenUp_; }
    // Bytes that connections took and the program never acknowledged.
    std::uint64_t lostBytes() const { return lost_; }

    // Ends every connection at the stop, once the program has acknowledged what they carry or
    // `deadline` has passed; what it has not acknowledged by then is cut off with a reset, so
    // that no byte counted lost arrives later, and goes into lostBytes(). Queued bytes stay
    // queued.
    void stop(Clock::time_point deadline);

    void prepare(PollSet& set);
    void dispatch(const PollSet& set, Clock::time_point now);

private:
    enum class State {
        Idle,       // no connection is sending
        Connecting, // the connect is in progress
        Opening,    // connected; the handshake's way over the simulated link
        Open,       // sending
        Pausing,    // between attempts after a failed connect
    };
    // A connection whose sending side is shut down, until the program closes its side.
    struct Ending {
        UniqueFd socket;
        std::uint64_t bytes = 0;
        int unacknowledged = 0;
        Clock::time_point deadline;
        std::size_t slot = PollSet::kNoSlot;
    };
    struct Delayed {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    std::size_t unsent() const { return queue_.size() - head_; }
    void queue(std::span<const std::uint8_t> bytes, Clock::time_point now);
    void connectIfDue(Clock::time_point now);
    void connect(Clock::time_point now);
    void connectTo(std::size_t index, Clock::time_point now);
    void connectEnded(int error, Clock::time_point now);
    void sendQueued(Clock::time_point now);
    void finishConnection(Clock::time_point now);
    void dispatchEnding(Ending& ending, short events, Clock::time_point now);
    void lost(const std::string& why);
    void failed(const std::string& why, Clock::time_point now);

    const Log& log_;
    const in_addr localAddress_;
    const Settings settings_;
    std::vector<sockaddr_in> targets_;
    std::size_t preferred_ = 0; // the target that took the last connection
    std::size_t target_ = 0;    // the target of the connection in progress
    std::size_t tried_ = 0;     // targets tried for it so far
    sockaddr_in remote_{};      // where it goes

    State state_ = State::Idle;
    UniqueFd socket_;
    std::size_t slot_ = PollSet::kNoSlot;
    Clock::time_point deadline_;
    Clock::time_point lastSend_;
    int failures_ = 0;
    std::uint64_t connectionBytes_ = 0;
    std::vector<Ending> ending_;
    std::uint64_t givenUp_ = 0;
    std::uint64_t lost_ = 0;

    // Bytes read from the line that the simulated link carries only once its latency is over.
    std::deque<Delayed> delayed_;
    std::size_t delayedBytes_ = 0;
    // Bytes that no connection has taken yet: queue_[head_, end).
    std::vector<std::uint8_t> queue_;
    std::size_t head_ = 0;
};

} // namespace keldora::devsim
