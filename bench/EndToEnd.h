#pragma once

// Helpers of the end-to-end benchmarks: test data, timing, statistics and the result table.
#include <QByteArray>
#include <QEventLoop>
#include <QMetaObject>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace keldora::bench {

using Clock = std::chrono::steady_clock;

inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

inline double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

inline double cpuSeconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
inline double processCpuSeconds() {
    return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}
inline double threadCpuSeconds() {
    return cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

inline std::vector<std::uint8_t> randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(engine() & 0xFF);
    return bytes;
}

inline QByteArray asByteArray(std::span<const std::uint8_t> bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// The value below which `fraction` of the samples lie (nearest rank); 0 for no samples.
inline double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(
        std::clamp(fraction * static_cast<double>(samples.size()) + 0.999999, 1.0,
                   static_cast<double>(samples.size())));
    return samples[rank - 1];
}

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline std::string listOf(const std::vector<double>& values, const char* format = "%.1f") {
    std::string text;
    for (const double value : values) {
        char piece[32];
        std::snprintf(piece, sizeof piece, format, value);
        text += text.empty() ? "" : " ";
        text += piece;
    }
    return text;
}

// One row of a result table: the median and every round's value.
inline void printRow(const char* name, const std::vector<double>& values, const char* unit,
                     const char* format = "%.1f") {
    char value[32];
    std::snprintf(value, sizeof value, format, median(values));
    std::printf("  %-54s %10s %-7s [%s]\n", name, value, unit, listOf(values, format).c_str());
}

// Prints a target's verdict; returns whether it was met.
inline bool printTarget(const char* target, const std::string& measured, bool met) {
    std::printf("  %-4s  %-52s %s\n", met ? "PASS" : "MISS", target, measured.c_str());
    return met;
}

// A line for bench/run, which gathers every program's figures into one table.
inline void printResult(const char* key, double value, const char* unit) {
    std::printf("RESULT %s %.6g %s\n", key, value, unit);
}

// The word after `option` on the command line; empty when it is absent.
inline std::string optionValue(int argc, char** argv, const std::string& option) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == option)
            return argv[i + 1];
    }
    return {};
}

// Reads the rounds count from "--rounds N"; `fallback` when it is absent or not a number.
inline int roundsFromArguments(int argc, char** argv, int fallback) {
    const std::string rounds = optionValue(argc, argv, "--rounds");
    return rounds.empty() ? fallback : std::max(1, std::atoi(rounds.c_str()));
}

// The one-minute load average, to judge how busy the machine was.
inline std::string loadAverage() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    char text[64] = "?";
    if (file) {
        if (!std::fgets(text, sizeof text, file))
            text[0] = '\0';
        std::fclose(file);
    }
    std::string load(text);
    return load.substr(0, load.find(' '));
}

// Runs on the offscreen platform unless the caller chose one.
// Runs the event loop until `work`, on a thread of its own, has returned.
template <typename Work> void runWhile(Work&& work) {
    QEventLoop loop;
    std::jthread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
}

inline void useOffscreenPlatform() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "qt.qpa.*=false");
}

} // namespace keldora::bench
