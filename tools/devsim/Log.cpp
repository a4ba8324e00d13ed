/*
 * Formats log lines and writes them straight to a descriptor, with no buffer of its own. detail()
 * passes through info() unless the log is quiet, and info() puts a UTC stamp in front; hexBytes()
 * helps callers to show raw frames.
 */
#include "tools/devsim/Log.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace keldora::devsim {

void Log::info(const std::string& text) const {
    std::string line = timeStamp() + ' ' + text + '\n';
    std::size_t done = 0;
    // write() may take only part of the line, so the loop goes on from `done`; a signal before any
    // byte was taken just repeats the call.
    while (done < line.size()) {
        const ssize_t put = ::write(fd_, line.data() + done, line.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        // A log nobody reads any more must not stop the device.
        if (put <= 0)
            return;
        done += static_cast<std::size_t>(put);
    }
}

void Log::detail(const std::string& text) const {
    if (!quiet_)
        info(text);
}

std::string timeStamp() {
    using namespace std::chrono;
    // Seconds and milliseconds come from this one reading, so they belong to the same moment.
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    std::array<char, 32> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
    std::array<char, 8> fraction{};
    std::snprintf(fraction.data(), fraction.size(), ".%03dZ", static_cast<int>(millis));
    return std::string(text.data(), length) + fraction.data();
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const std::uint8_t byte : bytes) {
        if (!text.empty())
            text += ' ';
        // High half first: 0x2C becomes "2C".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

} // namespace keldora::devsim
