#pragma once

#include <utility>

#include <windows.h>

namespace keldora::win32 {

// Owns one kernel object handle (a port, an event) and closes it once.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    // Both "no handle" values of the Win32 API count as none.
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    // Closes the held handle; false when the system failed to close it.
    bool reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        bool closed = true;
        if (valid())
            closed = ::CloseHandle(handle_) != 0;
        handle_ = handle;
        return closed;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A manual-reset event, not signalled, for overlapped operations and wake-ups.
inline UniqueHandle makeEvent() {
    return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

} // namespace keldora::win32
