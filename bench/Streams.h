#pragma once

// The ends of the serial lines in the end-to-end benchmarks: a reader that notes when each
// byte arrived, and a writer, each on a thread of its own.
#include <QFile>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "bench/EndToEnd.h"
#include "platform/UniqueFd.h"

namespace keldora::bench {

// A serial line's far end opened raw, as a terminal program would.
inline UniqueFd openRaw(const QString& path) {
    UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
        termios settings{};
        ::tcgetattr(fd.get(), &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(fd.get(), TCSANOW, &settings);
    }
    return fd;
}

// Writes every byte to a non-blocking descriptor; false when the deadline passes first or
// the descriptor fails.
inline bool writeAll(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (Clock::now() > deadline)
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

// Reads everything that arrives on a descriptor, on a thread of its own, until destroyed;
// keeps the bytes and the time at which each read ended.
class StreamReader {
public:
    explicit StreamReader(int fd, std::size_t expected = 0) : fd_(fd) {
        bytes_.reserve(expected);
        thread_ = std::jthread([this] { run(); });
    }
    ~StreamReader() { finish(); }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Whether `total` bytes have arrived before the deadline.
    bool waitFor(std::size_t total, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return bytes_.size() >= total; });
    }
    // The time of the read that brought the count to `total`; nothing when the deadline
    // passes first or that read's time has been forgotten.
    std::optional<Clock::time_point> waitCount(std::size_t total, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return bytes_.size() >= total; }))
            return std::nullopt;
        const auto arrival = std::lower_bound(
            arrivals_.begin(), arrivals_.end(), total,
            [](const auto& entry, std::size_t wanted) { return entry.first < wanted; });
        if (arrival == arrivals_.end())
            return std::nullopt;
        return arrival->second;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return bytes_.size();
    }
    // A copy of the bytes [from, from + size) read so far.
    std::vector<std::uint8_t> bytes(std::size_t from, std::size_t size) const {
        std::lock_guard lock(mutex_);
        if (from >= bytes_.size())
            return {};
        const std::size_t end = std::min(bytes_.size(), from + size);
        return {bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                bytes_.begin() + static_cast<std::ptrdiff_t>(end)};
    }
    // How many bytes had arrived at `when`.
    std::size_t countAt(Clock::time_point when) const {
        std::lock_guard lock(mutex_);
        const auto after = std::upper_bound(
            arrivals_.begin(), arrivals_.end(), when,
            [](Clock::time_point wanted, const auto& entry) { return wanted < entry.second; });
        return after == arrivals_.begin() ? arrivalsBase_ : std::prev(after)->first;
    }
    // The longest stretch of [from, to] without a read, in ms.
    double longestPause(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(mutex_);
        double longest = 0;
        Clock::time_point last = from;
        for (const auto& [count, when] : arrivals_) {
            if (when <= from)
                continue;
            if (when > to)
                break;
            longest = std::max(longest, millisecondsBetween(last, when));
            last = when;
        }
        return std::max(longest, millisecondsBetween(last, to));
    }
    // Processor time of the reading thread up to its latest read.
    double cpuSeconds() const { return cpuSeconds_.load(); }
    // Forgets the arrival times noted so far (they are only looked up forwards).
    void forgetArrivals() {
        std::lock_guard lock(mutex_);
        arrivals_.clear();
        arrivalsBase_ = bytes_.size();
    }

    // Stops and joins the thread. Safe to call twice.
    void finish() {
        if (!thread_.joinable())
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

private:
    void run() {
        ::pthread_setname_np(::pthread_self(), "line-reader");
        std::uint8_t buffer[16384];
        for (;;) {
            pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 && errno != EINTR)
                return;
            if (watched[1].revents != 0)
                return;
            if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0)
                return;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                return;
            const auto now = Clock::now();
            {
                std::lock_guard lock(mutex_);
                bytes_.insert(bytes_.end(), buffer, buffer + n);
                arrivals_.emplace_back(bytes_.size(), now);
            }
            cpuSeconds_ = threadCpuSeconds();
            changed_.notify_all();
        }
    }

    int fd_;
    UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;
    std::size_t arrivalsBase_ = 0; // the count before the first arrival noted
    std::atomic<double> cpuSeconds_{0};
    std::jthread thread_; // last, so it starts after everything it uses exists
};

// Writes `data` to a non-blocking descriptor on a thread of its own.
class StreamWriter {
public:
    StreamWriter(int fd, const std::vector<std::uint8_t>& data, Clock::time_point deadline)
        : thread_([this, fd, &data, deadline] {
              ::pthread_setname_np(::pthread_self(), "line-writer");
              ok_ = writeAll(fd, data, deadline);
              cpuSeconds_ = threadCpuSeconds();
              done_ = true;
          }) {}
    ~StreamWriter() { join(); }
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    bool done() const { return done_; }
    // Waits for the thread. Safe to call twice.
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    // After join(): whether every byte went in, and the thread's processor time.
    bool ok() const { return ok_; }
    double cpuSeconds() const { return cpuSeconds_; }

private:
    bool ok_ = false;
    double cpuSeconds_ = 0;
    std::atomic<bool> done_{false};
    std::jthread thread_; // last, so it starts after everything it uses exists
};

// Writes to a non-blocking descriptor at `bytesPerSecond` on a thread of its own, until
// destroyed or stopped; when the descriptor takes less, the rest waits and goes in as soon as
// there is room, so a reader slower than the rate always finds input waiting.
class PacedWriter {
public:
    PacedWriter(int fd, double bytesPerSecond)
        : thread_([this, fd, bytesPerSecond](std::stop_token stop) {
              ::pthread_setname_np(::pthread_self(), "line-pacer");
              std::uint8_t piece[4096];
              for (std::size_t i = 0; i < sizeof piece; ++i)
                  piece[i] = static_cast<std::uint8_t>('0' + i % 64);
              const auto start = Clock::now();
              while (!stop.stop_requested()) {
                  const auto due = static_cast<std::uint64_t>(bytesPerSecond *
                                                              secondsBetween(start, Clock::now()));
                  const std::uint64_t behind = due - std::min(due, written_.load());
                  if (behind > 0) {
                      const ssize_t n =
                          ::write(fd, piece, std::min<std::uint64_t>(behind, sizeof piece));
                      if (n > 0) {
                          written_ += static_cast<std::uint64_t>(n);
                          continue;
                      }
                      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                          return;
                  }
                  pollfd p{fd, static_cast<short>(behind > 0 ? POLLOUT : 0), 0};
                  ::poll(&p, 1, kPace);
              }
          }) {}
    ~PacedWriter() { stop(); }
    PacedWriter(const PacedWriter&) = delete;
    PacedWriter& operator=(const PacedWriter&) = delete;

    // Bytes written so far.
    std::uint64_t written() const { return written_; }
    // Stops and joins the thread. Safe to call twice.
    void stop() {
        thread_.request_stop();
        if (thread_.joinable())
            thread_.join();
    }

private:
    static constexpr int kPace = 5; // ms between two looks at the rate

    std::atomic<std::uint64_t> written_{0};
    std::jthread thread_; // last, so it starts after everything it uses exists
};

} // namespace keldora::bench
