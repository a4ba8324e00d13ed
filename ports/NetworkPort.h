#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Ipv4Address.h"
#include "platform/LocalPort.h"
#include "platform/SerialPort.h"

namespace keldora {

// Where a network port listens: "ADDRESS:PORT", a dotted IPv4 address and a TCP port (0 lets
// the system choose).
struct NetworkEndpoint {
    Ipv4Address address;
    std::uint16_t port = 0;

    static std::optional<NetworkEndpoint> fromText(std::string_view text);
    std::string toText() const;
};

// What a network port tells about its clients, from its own threads; the calls must not wait
// and must not call the port back. `client` is "ADDRESS:PORT".
struct NetworkPortEvents {
    std::function<void(const std::string& client)> connected;
    // It closed or reset the connection.
    std::function<void(const std::string& client)> left;
    // Closed at once, since `current` is connected.
    std::function<void(const std::string& client, const std::string& current)> refused;
    // Given up after `silence` without an answer (TCP keepalive, or data left unacknowledged).
    std::function<void(const std::string& client, std::chrono::seconds silence)> gone;
    // With take-over, `client` took the port from `previous`, which was closed.
    std::function<void(const std::string& client, const std::string& previous)> takenOver;
    // Closed, since it took nothing for `waited` (a write's time-out) while its queues were full.
    std::function<void(const std::string& client, std::chrono::milliseconds waited)> tookNothing;
};

// The local end as a network serial port (RFC 2217, the Telnet com port option): one client
// at a time reads and writes the line and sets it as a program does a serial port. A second
// client is closed at once while one is connected, or, with take-over, closes the first and is
// served. A client that stops answering is given up (TCP keepalive). What the client sends
// waits in a bounded queue for the session's reads, and a client that sends faster is held back
// by TCP; what goes to the client waits in a bounded queue too, so a client that does not read
// holds back the writes, which time out as a serial port's do, and is closed then. Nothing the
// client alone can drain holds the port's reading up: answers to a client that reads nothing
// are kept one per question. When a client goes, what it sent still reaches the session first,
// in order, while the next client is served. While no client is connected, what is written
// is taken and dropped, as on a line with nothing at its other end.
// A line that the client sets is asked for through takeLineRequest() once everything the client
// sent before it has been read, and the client's later bytes wait until lineInForce() answers.
class NetworkPort final : public LocalPort {
public:
    // `takeover`: a new client takes the port from the one connected.
    explicit NetworkPort(NetworkPortEvents events = {}, WriteTimeouts timeouts = {},
                         bool takeover = false);
    ~NetworkPort() override;
    NetworkPort(const NetworkPort&) = delete;
    NetworkPort& operator=(const NetworkPort&) = delete;

    // Listens on `endpoint` with `line` as the line in force; throws SerialPortError (the
    // endpoint and the system's message) and then holds nothing. Call it while closed.
    void open(const NetworkEndpoint& endpoint, const LineSettings& line);
    // The endpoint listened on, its port as bound.
    NetworkEndpoint endpoint() const;
    // The connected client ("ADDRESS:PORT"), none while nobody is connected.
    std::optional<std::string> client() const;

    bool isOpen() const override;
    // A socket that is readable while the client's bytes wait to be read.
    NativeHandle nativeHandle() const override;
    bool isSocket() const override { return true; }
    std::size_t bytesWaiting() override;
    std::size_t read(std::span<std::uint8_t> buffer) override;
    WriteResult write(std::span<const std::uint8_t> bytes, std::size_t* taken = nullptr) override;
    void close() override;
    bool followsLine() const override { return true; }
    std::optional<LineSettings> takeLineRequest() override;
    void lineInForce(const LineSettings& line) override;

private:
    // Implementation detail owned by ports/NetworkPort.cpp.
    struct State;
    std::unique_ptr<State> state_;
};

// Opens a network port on "ADDRESS:PORT"; throws SerialPortError.
std::unique_ptr<NetworkPort> openNetworkPort(const std::string& endpoint, const LineSettings& line,
                                             NetworkPortEvents events = {}, bool takeover = false);

} // namespace keldora
