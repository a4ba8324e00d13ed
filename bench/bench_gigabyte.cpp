// The traffic views alone at a gigabyte each way. The real window, with no port and no device,
// is given 1 GB of traffic in each direction through ShowTraffic, as a long session would give
// it. Measured: its peak memory against its own after start-up; the cost of showing a 250-byte
// chunk at 1 GB against the same in a second window of the same process, near empty, the two
// measured in turn over many rounds; how long scrolling each view to the top and painting it
// takes at 1 GB; how fast a gigabyte saves to a file, raw and as hex text; and its memory after
// Clear against its memory after start-up.
#include <QApplication>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/MainU.h"
#include "bench/BenchWindow.h"
#include "bench/EndToEnd.h"
#include "bench/FirstPaint.h"
#include "views/ByteStore.h"
#include "views/TrafficSave.h"
#include "views/TrafficView.h"

using namespace keldora;
using namespace keldora::bench;

namespace {

constexpr std::int64_t kTrafficBytes = 1'000'000'000; // each way
constexpr std::size_t kChunkBytes = 250;              // one return-channel receive
constexpr std::size_t kFillRun = 64 * 1024;           // a backlog's run
constexpr int kAppendsPerRound = 4000;
constexpr int kPaintedAppendsPerRound = 1000;
constexpr int kDefaultRounds = 25;
// Rounds that also repaint after each append (each takes seconds).
constexpr int kPaintRounds = 3;
constexpr std::int64_t kProcessEventsEvery = 64 * 1024 * 1024;
constexpr int kSamples = 1000;
constexpr double kMegabyte = 1e6;
constexpr double kKilobytesPerMegabyte = 1000.0 / 1024.0 * 1000.0; // kB of /proc are KiB

const char* const kViewNames[] = {"SendAMem", "SendHMem", "SendDMem",
                                  "RecAMem",  "RecHMem",  "RecDMem"};

// A field of /proc/self/status in MB.
double statusMB(const char* field) {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (!file)
        return 0;
    char line[256];
    long kb = 0;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, field, length) == 0) {
            kb = std::atol(line + length);
            break;
        }
    }
    std::fclose(file);
    return static_cast<double>(kb) / kKilobytesPerMegabyte;
}

// The mean cost of showing one chunk in the received views, in microseconds; with `repaint`,
// each append is followed by a repaint of the three views.
double appendCost(BenchWindow& w, const std::vector<std::uint8_t>& chunk, bool repaint) {
    const int last = static_cast<int>(chunk.size()) - 1;
    TrafficView* views[] = {w.view(QStringLiteral("RecAMem")), w.view(QStringLiteral("RecHMem")),
                            w.view(QStringLiteral("RecDMem"))};
    const int appends = repaint ? kPaintedAppendsPerRound : kAppendsPerRound;
    const auto start = Clock::now();
    for (int i = 0; i < appends; ++i) {
        w.frm->ShowTraffic(chunk, 0, last, true);
        if (repaint) {
            for (TrafficView* view : views)
                view->viewport()->repaint();
        }
    }
    return millisecondsBetween(start, Clock::now()) * 1000 / appends;
}

// Shows a window and waits for its first frame.
void showPainted(BenchWindow& w) {
    bool painted = false;
    const FirstPaint shown(w.frm.get(), [&painted] { painted = true; });
    w.frm->show();
    while (!painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
}

// Milliseconds to move a view's scroll bar as `action` says and paint it at once.
double scrollAndPaint(TrafficView* view, QAbstractSlider::SliderAction action) {
    const auto start = Clock::now();
    view->verticalScrollBar()->triggerAction(action);
    view->viewport()->repaint();
    return millisecondsBetween(start, Clock::now());
}

// True when the store holds the fill at sampled offsets: the run repeated from offset 0.
bool holdsTheFill(const ByteStore& store, const std::vector<std::uint8_t>& run) {
    std::mt19937_64 engine(5);
    for (int i = 0; i < kSamples; ++i) {
        const auto offset = static_cast<std::int64_t>(engine() % kTrafficBytes);
        const std::optional<std::uint8_t> byte = store.at(offset);
        if (!byte || *byte != run[static_cast<std::size_t>(offset) % run.size()])
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    useOffscreenPlatform();
    QApplication app(argc, argv);
    const int rounds = roundsFromArguments(argc, argv, kDefaultRounds);
    const std::string loadBefore = loadAverage();
    std::vector<std::string> failures;

    // `w` is given the gigabyte; `nearEmpty`, a second window in the same process, is the
    // anchor of the appends, measured in turn with `w` so that both see the machine alike.
    BenchWindow w(QStringLiteral("None"), kDevicePort, 0);
    BenchWindow nearEmpty(QStringLiteral("None"), kDevicePort, 0);
    showPainted(w);
    showPainted(nearEmpty);
    const double startPeak = statusMB("VmHWM:");
    const double startRss = statusMB("VmRSS:");

    // 1 GB each way, in the runs that a backlog delivers.
    const std::vector<std::uint8_t> run = randomBytes(kFillRun, 1);
    const int last = static_cast<int>(run.size()) - 1;
    const auto fillStart = Clock::now();
    for (std::int64_t held = 0, sinceEvents = 0; held < kTrafficBytes;) {
        w.frm->ShowTraffic(run, 0, last, false);
        w.frm->ShowTraffic(run, 0, last, true);
        held += static_cast<std::int64_t>(run.size());
        sinceEvents += static_cast<std::int64_t>(run.size());
        if (sinceEvents >= kProcessEventsEvery) {
            QCoreApplication::processEvents();
            sinceEvents = 0;
        }
    }
    QCoreApplication::processEvents();
    const double fillSeconds = secondsBetween(fillStart, Clock::now());
    const ByteStore& received = w.view(QStringLiteral("RecHMem"))->store();
    const ByteStore& sent = w.view(QStringLiteral("SendHMem"))->store();
    if (!holdsTheFill(received, run) || !holdsTheFill(sent, run) || received.begin() != 0 ||
        sent.begin() != 0)
        failures.emplace_back("the views do not hold every byte of the gigabyte");

    // Rounds in turn: near empty (cleared after each), then at 1 GB; one of each unmeasured
    // first. The ratio is taken per pair of rounds.
    const std::vector<std::uint8_t> chunk = randomBytes(kChunkBytes, 3);
    std::vector<double> append0, paint0, append1, paint1, appendRatio, paintRatio;
    appendCost(nearEmpty, chunk, false);
    nearEmpty.frm->ClearBtnClick();
    appendCost(w, chunk, false);
    for (int round = 0; round < rounds; ++round) {
        append0.push_back(appendCost(nearEmpty, chunk, false));
        append1.push_back(appendCost(w, chunk, false));
        appendRatio.push_back(append1.back() / append0.back());
        if (round < kPaintRounds) {
            paint0.push_back(appendCost(nearEmpty, chunk, true));
            paint1.push_back(appendCost(w, chunk, true));
            paintRatio.push_back(paint1.back() / paint0.back());
        }
        nearEmpty.frm->ClearBtnClick();
        QCoreApplication::processEvents();
    }

    std::vector<double> toTop, toEnd;
    for (const char* name : kViewNames) {
        TrafficView* view = w.view(QString::fromLatin1(name));
        toTop.push_back(scrollAndPaint(view, QAbstractSlider::SliderToMinimum));
        toEnd.push_back(scrollAndPaint(view, QAbstractSlider::SliderToMaximum));
    }
    // Saving: the received direction's gigabyte, raw and as the hex view's text.
    std::vector<double> saveRaw, saveHex;
    {
        QTemporaryDir folder;
        const auto timeSave = [&](std::optional<TrafficKind> textOf, std::vector<double>& rates) {
            const QString path = folder.filePath(QStringLiteral("saved"));
            const auto start = Clock::now();
            const SaveOutcome outcome =
                saveTraffic(received, received.begin(), received.end(), textOf, path);
            const double seconds = secondsBetween(start, Clock::now());
            if (outcome.status != SaveOutcome::Status::Saved)
                failures.push_back("saving failed: " + outcome.error.toStdString());
            else
                rates.push_back(static_cast<double>(received.end()) / kMegabyte / seconds);
            QFile::remove(path);
        };
        timeSave(std::nullopt, saveRaw);
        timeSave(TrafficKind::Hex, saveHex);
    }
    const double peak = statusMB("VmHWM:");
    const double fileMB = static_cast<double>(received.fileBytes() + sent.fileBytes()) / kMegabyte;
    const double memoryMB =
        static_cast<double>(received.memoryBytes() + sent.memoryBytes()) / kMegabyte;

    w.frm->ClearBtnClick();
    QCoreApplication::processEvents();
    const double clearedRss = statusMB("VmRSS:");

    const double maxTop = *std::max_element(toTop.begin(), toTop.end());
    const double maxEnd = *std::max_element(toEnd.begin(), toEnd.end());
    std::printf(
        "\nThe six views alone, 1 GB each way through ShowTraffic in %zu-byte runs (MB = 10^6 "
        "bytes);\nload average %s before, %s after\n\n",
        kFillRun, loadBefore.c_str(), loadAverage().c_str());
    std::printf("  %-54s %10s %-7s %s\n", "figure", "median", "", "rounds");
    printRow("showing 1 GB each way (both directions' bytes)",
             {2 * kTrafficBytes / kMegabyte / fillSeconds}, "MB/s");
    printRow("append 250 B to the received views, near empty", append0, "us", "%.2f");
    printRow("append 250 B to the received views, at 1 GB", append1, "us", "%.2f");
    printRow("append: at 1 GB / near empty, per pair of rounds", appendRatio, "", "%.2f");
    printRow("append + repaint of the three, near empty", paint0, "us", "%.1f");
    printRow("append + repaint of the three, at 1 GB", paint1, "us", "%.1f");
    printRow("append + repaint: at 1 GB / near empty, per pair", paintRatio, "", "%.2f");
    printRow("scroll to the top and paint, each view at 1 GB", toTop, "ms", "%.2f");
    printRow("scroll to the end and paint, each view at 1 GB", toEnd, "ms", "%.2f");
    printRow("save 1 GB raw (bytes saved per second)", saveRaw, "MB/s");
    printRow("save 1 GB as the hex view's text (bytes per second)", saveHex, "MB/s");
    printRow("peak memory after start-up (VmHWM)", {startPeak}, "MB");
    printRow("peak memory after 1 GB each way (VmHWM)", {peak}, "MB");
    printRow("bytes held in memory, both directions", {memoryMB}, "MB");
    printRow("bytes held in the scratch files, both directions", {fileMB}, "MB");
    printRow("resident memory after start-up (VmRSS)", {startRss}, "MB");
    printRow("resident memory after Clear (VmRSS)", {clearedRss}, "MB");
    for (const std::string& failure : failures)
        std::printf("  FAILED %s\n", failure.c_str());
    std::printf("\n");

    if (failures.empty()) {
        printResult("gig.append0", median(append0), "us");
        printResult("gig.append1", median(append1), "us");
        printResult("gig.paint0", median(paint0), "us");
        printResult("gig.paint1", median(paint1), "us");
        printResult("gig.append_ratio", median(appendRatio), "");
        printResult("gig.paint_ratio", median(paintRatio), "");
        printResult("gig.top", maxTop, "ms");
        printResult("gig.end", maxEnd, "ms");
        printResult("gig.save_raw", median(saveRaw), "MB/s");
        printResult("gig.save_hex", median(saveHex), "MB/s");
        printResult("gig.start_mem", startPeak, "MB");
        printResult("gig.peak_mem", peak, "MB");
        printResult("gig.start_rss", startRss, "MB");
        printResult("gig.cleared_rss", clearedRss, "MB");
    }
    for (const std::string& failure : failures)
        std::printf("RESULT-FAILED gigabyte %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}
