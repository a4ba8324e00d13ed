#include "platform/TerminationSignals.h"

#include <QWinEventNotifier>

#include <atomic>
#include <csignal>

#include <windows.h>

#include "platform/win32/UniqueHandle.h"

namespace keldora {

namespace {

// How long the console may wait for the run to end after its window was closed, or the user
// logs off, before Windows ends the process anyway (it allows about five seconds).
constexpr DWORD kCloseGraceMs = 4500;

// The console's handler runs on a thread of its own; it only sets events.
std::atomic<HANDLE> gRequested{nullptr}; // set when a stop is asked for
std::atomic<HANDLE> gFinished{nullptr};  // set when the owner has gone
std::atomic<int> gSignalNumber{0};
std::atomic<bool> gAsked{false}; // a stop was asked for, told or not yet

BOOL WINAPI onConsoleEvent(DWORD event) {
    const HANDLE requested = gRequested.load();
    if (requested == nullptr)
        return FALSE;
    // Ctrl-C is the console's SIGINT; Ctrl-Break, closing the console and the end of the
    // session ask the program to terminate.
    gSignalNumber.store(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
    gAsked.store(true);
    ::SetEvent(requested);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Returning lets Windows end the process at once: give the run its time to stop.
        if (const HANDLE finished = gFinished.load())
            ::WaitForSingleObject(finished, kCloseGraceMs);
    }
    return TRUE;
}

// A program without a console or a window of its own is asked to end by a message to its
// top-level windows (taskkill without /F, the end of the session): a hidden one takes it.
const wchar_t kWindowClass[] = L"KeldoraTerminationRequests";

LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const bool asked = message == WM_CLOSE || (message == WM_ENDSESSION && wParam != 0);
    if (asked) {
        if (const HANDLE requested = gRequested.load()) {
            gSignalNumber.store(SIGTERM);
            gAsked.store(true);
            ::SetEvent(requested);
        }
        if (message == WM_CLOSE)
            return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

HWND createMessageWindow() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &onWindowMessage;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassExW(&windowClass);
    // A top-level window, never shown; a message-only one would not receive these.
    return ::CreateWindowExW(0, kWindowClass, L"keldora", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                             nullptr, windowClass.hInstance, nullptr);
}

} // namespace

struct TerminationSignals::State {
    win32::UniqueHandle requested = win32::makeEvent();
    win32::UniqueHandle finished = win32::makeEvent();
    std::unique_ptr<QWinEventNotifier> notifier;
    HWND window = nullptr;
};

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent), state_(std::make_unique<State>()) {
    if (!state_->requested || !state_->finished)
        return;
    gAsked.store(false);
    gFinished.store(state_->finished.get());
    gRequested.store(state_->requested.get());
    ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
    state_->window = createMessageWindow();

    state_->notifier = std::make_unique<QWinEventNotifier>(state_->requested.get());
    connect(state_->notifier.get(), &QWinEventNotifier::activated, this, [this] {
        ::ResetEvent(state_->requested.get());
        emit terminationRequested(gSignalNumber.load());
    });
}

bool TerminationSignals::requested() {
    return gAsked.load();
}

TerminationSignals::~TerminationSignals() {
    if (!state_->notifier)
        return;
    ::SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
    if (state_->window != nullptr)
        ::DestroyWindow(state_->window);
    gRequested.store(nullptr);
    state_->notifier.reset();
    ::SetEvent(state_->finished.get());
    gFinished.store(nullptr);
}

} // namespace keldora
