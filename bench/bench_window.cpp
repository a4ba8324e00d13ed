// The window as a process of its own, as the user starts it.
//
// Start-up: the time from starting the process until the window's first frame is painted,
// against bench_bare_window, a Qt Widgets program that shows an empty QWidget, timed the same
// way: this program notes CLOCK_MONOTONIC just before it starts the child, and the child prints
// the same clock once its first paint has ended. Both run on the platform that
// QT_QPA_PLATFORM names (offscreen unless set). The window child keeps the real port list and
// listener address; only its settings live in a folder of its own and its message boxes never
// block.
//
// Peak memory: a connected window carries 20 MB to the device and 200 MB back between a pty
// pair and keldora-devsim, both at once; its peak resident memory (VmHWM) after that, against
// the same process's peak right after its window was shown. The window's views must then hold
// every byte.
#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/MainU.h"
#include "bench/BenchWindow.h"
#include "bench/EndToEnd.h"
#include "bench/FirstPaint.h"
#include "bench/Simulator.h"
#include "bench/Streams.h"
#include "device/ReturnChannel.h"
#include "tests/support/PtyPair.h"
#include "tests/support/RecordingPrompts.h"
#include "views/ByteStore.h"

using namespace keldora;
using namespace keldora::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kDefaultRounds = 10;
constexpr std::size_t kSentBytes = 20'000'000;
constexpr std::size_t kReceivedBytes = 200'000'000;
constexpr unsigned kSentSeed = 21;
constexpr unsigned kReceivedSeed = 22;
constexpr std::size_t kCheckBlock = 1024 * 1024;
constexpr std::chrono::seconds kChildLimit{30};
constexpr std::chrono::seconds kTrafficLimit{180};
constexpr std::chrono::seconds kSettleLimit{5};
// Laying out a flood that came while the port kept the poll busy takes a while.
constexpr std::chrono::seconds kLayoutLimit{60};
constexpr std::chrono::milliseconds kSettle{300};
constexpr double kMegabyte = 1e6;
constexpr double kKilobytesPerMegabyte = 1000.0 / 1024.0 * 1000.0; // kB of /proc are KiB

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// True when `store` holds exactly the `size` bytes of randomBytes(size, seed), which it
// compares a block at a time rather than making them all at once.
bool holdsStream(const ByteStore& store, std::size_t size, unsigned seed) {
    if (store.begin() != 0 || store.end() != static_cast<std::int64_t>(size))
        return false;
    std::mt19937 engine(seed);
    std::vector<std::uint8_t> expected(kCheckBlock);
    std::vector<std::uint8_t> held(kCheckBlock);
    for (std::size_t at = 0; at < size; at += kCheckBlock) {
        const std::size_t count = std::min(kCheckBlock, size - at);
        for (std::size_t i = 0; i < count; ++i)
            expected[i] = static_cast<std::uint8_t>(engine() & 0xFF);
        if (!store.read(static_cast<std::int64_t>(at), std::span(held).first(count)) ||
            !std::equal(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count),
                        expected.begin()))
            return false;
    }
    return true;
}

// --- children -------------------------------------------------------------------------------

// The window as the program shows it at start.
int startupChild(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir settingsDir;
    const auto prompts = std::make_shared<test::RecordingPrompts>();
    MainSeams seams;
    seams.prompts = prompts;
    seams.settingsFile = settingsDir.filePath(QStringLiteral("Keldora.conf"));
    TMainFrm frm(seams);
    const FirstPaint shown(&frm, [&prompts] {
        const auto now = monotonicNanoseconds();
        // A message box at start would have cost the user a click: not a start-up to time.
        if (!prompts->boxes.isEmpty()) {
            say("FAILED a message box came up: " + prompts->texts().join(u'|').toStdString());
            QCoreApplication::exit(1);
            return;
        }
        say("SHOWN " + std::to_string(now) + " " + std::to_string(peakMemoryKb()));
        QCoreApplication::exit(0);
    });
    frm.show();
    return QApplication::exec();
}

// A connected window that carries what the parent sends until it reads "done" on its standard
// input; then reports its peak memory and checks that its views hold every byte.
int trafficChild(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString port = QString::fromStdString(optionValue(argc, argv, "--port"));
    const auto devicePort =
        static_cast<std::uint16_t>(std::stoi(optionValue(argc, argv, "--device-port")));
    const auto listenerPort =
        static_cast<std::uint16_t>(std::stoi(optionValue(argc, argv, "--listener-port")));

    BenchWindow w(port, devicePort, listenerPort);
    bool painted = false;
    const FirstPaint shown(w.frm.get(), [&painted] { painted = true; });
    w.frm->show();
    const auto paintLimit = Clock::now() + kSettleLimit;
    while (!painted && Clock::now() < paintLimit)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const long startKb = peakMemoryKb();
    if (!w.connect()) {
        say("FAILED the window did not connect: " + w.boxes());
        return 1;
    }
    say("READY " + std::to_string(startKb));

    int status = 1;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        input.setEnabled(false);
        // The simulator ends its return connection once its line is quiet; the last tick
        // shows its chunk once the device has acknowledged it.
        const auto limit = Clock::now() + kSettleLimit;
        while (w.frm->session().state().returnConnections != 0 && Clock::now() < limit)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QEventLoop settle;
        QTimer::singleShot(kSettle, &settle, &QEventLoop::quit);
        settle.exec();
        QCoreApplication::sendPostedEvents();
        // The return workers hand the views their bytes at once; the window lays them out a
        // slice at a time, so a flood's last bytes are shown a moment after they arrived.
        const ByteStore& sent = w.view(QStringLiteral("SendHMem"))->store();
        const ByteStore& received = w.view(QStringLiteral("RecHMem"))->store();
        const auto laidOutLimit = Clock::now() + kLayoutLimit;
        while ((sent.hasUnshown() || received.hasUnshown()) && Clock::now() < laidOutLimit)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const long peakKb = peakMemoryKb();
        if (!holdsStream(sent, kSentBytes, kSentSeed) ||
            !holdsStream(received, kReceivedBytes, kReceivedSeed)) {
            say("FAILED the views hold " + std::to_string(sent.end() - sent.begin()) + " and " +
                std::to_string(received.end() - received.begin()) +
                " bytes, not every byte sent and received");
        } else {
            say("PEAK " + std::to_string(peakKb));
            status = 0;
        }
        w.control<QPushButton>(QStringLiteral("ConBtn"))->click();
        QCoreApplication::exit(status);
    });
    QApplication::exec();
    return status;
}

// --- the parent -----------------------------------------------------------------------------

// The first line of the child's standard output that starts with `word` or "FAILED".
std::optional<std::string> waitLine(QProcess& child, const std::string& word, std::string& failure,
                                    Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        while (child.canReadLine()) {
            const std::string line = child.readLine().trimmed().toStdString();
            if (line.starts_with(word + " "))
                return line.substr(word.size() + 1);
            if (line.starts_with("FAILED")) {
                failure = line;
                return std::nullopt;
            }
        }
        if (child.state() == QProcess::NotRunning) {
            failure = "the child ended before it said " + word;
            return std::nullopt;
        }
        child.waitForReadyRead(100);
    }
    failure = "the child did not say " + word + " in time";
    return std::nullopt;
}

bool endedCleanly(QProcess& child) {
    return child.waitForFinished(
               static_cast<int>(std::chrono::milliseconds(kChildLimit).count())) &&
           child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

struct Shown {
    double milliseconds = 0;
    double peakMB = 0;
};

// Starts `program` and times it until its window's first frame; nothing on failure.
std::optional<Shown> timeStartup(const QString& program, const QStringList& arguments,
                                 std::vector<std::string>& failures) {
    QProcess child;
    endWithParent(child);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const auto started = monotonicNanoseconds();
    child.start(program, arguments);
    std::string failure;
    const std::optional<std::string> line =
        waitLine(child, "SHOWN", failure, Clock::now() + kChildLimit);
    if (!line || !endedCleanly(child)) {
        failures.push_back(program.toStdString() + ": " +
                           (failure.empty() ? "did not end cleanly" : failure));
        return std::nullopt;
    }
    long long shownAt = 0;
    long peakKb = 0;
    if (std::sscanf(line->c_str(), "%lld %ld", &shownAt, &peakKb) != 2) {
        failures.push_back(program.toStdString() + ": unreadable line " + *line);
        return std::nullopt;
    }
    return Shown{static_cast<double>(shownAt - started) / 1e6,
                 static_cast<double>(peakKb) / kKilobytesPerMegabyte};
}

struct MemoryResult {
    double startMB = 0;
    double peakMB = 0;
    double seconds = 0;
    std::string failure;
};

// 20 MB to the device and 200 MB back through a window process of its own, at the same time.
MemoryResult measureMemory(const QString& self) {
    MemoryResult result;
    const std::uint16_t listenerPort = freeLoopbackPort();
    Simulator device(listenerPort);
    test::PtyPair pty;
    QProcess child;
    endWithParent(child);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(self,
                {QStringLiteral("--child"), QStringLiteral("traffic"), QStringLiteral("--port"),
                 pty.slaveName(), QStringLiteral("--device-port"), QString::number(device.port()),
                 QStringLiteral("--listener-port"), QString::number(listenerPort)});
    const std::optional<std::string> ready =
        waitLine(child, "READY", result.failure, Clock::now() + kChildLimit);
    if (!ready)
        return result;
    result.startMB = std::stod(*ready) / kKilobytesPerMegabyte;

    const UniqueFd line = openRaw(device.linePath());
    if (!line) {
        result.failure = "the simulator's line did not open";
        return result;
    }
    const std::vector<std::uint8_t> forward = randomBytes(kSentBytes, kSentSeed);
    const std::vector<std::uint8_t> back = randomBytes(kReceivedBytes, kReceivedSeed);
    const auto start = Clock::now();
    const auto deadline = start + kTrafficLimit;
    {
        StreamReader atDevice(line.get(), kSentBytes);
        StreamReader atFarEnd(pty.masterFd(), kReceivedBytes);
        StreamWriter toDevice(pty.masterFd(), forward, deadline);
        StreamWriter fromDevice(line.get(), back, deadline);
        const bool forwarded = atDevice.waitCount(kSentBytes, deadline).has_value();
        const bool returned = atFarEnd.waitCount(kReceivedBytes, deadline).has_value();
        result.seconds = secondsBetween(start, Clock::now());
        toDevice.join();
        fromDevice.join();
        if (!forwarded || !returned)
            result.failure = "not every byte went through within the time limit";
        else if (atDevice.bytes(0, kSentBytes + 1) != forward)
            result.failure = "the device's line carried different bytes";
        else if (atFarEnd.bytes(0, kReceivedBytes + 1) != back)
            result.failure = "the far end of the port read different bytes";
    }
    child.write("done\n");
    std::string failure;
    const std::optional<std::string> peak =
        waitLine(child, "PEAK", failure, Clock::now() + kChildLimit);
    if (result.failure.empty() && !peak)
        result.failure = failure;
    if (peak)
        result.peakMB = std::stod(*peak) / kKilobytesPerMegabyte;
    if (result.failure.empty() && !endedCleanly(child))
        result.failure = "the window's process did not end cleanly";
    if (result.failure.empty() && !device.stop())
        result.failure = "the simulator did not stop cleanly";
    return result;
}

int parent(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = roundsFromArguments(argc, argv, kDefaultRounds);
    // "--only startup" or "--only memory".
    const std::string only = optionValue(argc, argv, "--only");
    const QString self = QCoreApplication::applicationFilePath();
    const QString bare = QStringLiteral(KELDORA_BARE_WINDOW_PATH);
    const std::string loadBefore = loadAverage();

    std::vector<double> windowMs, bareMs, ratios, windowMB, bareMB;
    std::vector<std::string> failures;
    MemoryResult memory;
    const bool memoryRuns = only.empty() || only == "memory";
    if (only.empty() || only == "startup") {
        // One start of each first, so that both find the libraries in the page cache.
        timeStartup(self, {QStringLiteral("--child"), QStringLiteral("startup")}, failures);
        timeStartup(bare, {}, failures);
        for (int round = 0; round < rounds; ++round) {
            const auto window =
                timeStartup(self, {QStringLiteral("--child"), QStringLiteral("startup")}, failures);
            const auto anchor = timeStartup(bare, {}, failures);
            if (!window || !anchor)
                continue;
            windowMs.push_back(window->milliseconds);
            bareMs.push_back(anchor->milliseconds);
            ratios.push_back(window->milliseconds / anchor->milliseconds);
            windowMB.push_back(window->peakMB);
            bareMB.push_back(anchor->peakMB);
        }
    }
    if (memoryRuns) {
        try {
            memory = measureMemory(self);
        } catch (const std::exception& error) {
            memory.failure = error.what();
        }
        if (!memory.failure.empty())
            failures.push_back("memory: " + memory.failure);
    }

    std::printf(
        "\nThe window as a process of its own (QT_QPA_PLATFORM=%s); start-up: median of %d "
        "starts of each,\ninterleaved; load average %s before, %s after (MB = 10^6 bytes)\n\n",
        qgetenv("QT_QPA_PLATFORM").constData(), rounds, loadBefore.c_str(), loadAverage().c_str());
    std::printf("  %-54s %10s %-7s %s\n", "figure", "median", "", "rounds");
    printRow("start-up to first frame: Keldora window", windowMs, "ms");
    printRow("start-up to first frame: bare QWidget program", bareMs, "ms");
    printRow("ratio, per pair of starts", ratios, "", "%.2f");
    printRow("peak memory at first frame: Keldora window", windowMB, "MB");
    printRow("peak memory at first frame: bare QWidget program", bareMB, "MB");
    const bool memoryMeasured = memoryRuns && memory.failure.empty();
    const std::vector<double> start =
        memoryMeasured ? std::vector{memory.startMB} : std::vector<double>{};
    const std::vector<double> peak =
        memoryMeasured ? std::vector{memory.peakMB} : std::vector<double>{};
    const std::vector<double> seconds =
        memoryMeasured ? std::vector{memory.seconds} : std::vector<double>{};
    printRow("peak memory, window shown (before connecting)", start, "MB");
    printRow("peak memory after 20 MB sent and 200 MB received", peak, "MB");
    printRow("time for 20 MB sent and 200 MB received, at once", seconds, "s");
    for (const std::string& failure : failures)
        std::printf("  FAILED %s\n", failure.c_str());
    std::printf("\n");

    if (!windowMs.empty()) {
        printResult("startup.window", median(windowMs), "ms");
        printResult("startup.bare", median(bareMs), "ms");
        printResult("startup.ratio", median(ratios), "");
        printResult("startup.window_mem", median(windowMB), "MB");
        printResult("startup.bare_mem", median(bareMB), "MB");
    }
    if (memoryMeasured) {
        printResult("memory.start", memory.startMB, "MB");
        printResult("memory.peak", memory.peakMB, "MB");
    }
    for (const std::string& failure : failures)
        std::printf("RESULT-FAILED window %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    useOffscreenPlatform();
    const std::string child = optionValue(argc, argv, "--child");
    if (child == "startup")
        return startupChild(argc, argv);
    if (child == "traffic")
        return trafficChild(argc, argv);
    return parent(argc, argv);
}
