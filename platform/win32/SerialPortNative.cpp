#include "platform/SerialPortNative.h"

#include <algorithm>

#include <windows.h>

#include "platform/Deadline.h"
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

[[noreturn]] void fail(DWORD error) {
    throw SerialPortError(win32::errorText(error));
}

[[noreturn]] void failOpen(const std::string& path, DWORD error) {
    keldora::failOpen(path, win32::errorText(error));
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

std::optional<Parity> parityOf(BYTE code) {
    switch (code) {
    case NOPARITY:
        return Parity::None;
    case ODDPARITY:
        return Parity::Odd;
    case EVENPARITY:
        return Parity::Even;
    default:
        return std::nullopt;
    }
}

int stopBitsOf(BYTE code) {
    return code == ONESTOPBIT ? 1 : code == TWOSTOPBITS ? 2 : 0;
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

HeldLine heldLine(HANDLE port, const std::string& path) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb))
        failOpen(path, ::GetLastError());
    HeldLine held;
    held.baudRate = dcb.BaudRate;
    held.dataBits = dcb.ByteSize;
    held.stopBits = stopBitsOf(dcb.StopBits);
    held.parity = parityOf(dcb.Parity);
    held.flowControl = dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fOutX || dcb.fInX ||
                       dcb.fDtrControl == DTR_CONTROL_HANDSHAKE ||
                       dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ||
                       dcb.fRtsControl == RTS_CONTROL_TOGGLE;
    return held;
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

// Cancels an overlapped operation of this thread's and waits until the system is done with
// `overlapped`; the bytes it moved before the cancel.
DWORD cancelAndCollect(HANDLE port, OVERLAPPED& overlapped) {
    ::CancelIoEx(port, &overlapped);
    DWORD moved = 0;
    if (!::GetOverlappedResult(port, &overlapped, &moved, TRUE))
        moved = static_cast<DWORD>(overlapped.InternalHigh);
    return moved;
}

// Bytes in the driver's input queue; line errors are cleared and otherwise ignored.
DWORD queuedInput(HANDLE port) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(port, &errors, &status))
        fail(::GetLastError());
    return status.cbInQue;
}

} // namespace

struct SerialPortNative::Handles {
    explicit Handles(WriteTimeouts t)
        : timeouts(t), closeBegun(win32::makeEvent()), readDone(win32::makeEvent()),
          writeDone(win32::makeEvent()) {}

    const WriteTimeouts timeouts;
    UniqueHandle port;
    const UniqueHandle closeBegun; // set while a close waits, so a write in flight gives up
    const UniqueHandle readDone;   // for the one reading thread's overlapped reads
    const UniqueHandle writeDone;  // for the overlapped write of whoever has the write turn
};

SerialPortNative::SerialPortNative(WriteTimeouts timeouts)
    : handles_(std::make_unique<Handles>(timeouts)) {
    if (!handles_->closeBegun || !handles_->readDone || !handles_->writeDone)
        throw SerialPortError(win32::errorText(::GetLastError()));
}

SerialPortNative::~SerialPortNative() = default;

void SerialPortNative::open(const std::string& path, const LineSettings& settings) {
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
    checkHeld(path, settings, heldLine(port.get(), path), false);
    applyTimeouts(port.get(), path, handles_->timeouts);

    handles_->port = std::move(port);
}

NativeHandle SerialPortNative::handle() const {
    return reinterpret_cast<NativeHandle>(handles_->port.get());
}

std::size_t SerialPortNative::bytesWaiting() {
    return queuedInput(handles_->port.get());
}

std::size_t SerialPortNative::read(std::span<std::uint8_t> buffer) {
    const HANDLE port = handles_->port.get();
    const HANDLE done = handles_->readDone.get();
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

WriteResult SerialPortNative::write(std::span<const std::uint8_t> bytes,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::size_t& taken) {
    const HANDLE port = handles_->port.get();
    const HANDLE done = handles_->writeDone.get();
    const HANDLE closeBegun = handles_->closeBegun.get();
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
        const DWORD woken = ::WaitForMultipleObjects(
            2, waits, FALSE, static_cast<DWORD>(millisecondsUntil(deadline).count()));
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
    taken = std::min(written, bytes.size());
    return result;
}

void SerialPortNative::abortWrites() {
    ::SetEvent(handles_->closeBegun.get());
    // Covers a write that was issued just before the event was set, too.
    ::CancelIoEx(handles_->port.get(), nullptr);
}

std::optional<std::string> SerialPortNative::close() {
    ::ResetEvent(handles_->closeBegun.get());
    if (!handles_->port.reset())
        return win32::errorText(::GetLastError());
    return std::nullopt;
}

} // namespace keldora
