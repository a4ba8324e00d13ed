#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LocalPort.h"
#include "platform/SerialPort.h"

namespace keldora::test {

// A serial port on a pseudo-terminal whose far side also asks for lines, as the program on a
// virtual port or a network port's client does. Header only.
class AskingPort final : public LocalPort {
public:
    AskingPort(const std::string& path, const LineSettings& line) { port_.open(path, line); }

    // The far side sets `line`.
    void ask(const LineSettings& line) {
        const std::lock_guard lock(mutex_);
        requests_.push_back(line);
    }
    // What the session told as the line in force, in order.
    std::vector<LineSettings> told() const {
        const std::lock_guard lock(mutex_);
        return told_;
    }

    bool isOpen() const override { return port_.isOpen(); }
    NativeHandle nativeHandle() const override { return port_.nativeHandle(); }
    std::size_t bytesWaiting() override { return port_.bytesWaiting(); }
    std::size_t read(std::span<std::uint8_t> buffer) override { return port_.read(buffer); }
    WriteResult write(std::span<const std::uint8_t> bytes, std::size_t* taken) override {
        return port_.write(bytes, taken);
    }
    void close() override { port_.close(); }
    bool followsLine() const override { return true; }
    std::optional<LineSettings> takeLineRequest() override {
        const std::lock_guard lock(mutex_);
        if (requests_.empty())
            return std::nullopt;
        const LineSettings line = requests_.front();
        requests_.pop_front();
        return line;
    }
    void lineInForce(const LineSettings& line) override {
        const std::lock_guard lock(mutex_);
        told_.push_back(line);
    }

private:
    SerialPort port_;
    mutable std::mutex mutex_;
    std::deque<LineSettings> requests_;
    std::vector<LineSettings> told_;
};

} // namespace keldora::test
