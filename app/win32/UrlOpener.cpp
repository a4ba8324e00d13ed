// Web addresses on Windows: the shell's default action for the address, whose result says
// whether anything could open it.
#include "app/UrlOpener.h"

#include <string>

#include <windows.h>

#include <shellapi.h>

namespace keldora {

namespace {

// ShellExecuteW returns a value above 32 on success, an error code at or below it otherwise.
constexpr INT_PTR kShellExecuteFailedAtOrBelow = 32;

} // namespace

struct UrlOpener::Watch {};

UrlOpener::UrlOpener(QObject* parent) : QObject(parent) {}

UrlOpener::~UrlOpener() = default;

void UrlOpener::open(const QString& address, quintptr parentWindow, Told told) {
    ++untold_;
    const std::wstring encoded = QString::fromLatin1(encodedAddress(address)).toStdWString();
    // The default action: no verb, no parameters, no working folder.
    const HINSTANCE result = ::ShellExecuteW(reinterpret_cast<HWND>(parentWindow), L"",
                                             encoded.c_str(), L"", L"", SW_SHOW);
    tellLater(std::move(told), reinterpret_cast<INT_PTR>(result) > kShellExecuteFailedAtOrBelow);
}

void UrlOpener::ended(Watch*) {}

} // namespace keldora
