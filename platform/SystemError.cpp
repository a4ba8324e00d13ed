#include "platform/SystemError.h"

#include <cstring>

namespace keldora {

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] const char* errorTextOf(const char* text, const char* /*buffer*/) {
    return text;
}
[[maybe_unused]] const char* errorTextOf(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}

} // namespace

std::string systemErrorText(int error) {
    char buffer[256] = {};
    return errorTextOf(::strerror_r(error, buffer, sizeof buffer), buffer);
}

} // namespace keldora
