// The forward direction: bytes written at the far end of a pseudo-terminal pair, polled by the
// window's 5 ms timer in a running event loop and sent to an acknowledging fake device as Data
// frames. Measures throughput, the latency of single small messages and the processor time of
// an idle connected window, and the ceiling of the protocol on this machine: a loop that does
// nothing but connect, send a 257-byte frame, read the reply and close.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "bench/EndToEnd.h"
#include "device/CommandFrame.h"
#include "platform/Socket.h"
#include "tests/support/PtyPair.h"
#include "tests/support/WindowFixture.h"
#include "views/TrafficFormat.h"

using namespace keldora;
using namespace keldora::bench;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kStreamBytes = 1'000'000;
constexpr std::size_t kMessageBytes = 8;
constexpr int kLatencySamples = 300;
constexpr std::chrono::milliseconds kSpacingMin{10};
constexpr std::chrono::milliseconds kSpacingMax{20};
constexpr std::chrono::seconds kIdleTime{4};
constexpr std::chrono::milliseconds kIdleSettle{300};
constexpr std::chrono::milliseconds kCeilingTime{1000};
constexpr std::chrono::seconds kRunLimit{30};
constexpr std::chrono::seconds kArrivalLimit{2};
constexpr double kMegabyte = 1e6;
constexpr int kDefaultRounds = 3;

// Payload bytes that reached the fake device, with the time each Data frame arrived. Runs as
// the device's script, on the device's thread, and acknowledges every frame.
class Arrivals {
public:
    Behaviour onFrame(const std::vector<std::uint8_t>& frame) {
        const auto now = Clock::now();
        if (frame.size() >= 2 && frame[0] == kCmdData) {
            {
                std::lock_guard lock(mutex_);
                payloadBytes_ += frame.size() - 2;
                ++dataFrames_;
                lastArrival_ = now;
            }
            changed_.notify_all();
        }
        return Behaviour::acknowledge();
    }

    // The arrival time of the frame that brought the payload count to `total`.
    std::optional<Clock::time_point> waitPayload(std::size_t total, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return payloadBytes_ >= total; }))
            return std::nullopt;
        return lastArrival_;
    }
    std::size_t dataFrames() const {
        std::lock_guard lock(mutex_);
        return dataFrames_;
    }
    std::size_t payloadBytes() const {
        std::lock_guard lock(mutex_);
        return payloadBytes_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t payloadBytes_ = 0;
    std::size_t dataFrames_ = 0;
    Clock::time_point lastArrival_;
};

// A connected window on a pty pair, shown, its poll timer running, with the fake device
// answering through `arrivals`.
struct ForwardFixture {
    PtyPair pty;
    Arrivals arrivals;
    WindowFixture f{{pty.slaveName()}};

    ForwardFixture() {
        f.device.setScript(
            [this](const std::vector<std::uint8_t>& frame) { return arrivals.onFrame(frame); });
        f.selectPort(pty.slaveName());
        f.frm->show();
        f.clickConnect();
    }
    bool ready() const { return f.frm->isWorking() && f.pollTimer()->isActive(); }

    // The Data payloads that the device received from frame `first` on, in order.
    std::vector<std::uint8_t> forwarded(std::size_t first) const {
        const std::vector<std::vector<std::uint8_t>> frames = f.device.frames();
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = first; i < frames.size(); ++i) {
            if (frames[i].size() >= 2 && frames[i][0] == kCmdData)
                bytes.insert(bytes.end(), frames[i].begin() + 2, frames[i].end());
        }
        return bytes;
    }
};

// Runs the event loop until `work`, on a thread of its own, has returned.
template <typename Work> void runWhile(Work&& work) {
    QEventLoop loop;
    std::jthread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
}

struct ThroughputResult {
    double bytesPerSecond = 0;
    double payloadPerFrame = 0;
    double uiCpuPerExchange = 0; // seconds of the user-interface thread
    int ticks = 0;               // poll ticks while the stream ran
    std::string failure;
};

ThroughputResult measureThroughput(ForwardFixture& p, const std::vector<std::uint8_t>& data) {
    ThroughputResult result;
    const std::size_t framesBefore = p.arrivals.dataFrames();
    const std::size_t firstFrame = p.f.device.frameCount();
    const std::size_t payloadBefore = p.arrivals.payloadBytes();
    Clock::time_point start;
    std::optional<Clock::time_point> end;
    bool written = false;
    int ticks = 0;
    const QMetaObject::Connection counting =
        QObject::connect(p.f.pollTimer(), &QTimer::timeout, [&ticks] { ++ticks; });
    const double uiCpuStart = threadCpuSeconds();
    runWhile([&] {
        start = Clock::now();
        written = p.pty.writeAll(asByteArray(data), kRunLimit);
        end = p.arrivals.waitPayload(payloadBefore + data.size(), start + kRunLimit);
    });
    const double uiCpu = threadCpuSeconds() - uiCpuStart;
    QObject::disconnect(counting);
    result.ticks = ticks;
    if (!written || !end) {
        result.failure = "not every byte reached the device within the time limit";
        return result;
    }
    // The sent views are filled in the tick that got the acknowledgement.
    QCoreApplication::processEvents();
    if (p.forwarded(firstFrame) != data)
        result.failure = "the device received different bytes";
    else if (p.f.view(QStringLiteral("SendHMem"))->text() != formatTraffic(data).hex)
        result.failure = "the sent views differ from the bytes written";
    result.bytesPerSecond = static_cast<double>(data.size()) / secondsBetween(start, *end);
    const auto frames = static_cast<double>(p.arrivals.dataFrames() - framesBefore);
    result.payloadPerFrame = static_cast<double>(data.size()) / frames;
    result.uiCpuPerExchange = uiCpu / frames;
    return result;
}

struct CeilingResult {
    double exchangesPerSecond = 0;
    double cpuPerExchange = 0; // seconds of the looping thread
    std::string failure;
};

// Connect, send a full Data frame, read the reply, close: as fast as the machine allows.
CeilingResult measureCeiling(const FakeDevice& device) {
    CeilingResult result;
    in_addr address{};
    ::inet_pton(AF_INET, device.host().c_str(), &address);
    const sockaddr_in endpoint = ipv4Endpoint(address, device.port());
    DataFrameBuffer frame{};
    frame[0] = kCmdData;
    frame[1] = static_cast<std::uint8_t>(kMaxDataPayload);
    for (std::size_t i = 2; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i);

    std::size_t exchanges = 0;
    const double cpuStart = threadCpuSeconds();
    const auto start = Clock::now();
    auto now = start;
    while (now - start < kCeilingTime) {
        UniqueFd socket = openTcpSocket(false);
        const auto* remote = reinterpret_cast<const sockaddr*>(&endpoint);
        const auto frameSize = static_cast<ssize_t>(frame.size());
        std::uint8_t reply = 0;
        if (!socket || ::connect(socket.get(), remote, sizeof endpoint) != 0 ||
            ::send(socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != frameSize ||
            ::recv(socket.get(), &reply, 1, 0) != 1) {
            result.failure = "exchange failed: " + systemErrorText(errno);
            return result;
        }
        if (reply != kAckData) {
            result.failure = "the device did not acknowledge";
            return result;
        }
        // The reply is complete when the device closes, as in every exchange.
        while (::recv(socket.get(), &reply, 1, 0) > 0) {
        }
        socket.reset();
        ++exchanges;
        now = Clock::now();
    }
    result.exchangesPerSecond = static_cast<double>(exchanges) / secondsBetween(start, now);
    result.cpuPerExchange = (threadCpuSeconds() - cpuStart) / static_cast<double>(exchanges);
    return result;
}

struct LatencyResult {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    std::string failure;
};

// Single small messages, spaced so that each falls at a random point of the poll period.
LatencyResult measureLatency(ForwardFixture& p, unsigned seed) {
    LatencyResult result;
    std::vector<double> samples;
    std::mt19937 engine(seed);
    std::uniform_int_distribution<long> spacing(std::chrono::microseconds(kSpacingMin).count(),
                                                std::chrono::microseconds(kSpacingMax).count());
    runWhile([&] {
        std::size_t expected = 0;
        for (int i = 0; i < kLatencySamples; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(spacing(engine)));
            QByteArray message(kMessageBytes, static_cast<char>('a' + i % 26));
            expected += kMessageBytes;
            const auto written = Clock::now();
            if (!p.pty.writeAll(message)) {
                result.failure = "the pty refused a message";
                return;
            }
            const auto arrived = p.arrivals.waitPayload(expected, written + kArrivalLimit);
            if (!arrived) {
                result.failure = "a message did not arrive";
                return;
            }
            samples.push_back(millisecondsBetween(written, *arrived));
        }
    });
    result.p50 = percentile(samples, 0.50);
    result.p99 = percentile(samples, 0.99);
    result.max = percentile(samples, 1.0);
    return result;
}

struct IdleResult {
    double corePercent = 0;
    double ticksPerSecond = 0;
};

// The whole process (window, listener, fake device) while connected with nothing to carry.
IdleResult measureIdle(ForwardFixture& p) {
    QEventLoop settle;
    QTimer::singleShot(kIdleSettle, &settle, &QEventLoop::quit);
    settle.exec();

    int ticks = 0;
    const QMetaObject::Connection counting =
        QObject::connect(p.f.pollTimer(), &QTimer::timeout, [&ticks] { ++ticks; });
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    QEventLoop loop;
    QTimer::singleShot(kIdleTime, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = secondsBetween(start, Clock::now());
    const double cpu = processCpuSeconds() - cpuStart;
    QObject::disconnect(counting);
    return {100.0 * cpu / wall, ticks / wall};
}

// What showing one acknowledged chunk costs the user-interface thread, views nearly empty.
double showChunkMicroseconds() {
    constexpr int kChunks = 4000;
    WindowFixture f;
    f.frm->show();
    QCoreApplication::processEvents();
    DataFrameBuffer frame{};
    const std::vector<std::uint8_t> payload = randomBytes(kMaxDataPayload, 6);
    std::copy(payload.begin(), payload.end(), frame.begin() + 2);
    const double cpuStart = threadCpuSeconds();
    for (int i = 0; i < kChunks; ++i)
        f.frm->ShowTraffic(frame, 2, static_cast<int>(frame.size()) - 1, false);
    return 1e6 * (threadCpuSeconds() - cpuStart) / kChunks;
}

// The floor on this machine: a bare 5 ms precise timer with an empty slot, no window.
double bareTimerCorePercent() {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [] {});
    timer.start();
    QEventLoop settle;
    QTimer::singleShot(kIdleSettle, &settle, &QEventLoop::quit);
    settle.exec();
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    QEventLoop loop;
    QTimer::singleShot(kIdleTime, &loop, &QEventLoop::quit);
    loop.exec();
    return 100.0 * (processCpuSeconds() - cpuStart) / secondsBetween(start, Clock::now());
}

} // namespace

int main(int argc, char** argv) {
    useOffscreenPlatform();
    QApplication app(argc, argv);
    const int rounds = roundsFromArguments(argc, argv, kDefaultRounds);
    // "--only throughput" (with the ceiling), "latency", "idle" or "show", for profiling.
    const std::string only = optionValue(argc, argv, "--only");
    const auto runs = [&only](const char* phase) { return only.empty() || only == phase; };
    const std::vector<std::uint8_t> data = randomBytes(kStreamBytes, 5);
    const std::string loadBefore = loadAverage();

    std::vector<double> throughput, perFrame, uiPerExchange, ceilingRate, ceilingCpu, ratios;
    std::vector<double> p50, p99, maxLatency, idle, tickRate, idleFloor, showChunk, tickCount;
    std::vector<std::string> failures;
    for (int round = 0; round < rounds; ++round) {
        if (runs("throughput")) {
            ForwardFixture p;
            if (!p.ready()) {
                failures.push_back("the window did not connect");
                continue;
            }
            // The ceiling is measured just before and just after, so that each round compares
            // like with like on a machine whose speed varies.
            const CeilingResult before = measureCeiling(p.f.device);
            const ThroughputResult t = measureThroughput(p, data);
            const CeilingResult after = measureCeiling(p.f.device);
            for (const CeilingResult* c : {&before, &after}) {
                if (c->failure.empty()) {
                    ceilingRate.push_back(c->exchangesPerSecond);
                    ceilingCpu.push_back(1e6 * c->cpuPerExchange);
                } else {
                    failures.push_back("ceiling: " + c->failure);
                }
            }
            if (t.failure.empty()) {
                throughput.push_back(t.bytesPerSecond / kMegabyte);
                perFrame.push_back(t.payloadPerFrame);
                uiPerExchange.push_back(1e6 * t.uiCpuPerExchange);
                tickCount.push_back(t.ticks);
                const double ceiling = (before.exchangesPerSecond + after.exchangesPerSecond) / 2;
                if (ceiling > 0)
                    ratios.push_back(t.bytesPerSecond / (ceiling * kMaxDataPayload));
            } else {
                failures.push_back("throughput: " + t.failure);
            }
        }
        if (runs("throughput") || only == "show")
            showChunk.push_back(showChunkMicroseconds());
        if (runs("latency")) {
            ForwardFixture p;
            const LatencyResult l = measureLatency(p, static_cast<unsigned>(round + 1));
            if (l.failure.empty()) {
                p50.push_back(l.p50);
                p99.push_back(l.p99);
                maxLatency.push_back(l.max);
            } else {
                failures.push_back("latency: " + l.failure);
            }
        }
        if (runs("idle")) {
            {
                ForwardFixture p;
                const IdleResult i = measureIdle(p);
                idle.push_back(i.corePercent);
                tickRate.push_back(i.ticksPerSecond);
            }
            idleFloor.push_back(bareTimerCorePercent());
        }
    }

    std::vector<double> ceilingMBps;
    for (const double rate : ceilingRate)
        ceilingMBps.push_back(rate * kMaxDataPayload / kMegabyte);

    std::printf("\nForward direction: pty master -> window poll (5 ms timer) -> Data frames -> "
                "fake device on 127.0.0.2;\nmedian of %d rounds (MB = 10^6 bytes); load average "
                "%s before, %s after\n\n",
                rounds, loadBefore.c_str(), loadAverage().c_str());
    std::printf("  %-54s %10s %-7s %s\n", "figure", "median", "", "rounds");
    printRow("throughput, 1 MB written at the master", throughput, "MB/s", "%.3f");
    printRow("ceiling: exchanges/s (before and after each run)", ceilingRate, "/s", "%.0f");
    printRow("ceiling x 255 bytes", ceilingMBps, "MB/s", "%.3f");
    printRow("throughput / ceiling, per round", ratios, "", "%.2f");
    printRow("payload bytes per Data frame", perFrame, "bytes");
    printRow("poll ticks while the stream ran", tickCount, "", "%.0f");
    printRow("user-interface thread CPU per exchange", uiPerExchange, "us");
    printRow("ceiling loop CPU per exchange", ceilingCpu, "us");
    printRow("ShowTraffic of one 255-byte chunk, measured alone", showChunk, "us");
    printRow("latency p50 (8-byte message to its frame)", p50, "ms", "%.2f");
    printRow("latency p99", p99, "ms", "%.2f");
    printRow("latency max", maxLatency, "ms", "%.2f");
    printRow("idle connected: CPU of the whole process", idle, "% core", "%.3f");
    printRow("idle connected: poll ticks", tickRate, "/s", "%.0f");
    printRow("floor: bare 5 ms precise QTimer, no window", idleFloor, "% core", "%.3f");

    std::printf("\n");
    const bool ok = failures.empty();
    const double ratio = median(ratios);
    char measured[96];
    std::snprintf(measured, sizeof measured, "%.0f %% (median of the rounds)", 100 * ratio);
    printTarget("throughput at least 80% of the ceiling x 255", measured,
                ok && !ratios.empty() && ratio >= 0.8);
    std::snprintf(measured, sizeof measured, "%.2f ms", median(p99));
    printTarget("p99 latency under 12 ms", measured, ok && !p99.empty() && median(p99) < 12);
    std::snprintf(measured, sizeof measured, "%.3f %% of one core", median(idle));
    printTarget("idle connected program under 1% of one core", measured,
                ok && !idle.empty() && median(idle) < 1);
    for (const std::string& failure : failures)
        std::printf("  FAILED %s\n", failure.c_str());
    std::printf("\n");
    return 0;
}
