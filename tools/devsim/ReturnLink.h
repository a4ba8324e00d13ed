#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "platform/UniqueFd.h"
#include "tools/devsim/PollSet.h"

namespace keldora::devsim {

class Log;

// The device's way back to the program: the bytes of its serial line go out on TCP connections
// that it opens from its own address, one at a time, raw. A connection stays open while bytes
// keep coming and is closed after an idle time; the next is opened only once the program has
// closed the last, so bytes never overtake each other. Bytes that a failed connection did not
// deliver are sent again on a new one.
class ReturnLink {
public:
    // Chunks of the serial line that the device sends back: its serial-to-WiFi buffer.
    static constexpr std::size_t kChunkSize = 1024;

    ReturnLink(const Log& log, in_addr localAddress, std::chrono::milliseconds idle);
    ~ReturnLink();
    ReturnLink(const ReturnLink&) = delete;
    ReturnLink& operator=(const ReturnLink&) = delete;

    // Where the next connections go: the first target, and each further one only when the one
    // before it refuses. Takes effect from the next connection.
    void setTargets(std::vector<sockaddr_in> targets);
    // True while less than a chunk waits to be sent, so the serial line may be read again.
    bool wantsMore() const;
    // Queues bytes read from the serial line.
    void send(std::span<const std::uint8_t> bytes, Clock::time_point now);

    // Bytes read from the serial line that have not reached the program yet.
    std::size_t pendingBytes() const { return queue_.size() - head_; }

    void prepare(PollSet& set);
    void dispatch(const PollSet& set, Clock::time_point now);

private:
    enum class State {
        Idle,       // nothing to send, no connection
        Connecting, // the connect is in progress
        Open,       // sending
        Closing,    // our side is shut down; waiting for the program to close its side
        Pausing,    // between attempts after a failure
    };

    std::size_t unsent() const { return queue_.size() - head_ - handed_; }
    void connect(Clock::time_point now);
    void connectTo(std::size_t index, Clock::time_point now);
    void connectEnded(int error, Clock::time_point now);
    void sendQueued(Clock::time_point now);
    void forgetAcknowledged();
    void closed(Clock::time_point now);
    void lost(const std::string& why, Clock::time_point now);
    void failed(const std::string& why, Clock::time_point now);

    const Log& log_;
    const in_addr localAddress_;
    const std::chrono::milliseconds idle_;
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

    // Bytes not yet known to have reached the program: queue_[head_, head_ + handed_) went
    // into the current connection, the rest waits.
    std::vector<std::uint8_t> queue_;
    std::size_t head_ = 0;
    std::size_t handed_ = 0;
};

} // namespace keldora::devsim
