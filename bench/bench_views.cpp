// Costs of the traffic path: reading typed tokens, and showing a chunk in the three views of
// a direction while the views already hold a lot of traffic.
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include <benchmark/benchmark.h>

#include "bridge/TokenReader.h"
#include "views/TrafficFormat.h"
#include "views/TrafficRow.h"
#include "views/TrafficView.h"

using namespace keldora;

namespace {

constexpr std::size_t kChunkBytes = 250; // one return-channel receive
constexpr std::size_t kPrefillStep = 64 * 1024;
constexpr int kTokenCount = 10000;
constexpr QSize kViewSize{185, 89};
constexpr std::int64_t kMegabyte = 1024 * 1024;
// The empty views are emptied again this often so that they stay nearly empty while measured.
constexpr std::int64_t kEmptyViewRefill = 64;

std::vector<std::uint8_t> randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(byte(engine));
    return bytes;
}

std::string tokenLine(TokenMode mode) {
    std::mt19937 engine(7);
    std::uniform_int_distribution<int> value(0, 255);
    std::string text;
    for (int i = 0; i < kTokenCount; ++i) {
        const int v = value(engine);
        text += mode == TokenMode::Decimal
                    ? std::to_string(v)
                    : std::string{"0123456789ABCDEF"[v >> 4], "0123456789ABCDEF"[v & 15]};
        text += ' ';
    }
    return text;
}

// The three views of one direction, shown at their size in the window.
struct Direction {
    Direction() : row(views[0], views[1], views[2], QStringLiteral("received")) {
        window.resize(3 * kViewSize.width(), kViewSize.height());
        for (int i = 0; i < 3; ++i)
            views[i]->setGeometry(i * kViewSize.width(), 0, kViewSize.width(), kViewSize.height());
        window.show();
        QApplication::processEvents();
    }

    void show(std::span<const std::uint8_t> bytes) { row.append(bytes); }

    void prefill(std::int64_t byteCount) {
        const auto bytes = randomBytes(kPrefillStep, 1);
        for (std::int64_t held = 0; held < byteCount; held += kPrefillStep)
            show(std::span(bytes).first(
                static_cast<std::size_t>(std::min<std::int64_t>(kPrefillStep, byteCount - held))));
        QApplication::processEvents();
    }

    void clear() { row.clear(); }

    void paint() {
        for (TrafficView* view : views)
            view->viewport()->repaint();
    }

    QWidget window;
    std::array<TrafficView*, 3> views{new TrafficView(&window), new TrafficView(&window),
                                      new TrafficView(&window)};
    TrafficRow row;
};

void BM_ReadTokens(benchmark::State& state, TokenMode mode) {
    const std::string text = tokenLine(mode);
    for (auto _ : state) {
        auto bytes = readTokens(text, mode);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetItemsProcessed(state.iterations() * kTokenCount);
}
BENCHMARK_CAPTURE(BM_ReadTokens, decimal, TokenMode::Decimal)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadTokens, hex, TokenMode::Hex)->Unit(benchmark::kMicrosecond);

// The window's ShowTraffic for one 250-byte chunk; the argument is how many bytes of traffic
// the views held before. With paint set, each view also repaints at once, as the event loop
// would after the append.
void showChunk(benchmark::State& state, bool paint) {
    const std::int64_t held = state.range(0);
    Direction direction;
    direction.prefill(held);
    const auto chunk = randomBytes(kChunkBytes, 3);
    std::int64_t appended = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        direction.show(chunk);
        if (paint)
            direction.paint();
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        if (held == 0 && ++appended % kEmptyViewRefill == 0)
            direction.clear();
    }
    state.counters["lines"] = static_cast<double>(direction.views[2]->lineCount());
    state.counters["held_MB"] = static_cast<double>(held) / kMegabyte;
}

void BM_ShowTraffic(benchmark::State& state) {
    showChunk(state, false);
}
void BM_ShowTrafficAndPaint(benchmark::State& state) {
    showChunk(state, true);
}
BENCHMARK(BM_ShowTraffic)
    ->Arg(0)
    ->Arg(kMegabyte)
    ->Arg(10 * kMegabyte)
    ->Iterations(2000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShowTrafficAndPaint)
    ->Arg(0)
    ->Arg(kMegabyte)
    ->Arg(10 * kMegabyte)
    ->Iterations(2000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A change of width wraps the whole text again: the one cost that grows with the text.
void BM_RewrapOnResize(benchmark::State& state) {
    Direction direction;
    direction.prefill(state.range(0));
    TrafficView* view = direction.views[2];
    int extra = 0;
    for (auto _ : state) {
        extra = 20 - extra;
        view->resize(kViewSize.width() + extra, kViewSize.height());
    }
    state.counters["lines"] = static_cast<double>(view->lineCount());
}
BENCHMARK(BM_RewrapOnResize)
    ->Arg(kMegabyte)
    ->Arg(10 * kMegabyte)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

// For comparison: a stock QPlainTextEdit holding the hex text, which never has a line break,
// appended to at the end as a text edit allows.
void BM_PlainTextEditHex(benchmark::State& state) {
    const std::int64_t held = state.range(0);
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.resize(kViewSize);
    edit.show();
    edit.setPlainText(formatTraffic(randomBytes(static_cast<std::size_t>(held), 1)).hex);
    QApplication::processEvents();
    const QString piece = formatTraffic(randomBytes(kChunkBytes, 3)).hex;
    for (auto _ : state) {
        QTextCursor cursor(edit.document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(piece);
        edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
        QApplication::processEvents();
    }
}
BENCHMARK(BM_PlainTextEditHex)
    ->Arg(0)
    ->Arg(64 * 1024)
    ->Arg(256 * 1024)
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
