// The reply collection of the command exchange against a fake device on 127.0.0.2 that plays
// a reply stream from the input, with closes, resets and half-closes at any point.
//
// Input: byte 0 is the expected reply byte; byte 1 picks the frame (bits 0-1: Configure, Stop,
// Data with n = byte 1 >> 2, Start) and bit 7 set makes the device reply without reading it.
// Then a script of steps, each an opcode byte (modulo 6) with its arguments:
//   0 n b1..bn  send n (0-15) bytes in one call    3  abort with a reset
//   1 d         wait d % 4 ms                       4  half-close, then wait for the client
//   2           ordinary close                      5  fall silent until the client gives up
// A script that ends without 2 to 5 closes. The device records what it sent and the client's
// system acknowledged before the end. Every matching byte of that must acknowledge the exchange
// and run the action once, unless the device paused so long that the client's 20 ms reply wait
// ran out first, or reset the connection before the client saw it established.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "device/CommandFrame.h"
#include "device/DeviceClient.h"
#include "fuzz/FuzzCheck.h"
#include "platform/Socket.h"
#include "platform/UniqueFd.h"

using namespace keldora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kDeviceHost[] = "127.0.0.2";
constexpr ExchangeTimings kTimings{1000ms, 20ms};
// A pause of the device longer than this may let the client's reply wait run out, so the
// exact outcome is only checked when every pause stayed shorter.
constexpr std::chrono::milliseconds kSafePause = kTimings.replyWait / 2;
constexpr std::chrono::milliseconds kDelayBudget{8};
constexpr std::chrono::milliseconds kDeviceWait{2000};
constexpr std::chrono::microseconds kAckPoll{50};
constexpr std::size_t kMaxSend = 15;

enum class Op : std::uint8_t { Send, Delay, Close, Reset, HalfClose, Silent };

struct Step {
    Op op = Op::Close;
    std::vector<std::uint8_t> bytes;
    std::chrono::milliseconds delay{0};
};

struct Script {
    std::uint8_t expected = 0;
    std::vector<std::uint8_t> frame;
    bool readFrame = true;
    std::vector<Step> steps;
};

Script parse(std::span<const std::uint8_t> input) {
    Script script;
    script.expected = input[0];
    const std::uint8_t pick = input[1];
    switch (pick & 0x03) {
    case 0:
        script.frame.assign(8, 0);
        script.frame[0] = kCmdConfigure;
        break;
    case 1:
        script.frame = {kCmdStop};
        break;
    case 2: {
        const std::size_t n = (pick >> 2) & 0x1F;
        script.frame.assign(n + 2, 0x5A);
        script.frame[0] = kCmdData;
        script.frame[1] = static_cast<std::uint8_t>(n);
        break;
    }
    default:
        script.frame = {kCmdStart};
        break;
    }
    script.readFrame = (pick & 0x80) == 0;

    std::chrono::milliseconds budget = kDelayBudget;
    std::size_t at = 2;
    while (at < input.size()) {
        Step step;
        step.op = static_cast<Op>(input[at++] % 6);
        if (step.op == Op::Send) {
            const std::size_t n =
                at < input.size() ? std::min<std::size_t>(input[at++], kMaxSend) : 0;
            const std::size_t take = std::min(n, input.size() - at);
            step.bytes.assign(input.begin() + static_cast<std::ptrdiff_t>(at),
                              input.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
        } else if (step.op == Op::Delay) {
            const auto wanted = std::chrono::milliseconds(at < input.size() ? input[at++] % 4 : 0);
            step.delay = std::min(wanted, budget);
            budget -= step.delay;
        }
        const bool ends = step.op != Op::Send && step.op != Op::Delay;
        script.steps.push_back(std::move(step));
        if (ends)
            break;
    }
    return script;
}

struct Played {
    std::vector<std::uint8_t> delivered;
    std::chrono::nanoseconds longestPause{0};
    bool served = false;
};

// Waits until the client's system has acknowledged everything sent: only then are the bytes
// sure to be in its receive queue, where a reset that follows cannot take them back. False
// when that takes longer than kDeviceWait.
bool waitAcknowledged(int fd) {
    const auto deadline = Clock::now() + kDeviceWait;
    for (;;) {
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kAckPoll);
    }
}

// Waits until the client closes its end (or kDeviceWait passes), reading whatever it sends.
void waitForClientClose(int fd) {
    const auto deadline = Clock::now() + kDeviceWait;
    std::array<std::uint8_t, 512> sink{};
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t got = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}

void readFrame(int fd, std::size_t length) {
    std::vector<std::uint8_t> frame(length);
    std::size_t got = 0;
    const auto deadline = Clock::now() + kDeviceWait;
    while (got < length && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, frame.data() + got, length - got, MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
            return;
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
}

// The fake device: one listening socket for the whole run, one connection per input.
class Device {
public:
    Device() {
        listener_ = openTcpSocket(/*nonBlocking=*/true);
        in_addr address{};
        ::inet_pton(AF_INET, kDeviceHost, &address);
        const sockaddr_in local = ipv4Endpoint(address, 0);
        KELDORA_FUZZ_CHECK(
            ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0);
        KELDORA_FUZZ_CHECK(::listen(listener_.get(), 4) == 0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
    }

    std::uint16_t port() const { return port_; }

    // `start` is when the client began its exchange: pauses are measured from there.
    Played play(const Script& script, Clock::time_point start) const {
        Played played;
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kDeviceWait.count())) <= 0)
            return played;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection)
            return played;
        played.served = true;
        const int fd = connection.get();
        // Every send leaves at once rather than waiting for the one before it to be acknowledged.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (script.readFrame)
            readFrame(fd, script.frame.size());

        // The time by which the last bytes sent had certainly reached the client.
        auto lastArrival = start;
        for (const Step& step : script.steps) {
            switch (step.op) {
            case Op::Send: {
                if (step.bytes.empty())
                    break;
                const ssize_t sent = ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
                if (sent <= 0)
                    break;
                played.delivered.insert(played.delivered.end(), step.bytes.begin(),
                                        step.bytes.begin() + sent);
                if (!waitAcknowledged(fd))
                    played.longestPause = kDeviceWait;
                const auto arrival = Clock::now();
                played.longestPause = std::max(played.longestPause, arrival - lastArrival);
                lastArrival = arrival;
                break;
            }
            case Op::Delay:
                std::this_thread::sleep_for(step.delay);
                break;
            case Op::Close:
                return played;
            case Op::Reset: {
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return played;
            }
            case Op::HalfClose:
                ::shutdown(fd, SHUT_WR);
                waitForClientClose(fd);
                return played;
            case Op::Silent:
                waitForClientClose(fd);
                return played;
            }
        }
        return played;
    }

private:
    UniqueFd listener_;
    std::uint16_t port_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Device device;
    if (size < 2)
        return 0;
    const Script script = parse({data, size});

    Played played;
    const auto start = Clock::now();
    std::thread deviceThread([&] { played = device.play(script, start); });
    DeviceClient client;
    client.setRemoteHost(kDeviceHost);
    client.setRemotePort(device.port());
    client.setTimings(kTimings);
    std::size_t actions = 0;
    const bool acknowledged = client.exchange(script.frame, script.expected, [&] { ++actions; });
    deviceThread.join();

    KELDORA_FUZZ_CHECK(played.served);
    const auto matching = static_cast<std::size_t>(
        std::count(played.delivered.begin(), played.delivered.end(), script.expected));
    KELDORA_FUZZ_CHECK(acknowledged == (actions > 0));
    KELDORA_FUZZ_CHECK(actions <= matching);
    // A device that resets before the client has seen its connection established leaves a
    // pending error, and the client gives up on that connection as on a refused one.
    if (!client.lastPeer()) {
        KELDORA_FUZZ_CHECK(!script.readFrame && !script.steps.empty() &&
                           script.steps.back().op == Op::Reset);
        KELDORA_FUZZ_CHECK(actions == 0);
    } else if (played.longestPause < kSafePause) {
        KELDORA_FUZZ_CHECK(actions == matching);
    }
    return 0;
}
