// The opener of web addresses on Windows: the shell's answer to an address decides whether it
// counts as opened. Addresses of schemes of the test's own, registered for this user, stand in
// for web pages, so that no browser ever starts.
#include <doctest.h>

#include <QUrl>

#include <optional>
#include <string>

#include <windows.h>

#include "app/UrlOpener.h"

#include "DoctestQt.h"
#include "WindowsTestEnvironment.h"

using namespace keldora;

namespace {

const wchar_t kScheme[] = L"Software\\Classes\\keldora-test-opens";
const wchar_t kCommand[] = L"Software\\Classes\\keldora-test-opens\\shell\\open\\command";

// A scheme whose default action runs a command that does nothing and ends at once. Windows
// reads this user's classes; Wine only the machine's, which it lets anyone write.
class RegisteredScheme {
public:
    RegisteredScheme() : root_(test::runsUnderWine() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER) {
        ::RegDeleteTreeW(root_, kScheme);
        setText(kScheme, nullptr, L"URL:keldora test");
        setText(kScheme, L"URL Protocol", L"");
        wchar_t system[MAX_PATH] = {};
        REQUIRE(::GetSystemDirectoryW(system, MAX_PATH) > 0);
        setText(kCommand, nullptr, L"\"" + std::wstring(system) + L"\\cmd.exe\" /c exit 0");
    }
    ~RegisteredScheme() { ::RegDeleteTreeW(root_, kScheme); }

private:
    void setText(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
        HKEY handle = nullptr;
        REQUIRE(::RegCreateKeyExW(root_, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                                  nullptr) == ERROR_SUCCESS);
        const LSTATUS written =
            ::RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(handle);
        REQUIRE(written == ERROR_SUCCESS);
    }

    HKEY root_;
};

std::optional<bool> openAndWait(UrlOpener& opener, const QUrl& url) {
    std::optional<bool> told;
    opener.open(url, 0, [&](bool opened) { told = opened; });
    // Told later, through the event loop, never inside open().
    CHECK_FALSE(told.has_value());
    CHECK(opener.waiting() == 1);
    test::spinUntil([&] { return told.has_value(); });
    CHECK(opener.waiting() == 0);
    return told;
}

} // namespace

TEST_CASE("url opener: an address of a scheme that nothing handles is not opened") {
    test::application();
    UrlOpener opener;
    CHECK(openAndWait(opener, QUrl(QStringLiteral("keldora-test-nothing:anything"))) ==
          std::optional<bool>(false));
}

TEST_CASE("url opener: an address whose handler starts is opened") {
    test::application();
    RegisteredScheme scheme;
    UrlOpener opener;
    CHECK(openAndWait(opener, QUrl(QStringLiteral("keldora-test-opens:page"))) ==
          std::optional<bool>(true));
}
