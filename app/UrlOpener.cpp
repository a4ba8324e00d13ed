#include "app/UrlOpener.h"

#include <utility>

namespace keldora {

void UrlOpener::open(const QUrl& url, quintptr parentWindow, Told told) {
    open(QString::fromLatin1(url.toEncoded()), parentWindow, std::move(told));
}

QByteArray UrlOpener::encodedAddress(const QString& address) {
    // The reserved characters of a URL and '%', so that escapes already there stay as they are.
    return QUrl::toPercentEncoding(address, QByteArrayLiteral("!#$%&'()*+,/:;=?@[]"));
}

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
