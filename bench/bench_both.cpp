// Both directions at full speed at once through the window. A connected window between a
// pseudo-terminal pair and keldora-devsim on 127.0.0.2 carries a stream written at the pty's
// master to the simulator's serial line (forward: the poll, one Data exchange per 255 bytes)
// and, at the same time, a stream written into the simulator's line back to the master
// (return: the listener, a worker, the port). Each direction's throughput while both run,
// against its own throughput alone in the same window just before and just after; and the
// longest pause of the return direction at the far end of the port meanwhile.
#include <QApplication>
#include <QEventLoop>
#include <QPushButton>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchWindow.h"
#include "bench/EndToEnd.h"
#include "bench/Simulator.h"
#include "bench/Streams.h"
#include "device/CommandFrame.h"
#include "tests/support/PtyPair.h"
#include "views/ByteStore.h"

using namespace keldora;
using namespace keldora::bench;
using namespace keldora::test;

namespace {

constexpr std::size_t kForwardAlone = 1'000'000;
constexpr std::size_t kReturnAlone = 10'000'000;
// Both streams are sized to take this long at the rates each had alone.
constexpr double kBothSeconds = 3;
constexpr std::size_t kMaxBoth = 300'000'000;
constexpr std::chrono::milliseconds kRawTime{1000};
constexpr std::chrono::seconds kRunLimit{60};
constexpr std::chrono::seconds kSettleLimit{10};
constexpr double kMegabyte = 1e6;
constexpr int kDefaultRounds = 3;

// A connected window on a pty pair, shown, talking to its own simulator; the two far ends are
// read all along.
struct BothFixture {
    std::uint16_t listenerPort = freeLoopbackPort();
    Simulator device{listenerPort};
    PtyPair pty;
    BenchWindow w{pty.slaveName(), device.port(), listenerPort};
    UniqueFd line = openRaw(device.linePath());
    StreamReader atDevice{line.get()};
    StreamReader atPort{pty.masterFd()};
    bool connected = false;
    std::size_t forwarded = 0; // bytes written at the master so far
    std::size_t lineBytes = 0; // bytes sent to the device's line so far, by the window or not
    std::size_t returned = 0;  // bytes written into the device's line so far

    BothFixture() {
        w.frm->show();
        connected = line && w.connect() && w.frm->isPolling();
    }
};

// One direction of one run: its bytes, where they start and end.
struct Flow {
    std::vector<std::uint8_t> data;
    int writeTo = -1;
    StreamReader* reader = nullptr;
    std::size_t from = 0; // the reader's count before this run
    std::optional<Clock::time_point> end;
    bool written = false;
};

struct RunResult {
    double forwardMBps = 0;
    double returnMBps = 0;
    double returnPauseMs = 0; // the longest stretch without a byte at the port's far end
    double ticksPerSecond = 0;
    double uiBusy = 0;      // the share of the time the user-interface thread was running
    double viewsLateMs = 0; // how long after the port the views held every byte
    std::string failure;
};

// Runs the event loop until the views hold every byte carried so far, or a time limit has
// passed; false then.
bool settle(BothFixture& f) {
    const ByteStore& sent = f.w.view(QStringLiteral("SendHMem"))->store();
    const ByteStore& received = f.w.view(QStringLiteral("RecHMem"))->store();
    const auto limit = Clock::now() + kSettleLimit;
    const auto held = [&] {
        return sent.end() == static_cast<std::int64_t>(f.forwarded) &&
               received.end() == static_cast<std::int64_t>(f.returned);
    };
    while (!held() && Clock::now() < limit)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return held();
}

// Counts the flows' bytes as carried.
void carried(BothFixture& f, const std::vector<Flow*>& flows) {
    for (const Flow* flow : flows) {
        if (flow->reader == &f.atDevice) {
            f.forwarded += flow->data.size();
            f.lineBytes += flow->data.size();
        } else {
            f.returned += flow->data.size();
        }
    }
}

// Writes each flow's bytes on a thread of its own while the event loop runs; each direction's
// throughput is taken over the time in which every flow of the run was still going.
RunResult run(BothFixture& f, std::vector<Flow*> flows) {
    RunResult result;
    if (!settle(f)) {
        result.failure = "the views did not catch up before the run";
        return result;
    }
    int ticks = 0;
    const QMetaObject::Connection counting =
        QObject::connect(f.w.pollTimer(), &QTimer::timeout, [&ticks] { ++ticks; });
    const double uiCpuStart = threadCpuSeconds();
    Clock::time_point start;
    runWhile([&] {
        start = Clock::now();
        const auto deadline = start + kRunLimit;
        std::vector<std::jthread> writers;
        for (Flow* flow : flows) {
            writers.emplace_back([flow, deadline] {
                flow->written = writeAll(flow->writeTo, flow->data, deadline);
            });
        }
        for (Flow* flow : flows)
            flow->end = flow->reader->waitCount(flow->from + flow->data.size(), deadline);
    });
    const double wall = secondsBetween(start, Clock::now());
    carried(f, flows);
    result.uiBusy = (threadCpuSeconds() - uiCpuStart) / wall;
    QObject::disconnect(counting);
    result.ticksPerSecond = ticks / wall;
    Clock::time_point common = Clock::time_point::max();
    Clock::time_point last = Clock::time_point::min();
    for (Flow* flow : flows) {
        if (!flow->written || !flow->end) {
            result.failure = "not every byte went through within the time limit";
            return result;
        }
        if (flow->reader->bytes(flow->from, flow->data.size() + 1) != flow->data) {
            result.failure = "a far end read other bytes than were written";
            return result;
        }
        common = std::min(common, *flow->end);
        last = std::max(last, *flow->end);
    }
    if (!settle(f)) {
        result.failure = "the views did not catch up after the run";
        return result;
    }
    result.viewsLateMs = std::max(0.0, millisecondsBetween(last, Clock::now()));
    const double seconds = secondsBetween(start, common);
    for (Flow* flow : flows) {
        const double rate =
            static_cast<double>(flow->reader->countAt(common) - flow->from) / kMegabyte / seconds;
        if (flow->reader == &f.atDevice) {
            result.forwardMBps = rate;
        } else {
            result.returnMBps = rate;
            result.returnPauseMs = f.atPort.longestPause(start, common);
        }
    }
    return result;
}

Flow forwardFlow(BothFixture& f, std::size_t bytes, unsigned seed) {
    return {randomBytes(bytes, seed), f.pty.masterFd(), &f.atDevice, f.lineBytes, {}, false};
}

Flow returnFlow(BothFixture& f, std::size_t bytes, unsigned seed) {
    return {randomBytes(bytes, seed), f.line.get(), &f.atPort, f.returned, {}, false};
}

// Empty when the views hold every byte each way, once the window has caught up.
std::string checkViews(BothFixture& f) {
    if (settle(f))
        return {};
    const ByteStore& sent = f.w.view(QStringLiteral("SendHMem"))->store();
    const ByteStore& received = f.w.view(QStringLiteral("RecHMem"))->store();
    return "the views hold " + std::to_string(sent.end()) + " bytes sent and " +
           std::to_string(received.end()) + " received, not " + std::to_string(f.forwarded) +
           " and " + std::to_string(f.returned);
}

// The protocol's own rate: a loop that does nothing but send full Data frames straight to the
// simulator, each in an exchange of its own, for `time`; or, with `returning`, while that flow
// goes through the window. MB/s of payload; `returnMBps`, when given, gets that flow's rate.
double rawForward(BothFixture& f, Flow* returning, std::chrono::milliseconds time,
                  double* returnMBps = nullptr) {
    if (!settle(f))
        return 0;
    DataFrameBuffer frame{};
    buildDataFrame(frame, randomBytes(kMaxDataPayload, 9));
    std::size_t exchanges = 0;
    Clock::time_point start, end;
    runWhile([&] {
        const auto deadline = Clock::now() + kRunLimit;
        std::optional<std::jthread> writer;
        if (returning)
            writer.emplace([returning, deadline] {
                returning->written = writeAll(returning->writeTo, returning->data, deadline);
            });
        start = Clock::now();
        for (;;) {
            if (returning ? returning->reader->count() >= returning->from + returning->data.size()
                          : Clock::now() - start >= time)
                break;
            if (rawExchange(f.device.endpoint(), frame) != kAckData) {
                exchanges = 0;
                break;
            }
            ++exchanges;
        }
        end = Clock::now();
        if (returning)
            returning->end =
                returning->reader->waitCount(returning->from + returning->data.size(), deadline);
    });
    f.lineBytes += exchanges * kMaxDataPayload;
    if (returning)
        carried(f, {returning});
    if (returning && returnMBps)
        *returnMBps =
            static_cast<double>(returning->data.size()) / kMegabyte / secondsBetween(start, end);
    return static_cast<double>(exchanges * kMaxDataPayload) / kMegabyte /
           secondsBetween(start, end);
}

struct Round {
    double forwardAlone = 0, returnAlone = 0; // MB/s, the mean of before and after
    double returnAlonePauseMs = 0;            // the longer of before and after
    double rawAlone = 0, rawWithReturn = 0;   // MB/s of the raw exchange loop
    double returnWithRaw = 0;                 // MB/s of the return flow during that loop
    double forwardAloneTicks = 0;             // poll ticks a second, forward alone (after)
    RunResult both;
    std::string failure;
};

Round measureRound(unsigned seed) {
    Round round;
    BothFixture f;
    if (!f.connected) {
        round.failure = "the window did not connect: " + f.w.boxes();
        return round;
    }
    // Alone, each direction before and after both at once, so that the run compares like
    // with like on a machine whose speed varies.
    const auto alone = [&](unsigned s, double& forward, double& back, double& pause) {
        Flow fw = forwardFlow(f, kForwardAlone, s);
        const RunResult a = run(f, {&fw});
        Flow rt = returnFlow(f, kReturnAlone, s + 1);
        const RunResult b = run(f, {&rt});
        if (!a.failure.empty() || !b.failure.empty()) {
            round.failure = "alone: " + a.failure + b.failure;
            return false;
        }
        forward = a.forwardMBps;
        round.forwardAloneTicks = a.ticksPerSecond;
        back = b.returnMBps;
        pause = b.returnPauseMs;
        return true;
    };
    double forwardBefore = 0, returnBefore = 0, pauseBefore = 0;
    if (!alone(seed, forwardBefore, returnBefore, pauseBefore))
        return round;
    const auto sized = [](double mbps) {
        return std::min(kMaxBoth, static_cast<std::size_t>(mbps * kMegabyte * kBothSeconds));
    };
    Flow fw = forwardFlow(f, sized(forwardBefore), seed + 2);
    Flow rt = returnFlow(f, sized(returnBefore), seed + 3);
    round.both = run(f, {&fw, &rt});
    if (!round.both.failure.empty()) {
        round.failure = "both at once: " + round.both.failure;
        return round;
    }
    double forwardAfter = 0, returnAfter = 0, pauseAfter = 0;
    if (!alone(seed + 4, forwardAfter, returnAfter, pauseAfter))
        return round;
    // The device's side: the protocol's own forward rate, alone and under the same flood.
    round.rawAlone = rawForward(f, nullptr, kRawTime);
    Flow back = returnFlow(f, sized(returnBefore), seed + 5);
    round.rawWithReturn = rawForward(f, &back, {}, &round.returnWithRaw);
    if (round.rawAlone <= 0 || round.rawWithReturn <= 0 || !back.end) {
        round.failure = "the raw exchange loop failed";
        return round;
    }
    round.forwardAlone = (forwardBefore + forwardAfter) / 2;
    round.returnAlone = (returnBefore + returnAfter) / 2;
    round.returnAlonePauseMs = std::max(pauseBefore, pauseAfter);
    round.failure = checkViews(f);
    f.w.control<QPushButton>(QStringLiteral("ConBtn"))->click();
    if (round.failure.empty() && (f.w.frm->isWorking() || !f.device.stop()))
        round.failure = "the window or the simulator did not stop cleanly";
    return round;
}

} // namespace

int main(int argc, char** argv) {
    useOffscreenPlatform();
    QApplication app(argc, argv);
    const int rounds = roundsFromArguments(argc, argv, kDefaultRounds);
    const std::string loadBefore = loadAverage();

    std::vector<double> forwardAlone, returnAlone, forwardBoth, returnBoth;
    std::vector<double> forwardRatio, returnRatio, pauseBoth, pauseAlone;
    std::vector<double> rawAlone, rawWithReturn, rawRatio, ticksAlone, ticksBoth, uiBoth, late;
    std::vector<double> returnWithRaw, returnWithRawRatio;
    std::vector<std::string> failures;
    for (int i = 0; i < rounds; ++i) {
        try {
            const Round r = measureRound(static_cast<unsigned>(10 * i + 1));
            if (!r.failure.empty()) {
                failures.push_back(r.failure);
                continue;
            }
            forwardAlone.push_back(r.forwardAlone);
            returnAlone.push_back(r.returnAlone);
            forwardBoth.push_back(r.both.forwardMBps);
            returnBoth.push_back(r.both.returnMBps);
            forwardRatio.push_back(r.both.forwardMBps / r.forwardAlone);
            returnRatio.push_back(r.both.returnMBps / r.returnAlone);
            pauseBoth.push_back(r.both.returnPauseMs);
            pauseAlone.push_back(r.returnAlonePauseMs);
            rawAlone.push_back(r.rawAlone);
            rawWithReturn.push_back(r.rawWithReturn);
            rawRatio.push_back(r.rawWithReturn / r.rawAlone);
            returnWithRaw.push_back(r.returnWithRaw);
            returnWithRawRatio.push_back(r.returnWithRaw / r.returnAlone);
            ticksAlone.push_back(r.forwardAloneTicks);
            ticksBoth.push_back(r.both.ticksPerSecond);
            uiBoth.push_back(100 * r.both.uiBusy);
            late.push_back(r.both.viewsLateMs);
        } catch (const std::exception& error) {
            failures.push_back(error.what());
        }
    }

    std::printf("\nBoth directions at once through the window: pty master -> poll -> Data frames "
                "-> keldora-devsim on 127.0.0.2\n-> its serial line, and its serial line -> "
                "return connection -> worker -> the port -> pty master;\nmedian of %d rounds "
                "(MB = 10^6 bytes); load average %s before, %s after\n\n",
                rounds, loadBefore.c_str(), loadAverage().c_str());
    std::printf("  %-54s %10s %-7s %s\n", "figure", "median", "", "rounds");
    printRow("forward alone (1 MB, before and after)", forwardAlone, "MB/s", "%.3f");
    printRow("forward while the return direction runs", forwardBoth, "MB/s", "%.3f");
    printRow("forward: both at once / alone, per round", forwardRatio, "", "%.2f");
    printRow("return alone (10 MB, before and after)", returnAlone, "MB/s", "%.2f");
    printRow("return while the forward direction runs", returnBoth, "MB/s", "%.2f");
    printRow("return: both at once / alone, per round", returnRatio, "", "%.2f");
    printRow("longest pause at the port's far end, both at once", pauseBoth, "ms", "%.1f");
    printRow("longest pause at the port's far end, return alone", pauseAlone, "ms", "%.1f");
    printRow("poll ticks a second, forward alone", ticksAlone, "/s", "%.0f");
    printRow("poll ticks a second, both at once", ticksBoth, "/s", "%.0f");
    printRow("user-interface thread busy, both at once", uiBoth, "% time", "%.0f");
    printRow("received views hold the last byte, after the port", late, "ms", "%.0f");
    printRow("raw exchange loop x 255 B, alone (1 s)", rawAlone, "MB/s", "%.3f");
    printRow("raw exchange loop x 255 B, during a return flood", rawWithReturn, "MB/s", "%.3f");
    printRow("raw: during the flood / alone, per round", rawRatio, "", "%.2f");
    printRow("return while the raw exchange loop runs", returnWithRaw, "MB/s", "%.2f");
    printRow("return: with the raw loop / alone, per round", returnWithRawRatio, "", "%.2f");

    std::printf("\n");
    const bool ok = failures.empty() && !forwardRatio.empty();
    char measured[96];
    std::snprintf(measured, sizeof measured, "ratio %.2f", median(forwardRatio));
    printTarget("forward at least 0.8 of its rate alone", measured,
                ok && median(forwardRatio) >= 0.8);
    std::snprintf(measured, sizeof measured, "ratio %.2f", median(returnRatio));
    printTarget("return at least 0.8 of its rate alone", measured,
                ok && median(returnRatio) >= 0.8);
    const double longest = ok ? *std::max_element(pauseBoth.begin(), pauseBoth.end()) : 0;
    std::snprintf(measured, sizeof measured, "%.1f ms, the longest of the rounds", longest);
    printTarget("longest return pause under 250 ms", measured, ok && longest < 250);
    for (const std::string& failure : failures)
        std::printf("  FAILED %s\n", failure.c_str());
    std::printf("\n");

    if (ok) {
        printResult("both.forward", median(forwardBoth), "MB/s");
        printResult("both.forward_alone", median(forwardAlone), "MB/s");
        printResult("both.forward_ratio", median(forwardRatio), "");
        printResult("both.return", median(returnBoth), "MB/s");
        printResult("both.return_alone", median(returnAlone), "MB/s");
        printResult("both.return_ratio", median(returnRatio), "");
        // The device's own share of its forward rate under the same flood, for comparison.
        printResult("both.raw", median(rawWithReturn), "MB/s");
        printResult("both.raw_alone", median(rawAlone), "MB/s");
        printResult("both.raw_ratio", median(rawRatio), "");
        printResult("both.return_raw", median(returnWithRaw), "MB/s");
        printResult("both.return_raw_ratio", median(returnWithRawRatio), "");
        printResult("both.pause", longest, "ms");
        printResult("both.pause_alone", *std::max_element(pauseAlone.begin(), pauseAlone.end()),
                    "ms");
    }
    for (const std::string& failure : failures)
        std::printf("RESULT-FAILED both %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}
