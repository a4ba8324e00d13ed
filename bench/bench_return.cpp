// Throughput of the return direction: 10 MB written at the far end of keldora-devsim's serial
// line, which the simulator sends back over one connection through the window (listener,
// worker, serial port, the received views' store, the views) to the far end of a
// pseudo-terminal pair. In the same run socat relays the same stream from the same simulator (TCP
// to a pty pair end), with its own buffer and with a 250-byte one.
//
// Responsiveness: during a longer flood (100 MB) through the window, how late a 10 ms timer on
// the user-interface thread fires, against the same timer in the same process with nothing
// to do.
#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench/BenchWindow.h"
#include "bench/EndToEnd.h"
#include "bench/Simulator.h"
#include "bench/Streams.h"
#include "bench/TimerLateness.h"
#include "device/CommandFrame.h"
#include "device/ReturnChannel.h"
#include "tests/support/PtyPair.h"
#include "views/ByteStore.h"
#include "views/TrafficFormat.h"

using namespace keldora;
using namespace keldora::bench;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kStreamBytes = 10'000'000;
constexpr std::size_t kFloodBytes = 100'000'000;
constexpr std::size_t kCheckBlock = 1024 * 1024;
// Streams up to this size are also checked as the hex and decimal texts.
constexpr std::size_t kTextCheckLimit = 10'000'000;
constexpr std::chrono::seconds kIdleTimerRun{2};
constexpr double kMegabyte = 1e6;
constexpr int kDefaultRounds = 3;
constexpr std::chrono::seconds kRunLimit{30};
constexpr std::chrono::seconds kSettleLimit{5};
constexpr std::chrono::milliseconds kSurplusWait{20};
constexpr std::chrono::milliseconds kCheckInterval{1};
constexpr int kSocatLimitMs = 5000;

struct RunResult {
    double toPortSeconds = 0;   // first byte written until the last byte read at the far end
    double wholeSeconds = 0;    // until the received views hold every byte as well
    double uiCpuSeconds = 0;    // processor time of the user-interface thread meanwhile
    double relayCpuSeconds = 0; // of the relay: the window's other threads, or socat
    std::string failure;        // empty when every byte arrived exactly

    std::size_t bytes = 0;
    double portMBps() const { return bytes / kMegabyte / toPortSeconds; }
    double wholeMBps() const { return bytes / kMegabyte / wholeSeconds; }
};

// Empty when the far end read exactly `data`, once the relay has finished.
std::string checkReceived(StreamReader& reader, const std::vector<std::uint8_t>& data) {
    if (reader.waitCount(data.size() + 1, Clock::now() + kSurplusWait))
        return std::to_string(reader.count() - data.size()) + " bytes too many at the far end";
    if (reader.count() != data.size())
        return "only " + std::to_string(reader.count()) + " bytes reached the far end";
    if (reader.bytes(0, data.size()) != data)
        return "the far end read different bytes";
    return {};
}

// Empty when the received views hold exactly `data`.
std::string checkViews(const BenchWindow& w, const std::vector<std::uint8_t>& data) {
    const ByteStore& store = w.view(QStringLiteral("RecHMem"))->store();
    if (store.begin() != 0 || store.end() != static_cast<std::int64_t>(data.size()))
        return "the received views hold " + std::to_string(store.end() - store.begin()) + " bytes";
    std::vector<std::uint8_t> held(kCheckBlock);
    for (std::size_t at = 0; at < data.size(); at += kCheckBlock) {
        const std::size_t count = std::min(kCheckBlock, data.size() - at);
        if (!store.read(static_cast<std::int64_t>(at), std::span(held).first(count)) ||
            !std::equal(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count),
                        data.begin() + static_cast<std::ptrdiff_t>(at)))
            return "the received views hold other bytes than the stream";
    }
    if (data.size() <= kTextCheckLimit) {
        const TrafficPieces expected = formatTraffic(data);
        if (w.view(QStringLiteral("RecHMem"))->text() != expected.hex ||
            w.view(QStringLiteral("RecDMem"))->text() != expected.dec)
            return "the received views show other text than the stream's";
    }
    return {};
}

// The stream through the real window, with the user-interface thread running its event loop;
// with `lateness`, a 10 ms timer runs on that thread meanwhile.
RunResult runKeldora(const std::vector<std::uint8_t>& data, TimerLateness* lateness = nullptr) {
    RunResult result;
    result.bytes = data.size();
    const std::uint16_t listenerPort = freeLoopbackPort();
    Simulator device(listenerPort);
    {
        PtyPair pty;
        BenchWindow w(pty.slaveName(), device.port(), listenerPort);
        w.frm->show();
        const UniqueFd line = openRaw(device.linePath());
        if (!line || !w.connect() || !w.frm->session().state().portOpen) {
            result.failure = "the window did not connect: " + w.boxes();
            return result;
        }
        const BridgeSession& session = w.frm->session();
        const ByteStore& shown = w.view(QStringLiteral("RecHMem"))->store();
        StreamReader reader(pty.masterFd(), data.size());

        double processCpu = 0;
        const auto start = Clock::now();
        const auto deadline =
            start +
            kRunLimit * static_cast<int>(std::max<std::size_t>(1, data.size() / kStreamBytes));
        const double uiCpuStart = threadCpuSeconds();
        const double processCpuStart = processCpuSeconds();
        StreamWriter writer(line.get(), data, deadline);

        std::optional<Clock::time_point> wholeDone;
        QEventLoop loop;
        QTimer check;
        check.setInterval(kCheckInterval);
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (Clock::now() > deadline) {
                loop.quit();
                return;
            }
            // The workers put each chunk into the received views' store after its port write;
            // this thread lays them out a slice at a time, and the store's end is the end of
            // what the views have laid out.
            if (!writer.done() || reader.count() < data.size() ||
                shown.end() < static_cast<std::int64_t>(data.size()))
                return;
            wholeDone = Clock::now();
            result.uiCpuSeconds = threadCpuSeconds() - uiCpuStart;
            processCpu = processCpuSeconds() - processCpuStart;
            loop.quit();
        });
        check.start();
        if (lateness)
            lateness->start();
        loop.exec();
        if (lateness)
            lateness->stop();
        check.stop();
        writer.join();

        // The simulator closes its connection once the line has been quiet for a while.
        const auto settleLimit = Clock::now() + kSettleLimit;
        while (session.state().returnConnections != 0 && Clock::now() < settleLimit)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);

        if (!writer.ok())
            result.failure = "the stream could not be written to the device's line";
        else if (!wholeDone)
            result.failure = "not done within the time limit";
        else
            result.failure = checkReceived(reader, data);
        if (!result.failure.empty())
            return result;
        result.toPortSeconds = secondsBetween(start, *reader.waitCount(data.size(), deadline));
        result.wholeSeconds = secondsBetween(start, *wholeDone);
        result.relayCpuSeconds =
            processCpu - result.uiCpuSeconds - writer.cpuSeconds() - reader.cpuSeconds();

        result.failure = checkViews(w, data);
        w.control<QPushButton>(QStringLiteral("ConBtn"))->click();
    }
    if (result.failure.empty() && !device.stop())
        result.failure = "the simulator did not stop cleanly";
    return result;
}

double childrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The same stream from the same simulator, relayed by socat from a TCP listener to the slave
// of a pty pair.
RunResult runSocat(const std::vector<std::uint8_t>& data, std::optional<int> buffer) {
    RunResult result;
    result.bytes = data.size();
    const std::uint16_t port = freeLoopbackPort();
    Simulator device(port);
    PtyPair pty;
    QStringList arguments{QStringLiteral("-u")};
    if (buffer)
        arguments << QStringLiteral("-b") << QString::number(*buffer);
    arguments
        << QStringLiteral("TCP-LISTEN:%1,bind=%2,reuseaddr").arg(port).arg(QLatin1String(kLoopback))
        << QStringLiteral("OPEN:%1,rawer").arg(pty.slaveName());
    QProcess socat;
    endWithParent(socat);
    socat.start(QStringLiteral("socat"), arguments);
    const bool started = socat.waitForStarted(kSocatLimitMs);
    const auto startLimit = Clock::now() + std::chrono::milliseconds(kSocatLimitMs);
    while (started && socat.state() == QProcess::Running && !loopbackListening(port) &&
           Clock::now() < startLimit)
        std::this_thread::sleep_for(2ms);
    if (!loopbackListening(port)) {
        result.failure = "socat did not listen";
        return result;
    }
    // Forwarding starts as the window starts it; the return connection then goes to socat.
    if (rawExchange(device.endpoint(), startFrame()) != kAckStart) {
        result.failure = "the simulator did not start";
        return result;
    }
    const UniqueFd line = openRaw(device.linePath());
    StreamReader reader(pty.masterFd(), data.size());
    const double childrenCpu = childrenCpuSeconds();
    const auto start = Clock::now();
    const auto deadline = start + kRunLimit;
    StreamWriter writer(line.get(), data, deadline);
    const std::optional<Clock::time_point> end = reader.waitCount(data.size(), deadline);
    writer.join();
    // socat ends once the simulator closes the connection.
    const bool exited = socat.waitForFinished(kSocatLimitMs) &&
                        socat.exitStatus() == QProcess::NormalExit && socat.exitCode() == 0;
    result.relayCpuSeconds = childrenCpuSeconds() - childrenCpu;

    if (!writer.ok())
        result.failure = "the stream could not be written to the device's line";
    else if (!end)
        result.failure = "not done within the time limit";
    else
        result.failure = checkReceived(reader, data);
    if (result.failure.empty() && !exited)
        result.failure = "socat did not end cleanly";
    if (result.failure.empty() && !device.stop())
        result.failure = "the simulator did not stop cleanly";
    if (end) {
        result.toPortSeconds = secondsBetween(start, *end);
        result.wholeSeconds = result.toPortSeconds;
    }
    return result;
}

// The user-interface thread's own cost: the stream shown in runs as a backlog delivers them,
// with nothing else running.
double showTrafficNsPerByte(const std::vector<std::uint8_t>& data) {
    constexpr std::size_t kBacklogRun = 64 * 1024;
    BenchWindow w(QStringLiteral("None"), kDevicePort, 0);
    w.frm->show();
    QCoreApplication::processEvents();
    const double cpuStart = threadCpuSeconds();
    for (std::size_t at = 0; at < data.size(); at += kBacklogRun) {
        const std::size_t size = std::min(kBacklogRun, data.size() - at);
        w.frm->ShowTraffic(std::span(data).subspan(at, size), 0, static_cast<int>(size) - 1, true);
    }
    QCoreApplication::processEvents();
    return 1e9 * (threadCpuSeconds() - cpuStart) / static_cast<double>(data.size());
}

} // namespace

int main(int argc, char** argv) {
    useOffscreenPlatform();
    QApplication app(argc, argv);
    const int rounds = roundsFromArguments(argc, argv, kDefaultRounds);
    // "--only keldora", "--only socat", "--only views" (ShowTraffic alone) or "--only flood"
    // (the timer during a long flood) for profiling.
    const std::string only = optionValue(argc, argv, "--only");
    const std::vector<std::uint8_t> data = randomBytes(kStreamBytes, 4);
    const std::string loadBefore = loadAverage();

    struct Series {
        std::vector<double> port, whole, relayNs, uiNs, uiBusy;
    };
    Series keldora, socatOwn, socat250;
    std::vector<double> showAlone;
    std::vector<std::string> failures;
    const auto note = [&](const char* what, const RunResult& r, Series& series) {
        if (!r.failure.empty()) {
            failures.push_back(std::string(what) + ": " + r.failure);
            return;
        }
        series.port.push_back(r.portMBps());
        series.whole.push_back(r.wholeMBps());
        series.relayNs.push_back(1e9 * r.relayCpuSeconds / kStreamBytes);
        series.uiNs.push_back(1e9 * r.uiCpuSeconds / kStreamBytes);
        series.uiBusy.push_back(100.0 * r.uiCpuSeconds / r.wholeSeconds);
    };
    TimerLateness busy;
    TimerLateness idle;
    RunResult flood;
    if (only.empty() || only == "flood") {
        try {
            const std::vector<std::uint8_t> floodData = randomBytes(kFloodBytes, 5);
            flood = runKeldora(floodData, &busy);
            if (!flood.failure.empty())
                failures.push_back("flood: " + flood.failure);
            BenchWindow w(QStringLiteral("None"), kDevicePort, 0);
            w.frm->show();
            QEventLoop loop;
            QTimer::singleShot(kIdleTimerRun, &loop, &QEventLoop::quit);
            idle.start();
            loop.exec();
            idle.stop();
        } catch (const std::exception& error) {
            failures.push_back(error.what());
        }
    }
    for (int round = 0; round < rounds; ++round) {
        try {
            if (only.empty() || only == "keldora")
                note("Keldora", runKeldora(data), keldora);
            if (only.empty() || only == "keldora" || only == "views")
                showAlone.push_back(showTrafficNsPerByte(data));
            if (only.empty() || only == "socat") {
                note("socat", runSocat(data, std::nullopt), socatOwn);
                note("socat -b 250", runSocat(data, 250), socat250);
            }
        } catch (const std::exception& error) {
            failures.push_back(error.what());
        }
    }

    std::printf("\nReturn direction: %.0f MB written into keldora-devsim's serial line, sent back "
                "over one TCP connection\nfrom 127.0.0.2 into a pty pair, read byte-exact at the "
                "master; median of %d rounds (MB = 10^6 bytes);\nload average %s before, %s "
                "after\n\n",
                kStreamBytes / kMegabyte, rounds, loadBefore.c_str(), loadAverage().c_str());
    std::printf("  %-54s %10s %-7s %s\n", "throughput", "median", "", "rounds");
    printRow("Keldora window: whole path (port and views)", keldora.whole, "MB/s");
    printRow("Keldora window: at the far end of the pty", keldora.port, "MB/s");
    printRow("socat -u, own buffer (8192 bytes)", socatOwn.port, "MB/s");
    printRow("socat -u -b 250", socat250.port, "MB/s");
    std::printf("\n  processor time per byte\n");
    printRow("Keldora relay (worker, listener; no UI thread)", keldora.relayNs, "ns");
    printRow("Keldora user-interface thread (views)", keldora.uiNs, "ns");
    printRow("Keldora user-interface thread busy", keldora.uiBusy, "% time");
    printRow("ShowTraffic alone, 64 KB runs, nothing else running", showAlone, "ns");
    printRow("socat, own buffer", socatOwn.relayNs, "ns");
    printRow("socat -b 250", socat250.relayNs, "ns");

    // Each round's ratio compares runs made a moment apart, on a machine whose speed varies.
    const auto roundRatios = [](const std::vector<double>& keldoraRuns,
                                const std::vector<double>& socatRuns) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < std::min(keldoraRuns.size(), socatRuns.size()); ++i)
            ratios.push_back(keldoraRuns[i] / socatRuns[i]);
        return ratios;
    };
    std::printf("\n  a 10 ms timer on the user-interface thread, lateness per tick\n");
    printRow("during a 100 MB flood through the window, p50", {percentile(busy.milliseconds, 0.5)},
             "ms", "%.2f");
    printRow("during a 100 MB flood through the window, p99", {percentile(busy.milliseconds, 0.99)},
             "ms", "%.2f");
    printRow("during a 100 MB flood through the window, max", {percentile(busy.milliseconds, 1)},
             "ms", "%.2f");
    printRow("idle, the same process, p99", {percentile(idle.milliseconds, 0.99)}, "ms", "%.2f");
    if (flood.failure.empty() && flood.wholeSeconds > 0)
        printRow("the flood's whole path / its time at the port",
                 {flood.toPortSeconds / flood.wholeSeconds}, "", "%.2f");

    std::printf("\n  ratios per round\n");
    const std::vector<double> wholeTo250 = roundRatios(keldora.whole, socat250.port);
    const std::vector<double> wholeToOwn = roundRatios(keldora.whole, socatOwn.port);
    const std::vector<double> portTo250 = roundRatios(keldora.port, socat250.port);
    const std::vector<double> portToOwn = roundRatios(keldora.port, socatOwn.port);
    const std::vector<double> wholeToPort = roundRatios(keldora.whole, keldora.port);
    printRow("whole path / socat -b 250", wholeTo250, "", "%.2f");
    printRow("whole path / socat (own buffer)", wholeToOwn, "", "%.2f");
    printRow("far end only / socat -b 250", portTo250, "", "%.2f");
    printRow("far end only / socat (own buffer)", portToOwn, "", "%.2f");
    printRow("whole path / far end only, same run", wholeToPort, "", "%.2f");
    std::printf("\n");

    const bool ok = failures.empty() && !wholeTo250.empty() && !wholeToOwn.empty();
    const auto target = [ok](const char* name, const std::vector<double>& ratios, double least) {
        char measured[64];
        std::snprintf(measured, sizeof measured, "ratio %.2f (needs %.2f)", median(ratios), least);
        printTarget(name, measured, ok && median(ratios) >= least);
    };
    target("whole path at least socat -b 250", wholeTo250, 1.0);
    target("far end only: at least socat -b 250", portTo250, 1.0);
    // The far end and the whole path against socat's own 8 KB buffer are kept for
    // information: the device's 250-byte chunks allow no such buffer.
    target("whole path at least 0.9 of the far end's", wholeToPort, 0.9);
    for (const std::string& failure : failures)
        std::printf("  FAILED %s\n", failure.c_str());
    std::printf("\n");

    if (!keldora.port.empty() && !socatOwn.port.empty() && !socat250.port.empty()) {
        printResult("return.port", median(keldora.port), "MB/s");
        printResult("return.whole", median(keldora.whole), "MB/s");
        printResult("return.socat", median(socatOwn.port), "MB/s");
        printResult("return.socat250", median(socat250.port), "MB/s");
        printResult("return.port_socat", median(portToOwn), "");
        printResult("return.port_socat250", median(portTo250), "");
        printResult("return.whole_socat", median(wholeToOwn), "");
        printResult("return.whole_socat250", median(wholeTo250), "");
        printResult("return.whole_port", median(wholeToPort), "");
    }
    if (!busy.milliseconds.empty() && !idle.milliseconds.empty() && flood.failure.empty()) {
        printResult("flood.timer_p99", percentile(busy.milliseconds, 0.99), "ms");
        printResult("flood.idle_p99", percentile(idle.milliseconds, 0.99), "ms");
    }
    for (const std::string& failure : failures)
        std::printf("RESULT-FAILED return %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}
