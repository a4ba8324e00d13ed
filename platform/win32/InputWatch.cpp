#include "platform/InputWatch.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QWinEventNotifier>

#include <memory>

#include <windows.h>

#include "platform/LocalPort.h"
#include "platform/win32/UniqueHandle.h"

namespace keldora {

namespace {

// How often the input queue is looked at when the driver cannot wait for input: the poll's
// own interval, so such a port costs what a poll without the wait would.
constexpr int kQueueCheckMs = 5;

// What an ended wait says.
enum class WaitEnd { Input, NoWait, Failure };

} // namespace

// An overlapped WaitCommEvent for the arrival of a character; its event wakes the thread's
// event loop through a QWinEventNotifier. A driver that cannot wait (Wine's COM links to
// pseudo-terminals end every wait at once, cancelled) has its input queue checked on a timer.
// A port that is a socket is watched as sockets are, by the event loop itself.
struct InputWatch::Watcher {
    explicit Watcher(HANDLE p) : port(p), done(win32::makeEvent()), notifier(done.get()) {
        notifier.setEnabled(false);
        queueCheck.setInterval(kQueueCheckMs);
    }
    explicit Watcher(qintptr s)
        : port(INVALID_HANDLE_VALUE),
          socket(std::make_unique<QSocketNotifier>(s, QSocketNotifier::Read)) {
        socket->setEnabled(false);
    }

    // Starts the wait; false when the port takes none (it has failed, or was closed).
    bool arm() {
        if (!done || !::SetCommMask(port, EV_RXCHAR))
            return false;
        overlapped = OVERLAPPED{};
        overlapped.hEvent = done.get();
        ::ResetEvent(done.get());
        events = 0;
        if (::WaitCommEvent(port, &events, &overlapped)) {
            ::SetEvent(done.get());
            return true;
        }
        if (::GetLastError() != ERROR_IO_PENDING)
            return false;
        pending = true;
        // Characters that were queued before the wait began raise no event of their own.
        if (queued() != 0) {
            cancel();
            ::SetEvent(done.get());
        }
        return true;
    }

    // Ends a pending wait and waits until the system is done with `overlapped`. A close of the
    // port cancels the wait too; the event tells either way.
    void cancel() {
        if (!pending)
            return;
        ::CancelIoEx(port, &overlapped);
        ::WaitForSingleObject(done.get(), INFINITE);
        pending = false;
    }

    // Characters in the input queue; -1 when the port fails.
    long long queued() const {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(port, &errors, &status))
            return -1;
        return status.cbInQue;
    }

    // Collects the wait that ended.
    WaitEnd collect() {
        DWORD unused = 0;
        const BOOL ok = ::GetOverlappedResult(port, &overlapped, &unused, FALSE);
        const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
        pending = false;
        if (ok && (events & EV_RXCHAR) != 0)
            return WaitEnd::Input;
        if (!ok && error == ERROR_OPERATION_ABORTED && queued() == 0)
            return WaitEnd::NoWait;
        return WaitEnd::Failure;
    }

    const HANDLE port;
    win32::UniqueHandle done;
    QWinEventNotifier notifier;
    QTimer queueCheck;
    OVERLAPPED overlapped{};
    DWORD events = 0;
    bool pending = false;     // a WaitCommEvent is in flight
    bool checksQueue = false; // the driver cannot wait: the timer looks instead
    std::unique_ptr<QSocketNotifier> socket;
};

InputWatch::InputWatch(LocalPort& port, QObject* parent)
    : QObject(parent),
      watcher_(port.isSocket()
                   ? std::make_unique<Watcher>(static_cast<qintptr>(port.nativeHandle()))
                   : std::make_unique<Watcher>(reinterpret_cast<HANDLE>(port.nativeHandle()))) {
    Watcher& w = *watcher_;
    if (w.socket) {
        connect(w.socket.get(), &QSocketNotifier::activated, this, [this] {
            watcher_->socket->setEnabled(false);
            emit inputArrived();
        });
        return;
    }
    // One signal per enabling: the poll drains the port before it sleeps again. A failing port
    // wakes the poll too, which then finds out.
    connect(&w.notifier, &QWinEventNotifier::activated, this, [this] {
        Watcher& w = *watcher_;
        w.notifier.setEnabled(false);
        if (w.collect() == WaitEnd::NoWait) {
            w.checksQueue = true;
            w.queueCheck.start();
            return;
        }
        emit inputArrived();
    });
    connect(&w.queueCheck, &QTimer::timeout, this, [this] {
        Watcher& w = *watcher_;
        if (w.queued() == 0)
            return;
        w.queueCheck.stop();
        emit inputArrived();
    });
}

InputWatch::~InputWatch() {
    watcher_->notifier.setEnabled(false);
    watcher_->cancel();
}

void InputWatch::setEnabled(bool enabled) {
    Watcher& w = *watcher_;
    if (w.socket) {
        w.socket->setEnabled(enabled);
        return;
    }
    if (!enabled) {
        w.queueCheck.stop();
        w.notifier.setEnabled(false);
        w.cancel();
        return;
    }
    if (isEnabled())
        return;
    if (w.checksQueue) {
        w.queueCheck.start();
        return;
    }
    // A port that takes no wait is failing: tell the poll at once, as a readable descriptor would.
    if (!w.arm())
        ::SetEvent(w.done.get());
    w.notifier.setEnabled(true);
}

bool InputWatch::isEnabled() const {
    if (watcher_->socket)
        return watcher_->socket->isEnabled();
    return watcher_->notifier.isEnabled() || watcher_->queueCheck.isActive();
}

} // namespace keldora
