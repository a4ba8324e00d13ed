#pragma once

#include <QMetaObject>
#include <QObject>

// ThreadSanitizer builds: Qt itself is not instrumented, so the lock under which it hands a
// queued call from one thread to another is invisible, and the call object a worker builds
// looks like a race when the receiving thread runs it. The hand-over is left out of view.
#if defined(__SANITIZE_THREAD__)
#define KELDORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELDORA_TSAN 1
#endif
#endif

#ifdef KELDORA_TSAN
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace keldora {

// Runs `method` on `receiver` soon, on the thread `receiver` lives in; callable from any thread.
template <typename Receiver, typename Method>
void callOnOwnThread(Receiver* receiver, Method method) {
#ifdef KELDORA_TSAN
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    QMetaObject::invokeMethod(receiver, method, Qt::QueuedConnection);
#ifdef KELDORA_TSAN
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
}

} // namespace keldora
