#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace keldora::devsim {

// Time-stamped log lines, each written whole with one call so that nothing interleaves.
class Log {
public:
    // Writes to `fd`; with `quiet`, detail() lines are left out.
    Log(int fd, bool quiet) : fd_(fd), quiet_(quiet) {}

    void info(const std::string& text) const;
    // Per-frame and per-connection lines, which a long transfer produces by the thousand.
    void detail(const std::string& text) const;

private:
    int fd_;
    bool quiet_;
};

// UTC as 2024-05-01T11:45:07.123Z, as Keldora's own log lines start.
std::string timeStamp();
// Bytes as upper-case hex pairs separated by spaces.
std::string hexBytes(std::span<const std::uint8_t> bytes);

} // namespace keldora::devsim
