#include "platform/SerialPort.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/SerialPortNative.h"

namespace keldora {

namespace {

// A driver that rounds the baud rate to what its clock can make still honours it.
constexpr std::uint32_t kBaudTolerancePerMille = 20;

const char* parityName(Parity parity) {
    switch (parity) {
    case Parity::Odd:
        return "odd parity";
    case Parity::Even:
        return "even parity";
    case Parity::None:
        break;
    }
    return "no parity";
}

void checkSettings(const std::string& path, const LineSettings& settings) {
    if (settings.baudRate == 0)
        failOpen(path, "a baud rate of 0 is not a line setting");
    if (settings.dataBits < 5 || settings.dataBits > 8)
        failOpen(path, std::to_string(settings.dataBits) + " data bits are not supported");
    if (settings.stopBits != 1 && settings.stopBits != 2)
        failOpen(path, std::to_string(settings.stopBits) + " stop bits are not supported");
}

} // namespace

void failOpen(const std::string& path, const std::string& what) {
    throw SerialPortError(path + ": " + what);
}

// Drivers refuse settings silently, so compare what they kept.
void checkHeld(const std::string& path, const LineSettings& wanted, const HeldLine& held,
               bool fixedFormat) {
    if (!fixedFormat) {
        if (held.dataBits != wanted.dataBits)
            failOpen(path, "the driver refused " + std::to_string(wanted.dataBits) + " data bits");
        if (held.parity != wanted.parity)
            failOpen(path, std::string("the driver refused ") + parityName(wanted.parity));
    }
    if (held.stopBits != wanted.stopBits)
        failOpen(path, "the driver refused " + std::to_string(wanted.stopBits) + " stop bits");
    if (held.flowControl)
        failOpen(path, "the driver refused to turn flow control off");

    const std::uint32_t rate = held.baudRate;
    const std::uint32_t difference =
        rate > wanted.baudRate ? rate - wanted.baudRate : wanted.baudRate - rate;
    if (std::uint64_t{difference} * 1000 > std::uint64_t{wanted.baudRate} * kBaudTolerancePerMille)
        failOpen(path, "the driver refused the baud rate " + std::to_string(wanted.baudRate) +
                           " (it set " + std::to_string(rate) + ")");
}

struct SerialPort::State {
    explicit State(WriteTimeouts t) : timeouts(t), native(t) {}

    // Counts one call as a user of the open port, so that close() waits for it. Made while
    // `lock` holds the mutex; ended whether or not it still does.
    class Use {
    public:
        Use(State& state, std::unique_lock<std::mutex>& lock) : state_(state), lock_(lock) {
            if (!state.usable())
                throw SerialPortError("The serial port is not open");
            ++state_.users;
        }
        ~Use() {
            if (!lock_.owns_lock())
                lock_.lock();
            --state_.users;
            state_.changed.notify_all();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        State& state_;
        std::unique_lock<std::mutex>& lock_;
    };

    bool usable() const { return held && !closing; }

    const WriteTimeouts timeouts;
    std::atomic<bool> open{false};

    std::mutex mutex;
    // Signalled whenever a user leaves, the write turn passes on, or a close begins or ends.
    std::condition_variable changed;
    SerialPortNative native;
    bool held = false;    // native holds an open port
    bool closing = false; // from the start of a close until native has let go of the port
    bool writing = false; // one write() has the turn
    int users = 0;        // calls that may still use the port
};

SerialPort::SerialPort(WriteTimeouts timeouts) : state_(std::make_unique<State>(timeouts)) {}

SerialPort::~SerialPort() {
    try {
        close();
    } catch (const SerialPortError&) {
        // Nothing is left to release and nobody to tell.
    }
}

void SerialPort::open(const std::string& path, const LineSettings& settings) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->held)
            failOpen(path, "the serial port is already open");
    }
    checkSettings(path, settings);
    state_->native.open(path, settings);

    std::lock_guard lock(state_->mutex);
    state_->held = true;
    state_->open.store(true);
}

#ifndef _WIN32
void SerialPort::adopt(UniqueFd terminal) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->held)
            throw SerialPortError("the serial port is already open");
    }
    state_->native.adopt(std::move(terminal));

    std::lock_guard lock(state_->mutex);
    state_->held = true;
    state_->open.store(true);
}
#endif

bool SerialPort::isOpen() const {
    return state_->open.load();
}

NativeHandle SerialPort::nativeHandle() const {
    std::lock_guard lock(state_->mutex);
    return state_->open ? state_->native.handle() : kInvalidNativeHandle;
}

std::size_t SerialPort::bytesWaiting() {
    std::unique_lock lock(state_->mutex);
    const State::Use use(*state_, lock);
    lock.unlock();
    return state_->native.bytesWaiting();
}

std::size_t SerialPort::read(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(state_->mutex);
    const State::Use use(*state_, lock);
    lock.unlock();
    if (buffer.empty())
        return 0;
    return state_->native.read(buffer);
}

WriteResult SerialPort::write(std::span<const std::uint8_t> bytes, std::size_t* taken) {
    if (taken)
        *taken = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + writeTimeout(bytes.size(), state_->timeouts);

    std::unique_lock lock(state_->mutex);
    if (!state_->usable())
        return WriteResult::Skipped;
    const State::Use use(*state_, lock);
    const bool gotTurn = state_->changed.wait_until(
        lock, deadline, [this] { return !state_->writing || state_->closing; });
    if (state_->closing)
        return WriteResult::Skipped;
    if (!gotTurn)
        return WriteResult::TimedOut;
    state_->writing = true;
    lock.unlock();

    std::size_t done = 0;
    const WriteResult result = state_->native.write(bytes, deadline, done);
    if (taken)
        *taken = done;
    lock.lock();
    state_->writing = false; // `use` tells the waiting writers as it ends
    return result;
}

void SerialPort::close() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return !state_->closing; });
    if (!state_->held)
        return;
    state_->closing = true;
    state_->open.store(false);
    state_->native.abortWrites();
    state_->changed.notify_all();
    state_->changed.wait(lock, [this] { return state_->users == 0; });
    lock.unlock();

    // Outside the lock, since closing a device may wait for its output to drain; no call can use
    // the port while `closing` holds.
    const std::optional<std::string> failure = state_->native.close();
    lock.lock();
    state_->held = false;
    state_->closing = false;
    state_->changed.notify_all();
    if (failure)
        throw SerialPortError(*failure);
}

std::chrono::milliseconds SerialPort::writeTimeout(std::size_t byteCount, WriteTimeouts timeouts) {
    return timeouts.perByte * static_cast<std::chrono::milliseconds::rep>(byteCount) +
           timeouts.base;
}

} // namespace keldora
