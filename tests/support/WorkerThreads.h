#pragma once

// What the return channel's worker threads are doing, read from /proc (Linux only).

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include <sys/syscall.h>

#include "device/ReturnChannel.h"

namespace keldora::test {

// The first line of a small /proc file.
inline std::string firstLineOf(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// How many worker threads sleep in one of `calls` (system call numbers).
inline std::size_t workersIn(std::initializer_list<long> calls) {
    std::size_t sleeping = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (firstLineOf(task.path() / "comm") != kWorkerThreadName)
            continue;
        std::istringstream syscall(firstLineOf(task.path() / "syscall"));
        long number = -1;
        if (syscall >> number && std::ranges::find(calls, number) != calls.end())
            ++sleeping;
    }
    return sleeping;
}

// True when a worker thread sleeps in the system call of a port write: nobody reads the pty,
// so it stays there until the port is closed or takes bytes again.
inline bool workerWaitsInPortWrite() {
    return workersIn({SYS_poll, SYS_ppoll, SYS_write}) > 0;
}

} // namespace keldora::test
