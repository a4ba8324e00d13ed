#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace keldora::test {

// Keeps what a return path hands to its sink, called on the return workers, for the test's
// thread to take. Declare it before the channel or session that calls it.
class ReturnRecorder {
public:
    using Bytes = std::vector<std::uint8_t>;

    std::function<void(std::span<const std::uint8_t>)> sink() {
        return [this](std::span<const std::uint8_t> bytes) {
            const std::lock_guard lock(mutex_);
            chunks_.emplace_back(bytes.begin(), bytes.end());
            ++calls_;
        };
    }

    // Everything handed over since the last take, in order.
    Bytes take() {
        Bytes all;
        for (const Bytes& chunk : takeChunks())
            all.insert(all.end(), chunk.begin(), chunk.end());
        return all;
    }
    // The same, one entry per call of the sink.
    std::vector<Bytes> takeChunks() {
        const std::lock_guard lock(mutex_);
        return std::exchange(chunks_, {});
    }
    // Calls of the sink so far.
    std::size_t calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> chunks_;
    std::size_t calls_ = 0;
};

} // namespace keldora::test
