#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Ipv4Address.h"

#include "device/DevicePorts.h"

namespace keldora {

inline constexpr std::chrono::milliseconds kConnectWait{3000};
inline constexpr std::chrono::milliseconds kReplyWait{3000};
// The longest the collection of a reply may take, counted from the send: twice the reply
// wait, so that a reply byte at the very end of the wait followed by silence (2.9 s + 3 s)
// still ends as the silence says, while a device that never stops sending cannot hold the
// window longer than this.
inline constexpr std::chrono::milliseconds kReplyLimit{2 * kReplyWait};

struct ExchangeTimings {
    std::chrono::milliseconds connectWait = kConnectWait;
    // Silence that ends the collection of the reply; every byte received restarts it.
    std::chrono::milliseconds replyWait = kReplyWait;
    // Ends the collection whatever the device still sends.
    std::chrono::milliseconds replyLimit = kReplyLimit;
};

// Why the last exchange was not acknowledged.
enum class ExchangeFailure {
    None,            // acknowledged
    NoAddress,       // the address text gives no usable endpoint (see resolveDeviceAddress())
    NoSocket,        // the system gave no socket (lastSystemError() says why)
    Refused,         // nothing listens at the address and port
    ConnectFailed,   // the connection failed otherwise, unreachable say (lastSystemError())
    ConnectTimedOut, // no connection within the connect wait
    NoReply,         // connected and sent, then silence for the reply wait
    Closed,          // the device closed the connection without a reply
    ConnectionLost,  // the connection failed before a reply, a reset say (lastSystemError())
    WrongReply,      // bytes came back, none of them the one that acknowledges
};

// Resolves the device address text: a text starting with a digit must be dotted IPv4,
// any other text is looked up as a host name (first IPv4 address). Empty and 0.0.0.0
// give no usable endpoint, since on this platform they would reach this computer.
std::optional<Ipv4Address> resolveDeviceAddress(const std::string& host);

// The TCP client that carries every command: one connection per command.
class DeviceClient {
public:
    // The address text is resolved anew at every exchange.
    void setRemoteHost(std::string host) { host_ = std::move(host); }
    const std::string& remoteHost() const { return host_; }
    void setRemotePort(std::uint16_t port) { port_ = port; }
    std::uint16_t remotePort() const { return port_; }
    void setTimings(ExchangeTimings timings) { timings_ = timings; }
    const ExchangeTimings& timings() const { return timings_; }

    // Sends `frame` on a new connection and collects the reply; true when a byte equal to
    // `expected` arrived. `onAck` runs for every such byte, before the connection closes
    // (an exception from it passes through, the connection still closed).
    // Blocks the caller until the device closes, falls silent for the reply wait, the reply
    // limit has passed since the send, or the connection cannot be made; never throws and
    // shows nothing of its own.
    bool exchange(std::span<const std::uint8_t> frame, std::uint8_t expected,
                  const std::function<void()>& onAck = {});

    // The IPv4 address that the last exchange connected to: cleared when an exchange starts,
    // set as soon as its connection is established (so it is valid inside `onAck`), and kept
    // after it ends. Empty when the last exchange never got a connection. The return channel
    // accepts connections only from this address.
    std::optional<Ipv4Address> lastPeer() const { return lastPeer_; }

    // Why the last exchange was not acknowledged (None when it was, or before the first).
    ExchangeFailure lastFailure() const { return lastFailure_; }
    // The system's error behind NoSocket, ConnectFailed and ConnectionLost (see
    // socketErrorText()); 0 for the other failures.
    int lastSystemError() const { return lastSystemError_; }
    // The first bytes of the last reply when none of them acknowledged (WrongReply), at most
    // kKeptReplyBytes; empty otherwise.
    static constexpr std::size_t kKeptReplyBytes = 8;
    const std::vector<std::uint8_t>& lastReply() const { return lastReply_; }

private:
    bool fail(ExchangeFailure failure, int systemError = 0);

    std::string host_ = "192.168.4.1";
    std::uint16_t port_ = kDevicePort;
    ExchangeTimings timings_;
    std::optional<Ipv4Address> lastPeer_;
    ExchangeFailure lastFailure_ = ExchangeFailure::None;
    int lastSystemError_ = 0;
    std::vector<std::uint8_t> lastReply_;
};

} // namespace keldora
