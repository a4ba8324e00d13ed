#pragma once

// Helpers of the Windows tests: where they run, and waits that poll a condition.
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/SerialPort.h"

namespace keldora::test {

inline constexpr std::chrono::milliseconds kWait{5000};

// Wine says who it is through an export of its ntdll that Windows does not have.
inline bool runsUnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline void waitBriefly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Polls `condition` until it holds or `wait` has passed; what it says at the end.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds wait = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        waitBriefly();
    }
    return true;
}

// The same while this thread's events are delivered.
template <typename Condition>
bool spinUntil(Condition&& condition, std::chrono::milliseconds wait = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        waitBriefly();
    }
    return true;
}

// The process's application object, made on first use.
inline QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "keldora-test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr)
        new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

// Reads and drops what comes in until the port has been quiet for a while, so that what an
// earlier step left on its way (socat relays a blocked write's backlog late) is gone.
inline void drain(SerialPort& port) {
    using namespace std::chrono_literals;
    std::vector<std::uint8_t> buffer(4096);
    auto quietSince = std::chrono::steady_clock::now();
    const auto giveUp = quietSince + 10s;
    while (std::chrono::steady_clock::now() - quietSince < 300ms &&
           std::chrono::steady_clock::now() < giveUp) {
        if (port.read(buffer) > 0)
            quietSince = std::chrono::steady_clock::now();
        else
            waitBriefly();
    }
}

} // namespace keldora::test
