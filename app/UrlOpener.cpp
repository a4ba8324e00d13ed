#include "app/UrlOpener.h"

#include <utility>

namespace keldora {

std::size_t UrlOpener::waiting() const {
    return untold_;
}

void UrlOpener::tellLater(Told told, bool opened) {
    QMetaObject::invokeMethod(
        this, [this, told = std::move(told), opened] { tell(told, opened); }, Qt::QueuedConnection);
}

void UrlOpener::tell(const Told& told, bool opened) {
    --untold_;
    // The caller may show a box here, whose event loop reaches this object again.
    if (told)
        told(opened);
}

} // namespace keldora
