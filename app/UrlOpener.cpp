#include "app/UrlOpener.h"

#include <utility>

namespace keldora {

void UrlOpener::open(const QUrl& url, quintptr parentWindow, Told told) {
    open(QString::fromLatin1(url.toEncoded()), parentWindow, std::move(told));
}

QByteArray UrlOpener::encodedAddress(const QString& address) {
    // A URL's unreserved and reserved characters stay, and '%', so that escapes already there
    // stay as they are (QUrl::toPercentEncoding() always encodes '%').
    static const QByteArray kKept = QByteArrayLiteral("-._~!#$%&'()*+,/:;=?@[]");
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray encoded;
    for (const char c : address.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || kKept.contains(c)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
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
