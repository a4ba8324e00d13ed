#pragma once

#include <QObject>
#include <QUrl>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace keldora {

// Hands a web address to the desktop and learns whether it could open it: on Linux from the
// exit status of xdg-open, which it runs itself (it starts whatever the desktop opens addresses
// with, or fails when there is nothing); on Windows from what ShellExecuteW returns. The
// caller's thread never waits: the result comes back through its event loop.
class UrlOpener : public QObject {
    Q_OBJECT

public:
    using Told = std::function<void(bool opened)>;

    // An xdg-open still running after this long has found a program to open the address with
    // (a browser that it runs in the foreground until the user closes it): the address counts
    // as opened.
    static constexpr std::chrono::milliseconds kResultWait{5000};
    // Openers watched at once. Each holds a descriptor until its program ends; beyond this
    // many a further address counts as not opened, so that the user can copy it.
    static constexpr std::size_t kMaxWatched = 16;

    explicit UrlOpener(QObject* parent = nullptr);
    // Openers still running are left running: closing Keldora never closes a browser.
    ~UrlOpener() override;

    // Opens `url`; `parentWindow` is the native window that a dialog of the system belongs to
    // (0: none). `told` runs once, later, on this object's thread, and never after the opener
    // is destroyed.
    void open(const QUrl& url, quintptr parentWindow, Told told);
    // The same for an address as text, which need not be a valid URL (a device address with a
    // space in it): what is not a URL's character is percent-encoded for the system.
    void open(const QString& address, quintptr parentWindow, Told told);
    // `address` with every byte of its UTF-8 that is neither a URL's character nor a '%'
    // percent-encoded: "http://my host/" gives "http://my%20host/".
    static QByteArray encodedAddress(const QString& address);
    // Addresses whose result has not been told yet.
    std::size_t waiting() const;

private:
    struct Watch; // a running opener (Linux)
    // Tells a result later, through the event loop.
    void tellLater(Told told, bool opened);
    void tell(const Told& told, bool opened);
    void ended(Watch* watch);

    std::vector<std::unique_ptr<Watch>> watches_;
    std::size_t untold_ = 0;
};

} // namespace keldora
