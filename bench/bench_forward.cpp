// The forward direction: bytes written at the far end of a pseudo-terminal pair, polled by the
// window's 5 ms timer in a running event loop and sent as Data frames to keldora-devsim, which
// writes each payload to its own serial line, where they are read. Measures throughput, the
// latency of single small messages and the processor time of an idle connected window; and,
// against the same simulator, the ceiling of the protocol on this machine (a loop that does
// nothing but connect, send a 257-byte frame, read the reply and close) and the latency of the
// same messages sent by such a loop. The same again over a link of 10 ms each way (the
// simulator's --latency): throughput against that link's raw loop, and, with input at twice the
// loop's rate, how late a timer on the window's thread is and how long a Disconnect click takes
// until the Stop frame reaches the device.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchWindow.h"
#include "bench/EndToEnd.h"
#include "bench/Simulator.h"
#include "bench/Streams.h"
#include "bench/TimerLateness.h"
#include "device/CommandFrame.h"
#include "tests/support/PtyPair.h"
#include "views/TrafficFormat.h"

using namespace keldora;
using namespace keldora::bench;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kStreamBytes = 1'000'000;
constexpr std::size_t kMessageBytes = 8;
// How many latency messages, and the pause before each.
struct Pace {
    int messages;
    std::chrono::milliseconds pauseMin, pauseMax;
};
// While the poll ticks: each message falls at a random point of the 5 ms period.
constexpr Pace kBusyPace{300, std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
// After the poll has gone to sleep on an idle port (100 ms without input).
constexpr Pace kIdlePace{25, std::chrono::milliseconds(150), std::chrono::milliseconds(250)};
constexpr std::chrono::seconds kIdleTime{3};
constexpr std::chrono::milliseconds kIdleSettle{300};
constexpr std::chrono::milliseconds kCeilingTime{1000};
constexpr std::chrono::seconds kRunLimit{30};
constexpr std::chrono::seconds kArrivalLimit{2};
constexpr double kMegabyte = 1e6;
constexpr int kDefaultRounds = 3;

// A WiFi-like link: the simulator answers and returns bytes 10 ms later each way, so that one
// exchange costs about 20 ms more than on loopback.
const QStringList kLinkOptions{QStringLiteral("--latency"), QStringLiteral("10")};
constexpr std::size_t kLinkStreamBytes = 32 * 1024;
// Input at this multiple of the device's rate, first for this long before anything is timed.
constexpr double kOutpace = 2.0;
constexpr std::chrono::milliseconds kOutpaceLead{500};
constexpr std::chrono::seconds kLatenessTime{3};

// A connected window on a pty pair, shown, its poll running, talking to its own simulator,
// whose serial line is read by `arrivals`.
struct ForwardFixture {
    std::uint16_t listenerPort = freeLoopbackPort();
    Simulator device;
    PtyPair pty;
    BenchWindow w{pty.slaveName(), device.port(), listenerPort};
    UniqueFd line = openRaw(device.linePath());
    StreamReader arrivals{line.get()};
    // What has been sent to the device's line so far; a reply can come before the bytes are read.
    std::size_t lineBytes = 0;
    bool connected = false;

    // `simulatorOptions`: further options of the simulator ("--latency", "10").
    explicit ForwardFixture(const QStringList& simulatorOptions = {})
        : device(listenerPort, simulatorOptions) {
        w.frm->show();
        connected = line && w.connect();
    }
    bool ready() const { return connected && w.frm->isPolling(); }

    // Disconnects and stops the simulator; true when both went cleanly.
    bool finish() {
        if (w.frm->isWorking())
            w.control<QPushButton>(QStringLiteral("ConBtn"))->click();
        return !w.frm->isWorking() && device.stop();
    }
};

struct ThroughputResult {
    double bytesPerSecond = 0;
    double uiCpuPerFrame = 0; // seconds of the user-interface thread per 255 bytes
    int ticks = 0;            // poll ticks while the stream ran
    std::string failure;
};

ThroughputResult measureThroughput(ForwardFixture& p, const std::vector<std::uint8_t>& data) {
    ThroughputResult result;
    const std::size_t before = p.lineBytes;
    p.lineBytes += data.size();
    Clock::time_point start;
    std::optional<Clock::time_point> end;
    bool written = false;
    int ticks = 0;
    const QMetaObject::Connection counting =
        QObject::connect(p.w.pollTimer(), &QTimer::timeout, [&ticks] { ++ticks; });
    const double uiCpuStart = threadCpuSeconds();
    runWhile([&] {
        start = Clock::now();
        written = p.pty.writeAll(asByteArray(data), kRunLimit);
        end = p.arrivals.waitCount(before + data.size(), start + kRunLimit);
    });
    const double uiCpu = threadCpuSeconds() - uiCpuStart;
    QObject::disconnect(counting);
    result.ticks = ticks;
    if (!written || !end) {
        result.failure = "not every byte reached the device's line within the time limit";
        return result;
    }
    // The sent views are filled in the tick that got the last acknowledgement.
    QEventLoop settle;
    QTimer::singleShot(kIdleSettle, &settle, &QEventLoop::quit);
    settle.exec();
    if (p.arrivals.bytes(before, data.size() + 1) != data)
        result.failure = "the device's line carried different bytes";
    else if (p.w.view(QStringLiteral("SendHMem"))->text() != formatTraffic(data).hex)
        result.failure = "the sent views differ from the bytes written";
    result.bytesPerSecond = static_cast<double>(data.size()) / secondsBetween(start, *end);
    result.uiCpuPerFrame = uiCpu * kMaxDataPayload / static_cast<double>(data.size());
    return result;
}

struct CeilingResult {
    double exchangesPerSecond = 0;
    double cpuPerExchange = 0; // seconds of the looping thread
    std::string failure;
};

// Connect, send a full Data frame, read the reply, close: as fast as the machine allows.
CeilingResult measureCeiling(ForwardFixture& p) {
    CeilingResult result;
    const sockaddr_in endpoint = p.device.endpoint();
    DataFrameBuffer frame{};
    buildDataFrame(frame, randomBytes(kMaxDataPayload, 7));

    std::size_t exchanges = 0;
    const double cpuStart = threadCpuSeconds();
    const auto start = Clock::now();
    auto now = start;
    while (now - start < kCeilingTime) {
        const std::optional<std::uint8_t> reply = rawExchange(endpoint, frame);
        if (!reply) {
            result.failure = "exchange failed: " + systemErrorText(errno);
            return result;
        }
        if (*reply != kAckData) {
            result.failure = "the device did not acknowledge";
            return result;
        }
        ++exchanges;
        p.lineBytes += kMaxDataPayload;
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
    std::vector<double> samples; // ms
    std::string failure;
};

// Single small messages at `pace`, from being written until they are read at the device's
// line. `send` puts one message on its way.
template <typename Send>
LatencyResult measureLatency(ForwardFixture& p, unsigned seed, Pace pace, Send&& send) {
    LatencyResult result;
    std::vector<double>& samples = result.samples;
    std::mt19937 engine(seed);
    std::uniform_int_distribution<long> spacing(std::chrono::microseconds(pace.pauseMin).count(),
                                                std::chrono::microseconds(pace.pauseMax).count());
    runWhile([&] {
        std::size_t& expected = p.lineBytes;
        if (!p.arrivals.waitFor(expected, Clock::now() + kArrivalLimit)) {
            result.failure = "earlier bytes did not arrive";
            return;
        }
        p.arrivals.forgetArrivals();
        for (int i = 0; i < pace.messages; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(spacing(engine)));
            const std::vector<std::uint8_t> message(kMessageBytes,
                                                    static_cast<std::uint8_t>('a' + i % 26));
            expected += kMessageBytes;
            const auto written = Clock::now();
            if (!send(message)) {
                result.failure = "a message could not be sent";
                return;
            }
            const auto arrived = p.arrivals.waitCount(expected, written + kArrivalLimit);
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

LatencyResult windowLatency(ForwardFixture& p, unsigned seed, Pace pace) {
    return measureLatency(p, seed, pace, [&p](const std::vector<std::uint8_t>& message) {
        return p.pty.writeAll(asByteArray(message));
    });
}

// The same messages, each sent by one exchange of its own straight to the simulator.
LatencyResult exchangeLatency(ForwardFixture& p, unsigned seed, Pace pace) {
    const sockaddr_in endpoint = p.device.endpoint();
    return measureLatency(p, seed, pace, [&endpoint](const std::vector<std::uint8_t>& message) {
        DataFrameBuffer frame{};
        const std::size_t size = buildDataFrame(frame, message);
        return rawExchange(endpoint, std::span(frame).first(size)) == kAckData;
    });
}

struct IdleResult {
    double corePercent = 0;
    double ticksPerSecond = 0;
};

// The whole process (window, listener, the reader of the device's line) while connected with
// nothing to carry; the simulator is a process of its own.
IdleResult measureIdle(ForwardFixture& p) {
    QEventLoop settle;
    QTimer::singleShot(kIdleSettle, &settle, &QEventLoop::quit);
    settle.exec();

    int ticks = 0;
    const QMetaObject::Connection counting =
        QObject::connect(p.w.pollTimer(), &QTimer::timeout, [&ticks] { ++ticks; });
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
    BenchWindow w(QStringLiteral("None"), kDevicePort, 0);
    w.frm->show();
    QCoreApplication::processEvents();
    DataFrameBuffer frame{};
    buildDataFrame(frame, randomBytes(kMaxDataPayload, 6));
    const double cpuStart = threadCpuSeconds();
    for (int i = 0; i < kChunks; ++i)
        w.frm->ShowTraffic(frame, 2, static_cast<int>(frame.size()) - 1, false);
    return 1e6 * (threadCpuSeconds() - cpuStart) / kChunks;
}

// Over a link with kLinkLatency one way. While input outpaces the device, each tick holds the
// window's thread for one exchange and the next follows at once: how late the event loop is
// meanwhile, and how long a click on Disconnect, posted from another thread at a random moment
// (as the window system would deliver it), takes until the Stop frame reaches the device.
struct OutpacedResult {
    std::vector<double> lateness; // ms, one per tick of a 10 ms timer
    double disconnectMs = 0;      // until the simulator took the Stop frame
    double servedMs = 0;          // of which until the window's thread served the click
    std::string failure;
};

// The click comes at a random moment of one exchange (`exchange`) after `timed` has passed.
OutpacedResult outpacedDisconnect(double inputBytesPerSecond, std::chrono::milliseconds timed,
                                  std::chrono::microseconds exchange, unsigned seed) {
    OutpacedResult result;
    ForwardFixture p(kLinkOptions);
    if (!p.ready()) {
        result.failure = "the window did not connect: " + p.w.boxes();
        return result;
    }
    const qsizetype logFrom = p.device.logSize();
    TimerLateness lateness;
    std::optional<std::chrono::system_clock::time_point> posted, served;
    bool disconnected = false;
    {
        PacedWriter input(p.pty.masterFd(), inputBytesPerSecond);
        runWhile([&] {
            std::mt19937 engine(seed);
            std::uniform_int_distribution<long> moment(0, exchange.count());
            // The port's input piles up first, so that every tick finds more.
            std::this_thread::sleep_for(kOutpaceLead);
            QMetaObject::invokeMethod(&lateness.timer, [&lateness] { lateness.start(); });
            std::this_thread::sleep_for(timed);
            QMetaObject::invokeMethod(&lateness.timer, [&lateness] { lateness.stop(); });
            std::this_thread::sleep_for(std::chrono::microseconds(moment(engine)));
            posted = std::chrono::system_clock::now();
            QMetaObject::invokeMethod(
                p.w.frm.get(),
                [&p, &disconnected, &served] {
                    served = std::chrono::system_clock::now();
                    p.w.control<QPushButton>(QStringLiteral("ConBtn"))->click();
                    disconnected = !p.w.frm->isWorking();
                },
                Qt::QueuedConnection);
            // The event loop quits once the click has been served: that call is queued behind it.
        });
        input.stop();
    }
    result.lateness = std::move(lateness.milliseconds);
    if (!disconnected) {
        result.failure = "Disconnect did not end forwarding";
        return result;
    }
    const auto stop = p.device.waitForLogLine(QStringLiteral("Stop: forwarding ended"), logFrom,
                                              std::chrono::milliseconds(kStopLimitMs));
    if (!stop) {
        result.failure = "the simulator did not log the Stop frame";
        return result;
    }
    result.disconnectMs = std::chrono::duration<double, std::milli>(stop->at - *posted).count();
    result.servedMs = std::chrono::duration<double, std::milli>(*served - *posted).count();
    if (!p.device.stop())
        result.failure = "the simulator did not stop cleanly";
    return result;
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
    // "--only throughput" (with the ceiling), "latency", "idle", "show" or "link" (the 10 ms
    // link), for profiling.
    const std::string only = optionValue(argc, argv, "--only");
    const auto runs = [&only](const char* phase) { return only.empty() || only == phase; };
    const std::vector<std::uint8_t> data = randomBytes(kStreamBytes, 5);
    const std::string loadBefore = loadAverage();

    std::vector<double> throughput, uiPerFrame, ceilingRate, ceilingCpu, ratios, tickCount;
    std::vector<double> p50, p99, maxLatency, rawP50, rawP99, rawMax, idlePool, rawIdlePool;
    std::vector<double> idle, tickRate, idleFloor, showChunk;
    std::vector<double> linkThroughput, linkCeiling, linkRatios, linkExchange, linkLateness;
    std::vector<double> linkDisconnect, linkServed, linkTicks, linkUi;
    const std::vector<std::uint8_t> linkData = randomBytes(kLinkStreamBytes, 8);
    std::vector<std::string> failures;
    const auto finish = [&failures](ForwardFixture& p) {
        if (!p.finish())
            failures.push_back("the window or the simulator did not stop cleanly");
    };
    for (int round = 0; round < rounds; ++round) {
        try {
            if (runs("throughput")) {
                ForwardFixture p;
                if (!p.ready()) {
                    failures.push_back("the window did not connect: " + p.w.boxes());
                    continue;
                }
                // The ceiling is measured just before and just after, so that each round
                // compares like with like on a machine whose speed varies.
                const CeilingResult before = measureCeiling(p);
                const ThroughputResult t = measureThroughput(p, data);
                const CeilingResult after = measureCeiling(p);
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
                    uiPerFrame.push_back(1e6 * t.uiCpuPerFrame);
                    tickCount.push_back(t.ticks);
                    const double ceiling =
                        (before.exchangesPerSecond + after.exchangesPerSecond) / 2;
                    if (ceiling > 0)
                        ratios.push_back(t.bytesPerSecond / (ceiling * kMaxDataPayload));
                } else {
                    failures.push_back("throughput: " + t.failure);
                }
                finish(p);
            }
            if (runs("throughput") || only == "show")
                showChunk.push_back(showChunkMicroseconds());
            if (runs("latency")) {
                ForwardFixture p;
                const auto seed = static_cast<unsigned>(round + 1);
                for (const bool window : {true, false}) {
                    const LatencyResult l = window ? windowLatency(p, seed, kBusyPace)
                                                   : exchangeLatency(p, seed, kBusyPace);
                    if (!l.failure.empty()) {
                        failures.push_back("latency: " + l.failure);
                        continue;
                    }
                    (window ? p50 : rawP50).push_back(l.p50);
                    (window ? p99 : rawP99).push_back(l.p99);
                    (window ? maxLatency : rawMax).push_back(l.max);
                }
                // A few messages per round after idle pauses, pooled over the rounds.
                for (const bool window : {true, false}) {
                    const LatencyResult l = window ? windowLatency(p, seed, kIdlePace)
                                                   : exchangeLatency(p, seed, kIdlePace);
                    if (!l.failure.empty()) {
                        failures.push_back("latency after idle: " + l.failure);
                        continue;
                    }
                    auto& pool = window ? idlePool : rawIdlePool;
                    pool.insert(pool.end(), l.samples.begin(), l.samples.end());
                }
                finish(p);
            }
            if (runs("idle")) {
                {
                    ForwardFixture p;
                    if (!p.ready())
                        failures.push_back("idle: the window did not connect: " + p.w.boxes());
                    const IdleResult i = measureIdle(p);
                    idle.push_back(i.corePercent);
                    tickRate.push_back(i.ticksPerSecond);
                    finish(p);
                }
                idleFloor.push_back(bareTimerCorePercent());
            }
            if (runs("link")) {
                double exchangesPerSecond = 0;
                {
                    ForwardFixture p(kLinkOptions);
                    if (!p.ready()) {
                        failures.push_back("link: the window did not connect: " + p.w.boxes());
                        continue;
                    }
                    const CeilingResult before = measureCeiling(p);
                    const ThroughputResult t = measureThroughput(p, linkData);
                    const CeilingResult after = measureCeiling(p);
                    for (const CeilingResult* c : {&before, &after}) {
                        if (c->failure.empty()) {
                            linkCeiling.push_back(c->exchangesPerSecond * kMaxDataPayload / 1e3);
                            linkExchange.push_back(1e3 / c->exchangesPerSecond);
                        } else {
                            failures.push_back("link ceiling: " + c->failure);
                        }
                    }
                    exchangesPerSecond = (before.exchangesPerSecond + after.exchangesPerSecond) / 2;
                    if (t.failure.empty()) {
                        linkThroughput.push_back(t.bytesPerSecond / 1e3);
                        linkTicks.push_back(t.ticks);
                        linkUi.push_back(1e6 * t.uiCpuPerFrame);
                        if (exchangesPerSecond > 0)
                            linkRatios.push_back(t.bytesPerSecond /
                                                 (exchangesPerSecond * kMaxDataPayload));
                    } else {
                        failures.push_back("link throughput: " + t.failure);
                    }
                    finish(p);
                }
                if (exchangesPerSecond > 0) {
                    const double input = kOutpace * exchangesPerSecond * kMaxDataPayload;
                    const auto seed = static_cast<unsigned>(round + 1);
                    // One session timed for a while before Disconnect, one just after its start.
                    for (const auto timed :
                         {std::chrono::milliseconds(kLatenessTime), std::chrono::milliseconds(0)}) {
                        const OutpacedResult o = outpacedDisconnect(
                            input, timed,
                            std::chrono::microseconds(static_cast<long>(1e6 / exchangesPerSecond)),
                            seed);
                        if (!o.failure.empty()) {
                            failures.push_back("link, input outpacing: " + o.failure);
                            continue;
                        }
                        linkLateness.insert(linkLateness.end(), o.lateness.begin(),
                                            o.lateness.end());
                        linkDisconnect.push_back(o.disconnectMs);
                        linkServed.push_back(o.servedMs);
                    }
                }
            }
        } catch (const std::exception& error) {
            failures.push_back(error.what());
        }
    }

    std::vector<double> ceilingMBps;
    for (const double rate : ceilingRate)
        ceilingMBps.push_back(rate * kMaxDataPayload / kMegabyte);

    std::printf("\nForward direction: pty master -> window poll (5 ms timer) -> Data frames -> "
                "keldora-devsim on 127.0.0.2\n-> its serial line; median of %d rounds (MB = "
                "10^6 bytes); load average %s before, %s after\n\n",
                rounds, loadBefore.c_str(), loadAverage().c_str());
    std::printf("  %-54s %10s %-7s %s\n", "figure", "median", "", "rounds");
    printRow("throughput, 1 MB written at the master", throughput, "MB/s", "%.3f");
    printRow("ceiling: exchanges/s (before and after each run)", ceilingRate, "/s", "%.0f");
    printRow("ceiling x 255 bytes", ceilingMBps, "MB/s", "%.3f");
    printRow("throughput / ceiling, per round", ratios, "", "%.2f");
    printRow("poll ticks while the stream ran", tickCount, "", "%.0f");
    printRow("user-interface thread CPU per 255 bytes", uiPerFrame, "us");
    printRow("ceiling loop CPU per exchange", ceilingCpu, "us");
    printRow("ShowTraffic of one 255-byte chunk, measured alone", showChunk, "us");
    printRow("latency p50 (8-byte message to the device's line)", p50, "ms", "%.2f");
    printRow("latency p99", p99, "ms", "%.2f");
    printRow("latency max", maxLatency, "ms", "%.2f");
    printRow("same messages, one raw exchange each: p50", rawP50, "ms", "%.2f");
    printRow("same messages, one raw exchange each: p99", rawP99, "ms", "%.2f");
    printRow("same messages, one raw exchange each: max", rawMax, "ms", "%.2f");
    std::printf("  %-54s %10s %-7s %s\n", "after idle pauses of 150-250 ms, pooled", "", "",
                "p50 p99 max (messages)");
    const auto pooled = [](const char* name, const std::vector<double>& pool) {
        std::printf("  %-54s %10s %-7s [%.2f %.2f %.2f (%zu)]\n", name, "", "ms",
                    percentile(pool, 0.5), percentile(pool, 0.99), percentile(pool, 1.0),
                    pool.size());
    };
    pooled("latency after idle", idlePool);
    pooled("same messages, one raw exchange each, after idle", rawIdlePool);
    printRow("idle connected: CPU of the whole process", idle, "% core", "%.3f");
    printRow("idle connected: poll ticks", tickRate, "/s", "%.0f");
    printRow("floor: bare 5 ms precise QTimer, no window", idleFloor, "% core", "%.3f");
    std::printf("\n  over a link of 10 ms each way (keldora-devsim --latency 10)\n");
    printRow("throughput, 32 KiB written at the master", linkThroughput, "kB/s", "%.2f");
    printRow("ceiling x 255 bytes (before and after each run)", linkCeiling, "kB/s", "%.2f");
    printRow("throughput / ceiling, per round", linkRatios, "", "%.3f");
    printRow("one raw exchange (1 / the ceiling's rate)", linkExchange, "ms", "%.2f");
    printRow("poll ticks while the stream ran", linkTicks, "", "%.0f");
    printRow("user-interface thread CPU per 255 bytes", linkUi, "us");
    std::printf("  input at %.0fx the ceiling's rate, the window's 10 ms timer, pooled\n",
                kOutpace);
    std::printf("  %-54s %10s %-7s [%.2f %.2f %.2f %.2f (%zu)]\n", "lateness p50 p90 p99 max", "",
                "ms", percentile(linkLateness, 0.5), percentile(linkLateness, 0.9),
                percentile(linkLateness, 0.99), percentile(linkLateness, 1.0), linkLateness.size());
    printRow("Disconnect posted -> Stop frame at the device", linkDisconnect, "ms", "%.1f");
    printRow("of which posted -> served by the window's thread", linkServed, "ms", "%.1f");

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
    const double exchangeMs = median(linkExchange);
    std::snprintf(measured, sizeof measured, "%.3f (median of the rounds)", median(linkRatios));
    printTarget("10 ms link: throughput at least 0.9 of the ceiling", measured,
                ok && !linkRatios.empty() && median(linkRatios) >= 0.9);
    std::snprintf(measured, sizeof measured, "%.1f ms (one exchange %.1f ms)",
                  percentile(linkLateness, 0.99), exchangeMs);
    printTarget("10 ms link, input 2x: lateness p99 < one exchange + 50 ms", measured,
                ok && !linkLateness.empty() && percentile(linkLateness, 0.99) < exchangeMs + 50);
    std::snprintf(measured, sizeof measured, "slowest %.1f ms (two exchanges %.1f ms)",
                  percentile(linkDisconnect, 1.0), 2 * exchangeMs);
    printTarget("10 ms link, input 2x: Disconnect to Stop < two exchanges", measured,
                ok && !linkDisconnect.empty() && percentile(linkDisconnect, 1.0) < 2 * exchangeMs);
    for (const std::string& failure : failures)
        std::printf("  FAILED %s\n", failure.c_str());
    std::printf("\n");

    if (!throughput.empty()) {
        printResult("forward.throughput", median(throughput), "MB/s");
        printResult("forward.ceiling", median(ceilingMBps), "MB/s");
        printResult("forward.ratio", ratio, "");
    }
    if (!p50.empty() && !rawP50.empty()) {
        printResult("forward.p50", median(p50), "ms");
        printResult("forward.p99", median(p99), "ms");
        printResult("forward.raw_p50", median(rawP50), "ms");
        printResult("forward.raw_p99", median(rawP99), "ms");
    }
    if (!idlePool.empty() && !rawIdlePool.empty()) {
        printResult("forward.idle_p50", percentile(idlePool, 0.5), "ms");
        printResult("forward.idle_p99", percentile(idlePool, 0.99), "ms");
        printResult("forward.raw_idle_p50", percentile(rawIdlePool, 0.5), "ms");
        printResult("forward.raw_idle_p99", percentile(rawIdlePool, 0.99), "ms");
    }
    if (!idle.empty()) {
        printResult("idle.cpu", median(idle), "%core");
        printResult("idle.timer", median(idleFloor), "%core");
    }
    if (!linkThroughput.empty() && !linkRatios.empty()) {
        printResult("link.throughput", median(linkThroughput), "kB/s");
        printResult("link.ceiling", median(linkCeiling), "kB/s");
        printResult("link.ratio", median(linkRatios), "");
    }
    if (!linkLateness.empty() && !linkDisconnect.empty()) {
        printResult("link.exchange", exchangeMs, "ms");
        printResult("link.lateness_p99", percentile(linkLateness, 0.99), "ms");
        printResult("link.disconnect", percentile(linkDisconnect, 1.0), "ms");
        printResult("link.disconnect_ratio", percentile(linkDisconnect, 1.0) / exchangeMs, "");
    }
    for (const std::string& failure : failures)
        std::printf("RESULT-FAILED forward %s\n", failure.c_str());
    return ok ? 0 : 1;
}
