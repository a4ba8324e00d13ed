#pragma once

namespace keldora::test {

// Built with ThreadSanitizer (gcc defines the macro, clang answers __has_feature).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Why a test of single-threaded window code skips under ThreadSanitizer: Qt, which is not
// instrumented, hands some of its painting and its file dialog's folder reading to threads of
// its own, and ThreadSanitizer cannot see how Qt hands the work over.
inline constexpr char kQtThreadsUnseen[] =
    "Qt paints or reads folders here on threads of its own, whose hand-over ThreadSanitizer "
    "cannot see in an uninstrumented Qt; this window code runs on one thread";

} // namespace keldora::test
