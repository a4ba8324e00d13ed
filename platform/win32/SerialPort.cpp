#include "platform/SerialPort.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <windows.h>

#include "platform/win32/UniqueHandle.h"
#include "platform/win32/WindowsError.h"

namespace keldora {

namespace {

using win32::UniqueHandle;

// The port's own queues, in bytes.
constexpr DWORD kQueueSize = 1024;
// Flow control is off; the limits still have to fit the input queue for drivers to accept them.
constexpr WORD kXonXoffLimit = kQueueSize / 4;
constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;
// A driver that rounds the baud rate to what its clock can make still honours it.
constexpr std::uint32_t kBaudTolerancePerMille = 20;

[[noreturn]] void fail(DWORD error) {
    throw SerialPortError(win32::errorText(error));
}

[[noreturn]] void failOpen(const std::string& path, DWORD error) {
    throw SerialPortError(path + ": " + win32::errorText(error));
}

[[noreturn]] void failOpen(const std::string& path, const std::string& what) {
    throw SerialPortError(path + ": " + what);
}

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

BYTE parityCode(Parity parity) {
    switch (parity) {
    case Parity::Odd:
        return ODDPARITY;
    case Parity::Even:
        return EVENPARITY;
    case Parity::None:
        break;
    }
    return NOPARITY;
}

void checkSettings(const std::string& path, const LineSettings& settings) {
    if (settings.baudRate == 0)
        failOpen(path, "a baud rate of 0 is not a line setting");
    if (settings.dataBits < 5 || settings.dataBits > 8)
        failOpen(path, std::to_string(settings.dataBits) + " data bits are not supported");
    if (settings.stopBits != 1 && settings.stopBits != 2)
        failOpen(path, std::to_string(settings.stopBits) + " stop bits are not supported");
}

// Raw 8-bit line with the four settings: no flow control, DTR and RTS held inactive, parity
// shaping the line format only, NUL bytes kept, line errors never stopping reads or writes.
void applySettings(HANDLE port, const std::string& path, const LineSettings& settings) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb))
        failOpen(path, ::GetLastError());
    dcb.BaudRate = settings.baudRate;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    dcb.XonLim = kXonXoffLimit;
    dcb.XoffLim = kXonXoffLimit;
    dcb.XonChar = kXon;
    dcb.XoffChar = kXoff;
    dcb.ByteSize = static_cast<BYTE>(settings.dataBits);
    dcb.Parity = parityCode(settings.parity);
    dcb.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    if (!::SetCommState(port, &dcb))
        failOpen(path, ::GetLastError());
}

// Drivers may keep less than they accepted, so compare what they hold now.
void verifySettings(HANDLE port, const std::string& path, const LineSettings& settings) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb))
        failOpen(path, ::GetLastError());
    if (dcb.ByteSize != settings.dataBits)
        failOpen(path, "the driver refused " + std::to_string(settings.dataBits) + " data bits");
    if (dcb.Parity != parityCode(settings.parity))
        failOpen(path, std::string("the driver refused ") + parityName(settings.parity));
    if (dcb.StopBits != (settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT))
        failOpen(path, "the driver refused " + std::to_string(settings.stopBits) + " stop bits");
    if (dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fOutX || dcb.fInX ||
        dcb.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ||
        dcb.fRtsControl == RTS_CONTROL_TOGGLE)
        failOpen(path, "the driver refused to turn flow control off");

    const std::uint32_t rate = dcb.BaudRate;
    const std::uint32_t wanted = settings.baudRate;
    const std::uint32_t difference = rate > wanted ? rate - wanted : wanted - rate;
    if (std::uint64_t{difference} * 1000 > std::uint64_t{wanted} * kBaudTolerancePerMille)
        failOpen(path, "the driver refused the baud rate " + std::to_string(wanted) + " (it set " +
                           std::to_string(rate) + ")");
}

// Reads return at once with what is queued; writes time out after perByte per byte plus base.
void applyTimeouts(HANDLE port, const std::string& path, WriteTimeouts timeouts) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = static_cast<DWORD>(timeouts.perByte.count());
    t.WriteTotalTimeoutConstant = static_cast<DWORD>(timeouts.base.count());
    if (!::SetCommTimeouts(port, &t))
        failOpen(path, ::GetLastError());
}

DWORD waitMilliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // INFINITE is all ones: stay below it.
    return static_cast<DWORD>(
        std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 0x7fffffff));
}

// Cancels an overlapped operation of this thread's and waits until the system is done with
// `overlapped`; the bytes it moved before the cancel.
DWORD cancelAndCollect(HANDLE port, OVERLAPPED& overlapped) {
    ::CancelIoEx(port, &overlapped);
    DWORD moved = 0;
    if (!::GetOverlappedResult(port, &overlapped, &moved, TRUE))
        moved = static_cast<DWORD>(overlapped.InternalHigh);
    return moved;
}

} // namespace

struct SerialPort::State {
    explicit State(WriteTimeouts t)
        : timeouts(t), closeBegun(win32::makeEvent()), readDone(win32::makeEvent()),
          writeDone(win32::makeEvent()) {}

    const WriteTimeouts timeouts;
    std::atomic<bool> open{false};

    std::mutex mutex;
    // Signalled whenever a user leaves, the write turn passes on, or a close begins.
    std::condition_variable changed;
    UniqueHandle port;
    const UniqueHandle closeBegun; // set while a close waits, so a write in flight gives up
    const UniqueHandle readDone;   // for the one reading thread's overlapped reads
    const UniqueHandle writeDone;  // for the overlapped write of whoever has the write turn
    bool closing = false;
    bool writing = false; // one write() has the turn
    int users = 0;        // calls that may still use the port
};

namespace {

// Holds a count on the port's handle for one call, so close() waits for the call.
class PortUse {
public:
    PortUse(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, int& users)
        : lock_(lock), changed_(changed), users_(users) {
        ++users_;
    }
    ~PortUse() {
        if (!lock_.owns_lock())
            lock_.lock();
        --users_;
        changed_.notify_all();
    }
    PortUse(const PortUse&) = delete;
    PortUse& operator=(const PortUse&) = delete;

private:
    std::unique_lock<std::mutex>& lock_;
    std::condition_variable& changed_;
    int& users_;
};

// Bytes in the driver's input queue; line errors are cleared and otherwise ignored.
DWORD queuedInput(HANDLE port) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(port, &errors, &status))
        fail(::GetLastError());
    return status.cbInQue;
}

} // namespace

SerialPort::SerialPort(WriteTimeouts timeouts) : state_(std::make_unique<State>(timeouts)) {
    if (!state_->closeBegun || !state_->readDone || !state_->writeDone)
        throw SerialPortError(win32::errorText(::GetLastError()));
}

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
        if (state_->port)
            failOpen(path, "the serial port is already open");
    }
    checkSettings(path, settings);

    // No sharing: a port that another program holds fails here with "Access is denied".
    UniqueHandle port(::CreateFileW(win32::wideFromLocal8Bit(path).c_str(),
                                    GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
    if (!port)
        failOpen(path, ::GetLastError());
    if (::GetFileType(port.get()) != FILE_TYPE_CHAR)
        failOpen(path, "not a serial port");
    if (!::SetupComm(port.get(), kQueueSize, kQueueSize))
        failOpen(path, ::GetLastError());
    applySettings(port.get(), path, settings);
    verifySettings(port.get(), path, settings);
    applyTimeouts(port.get(), path, state_->timeouts);

    std::lock_guard lock(state_->mutex);
    state_->port = std::move(port);
    state_->open.store(true);
}

bool SerialPort::isOpen() const {
    return state_->open.load();
}

NativeHandle SerialPort::nativeHandle() const {
    std::lock_guard lock(state_->mutex);
    return state_->open ? reinterpret_cast<NativeHandle>(state_->port.get()) : kInvalidNativeHandle;
}

std::size_t SerialPort::bytesWaiting() {
    std::unique_lock lock(state_->mutex);
    if (!state_->port || state_->closing)
        throw SerialPortError("The serial port is not open");
    const HANDLE port = state_->port.get();
    PortUse use(lock, state_->changed, state_->users);
    lock.unlock();

    return queuedInput(port);
}

std::size_t SerialPort::read(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(state_->mutex);
    if (!state_->port || state_->closing)
        throw SerialPortError("The serial port is not open");
    const HANDLE port = state_->port.get();
    const HANDLE done = state_->readDone.get();
    PortUse use(lock, state_->changed, state_->users);
    lock.unlock();

    // Asking for no more than is queued keeps the read from waiting, whatever the driver
    // makes of the read time-outs.
    const DWORD count = std::min<DWORD>(
        queuedInput(port), static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD)));
    if (count == 0)
        return 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = done;
    ::ResetEvent(done);
    DWORD got = 0;
    if (!::ReadFile(port, buffer.data(), count, nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING)
        fail(::GetLastError());
    if (!::GetOverlappedResult(port, &overlapped, &got, TRUE))
        fail(::GetLastError());
    return got;
}

WriteResult SerialPort::write(std::span<const std::uint8_t> bytes, std::size_t* taken) {
    if (taken)
        *taken = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + writeTimeout(bytes.size(), state_->timeouts);

    std::unique_lock lock(state_->mutex);
    if (!state_->port || state_->closing)
        return WriteResult::Skipped;
    PortUse use(lock, state_->changed, state_->users);
    const bool gotTurn = state_->changed.wait_until(
        lock, deadline, [this] { return !state_->writing || state_->closing; });
    if (state_->closing)
        return WriteResult::Skipped;
    if (!gotTurn)
        return WriteResult::TimedOut;
    state_->writing = true;
    const HANDLE port = state_->port.get();
    const HANDLE done = state_->writeDone.get();
    const HANDLE closeBegun = state_->closeBegun.get();
    lock.unlock();

    WriteResult result = WriteResult::Written;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const DWORD count =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, MAXDWORD));
        OVERLAPPED overlapped{};
        overlapped.hEvent = done;
        ::ResetEvent(done);
        if (!::WriteFile(port, bytes.data() + written, count, nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            result = WriteResult::Failed;
            break;
        }
        // The driver times the write out too (COMMTIMEOUTS); this wait also ends it when a
        // close begins, or when a driver ignores its time-outs.
        const HANDLE waits[2] = {done, closeBegun};
        const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, waitMilliseconds(deadline));
        DWORD moved = 0;
        if (woken == WAIT_OBJECT_0) {
            if (!::GetOverlappedResult(port, &overlapped, &moved, FALSE)) {
                result = WriteResult::Failed;
                break;
            }
            written += moved;
            if (moved < count) {
                result = WriteResult::TimedOut;
                break;
            }
            continue;
        }
        written += cancelAndCollect(port, overlapped);
        if (written < bytes.size())
            result = woken == WAIT_TIMEOUT ? WriteResult::TimedOut : WriteResult::Failed;
        break;
    }
    if (taken)
        *taken = std::min(written, bytes.size());
    lock.lock();
    state_->writing = false; // `use` tells the waiting writers as it ends
    return result;
}

void SerialPort::close() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return !state_->closing; });
    if (!state_->port)
        return;
    state_->closing = true;
    state_->open.store(false);
    ::SetEvent(state_->closeBegun.get());
    // Covers a write that was issued just before the event was set, too.
    ::CancelIoEx(state_->port.get(), nullptr);
    state_->changed.notify_all();
    state_->changed.wait(lock, [this] { return state_->users == 0; });

    UniqueHandle port = std::move(state_->port);
    ::ResetEvent(state_->closeBegun.get());
    state_->closing = false;
    state_->changed.notify_all();
    lock.unlock();

    if (!port.reset())
        fail(::GetLastError());
}

std::chrono::milliseconds SerialPort::writeTimeout(std::size_t byteCount, WriteTimeouts timeouts) {
    return timeouts.perByte * static_cast<std::chrono::milliseconds::rep>(byteCount) +
           timeouts.base;
}

} // namespace keldora
