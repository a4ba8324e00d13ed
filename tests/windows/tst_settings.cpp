// The saved settings in the registry: the value types the program writes, and how it reads
// every registry type it may find there. Under Wine the registry is Wine's own.
#include <doctest.h>

#include <QSettings>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "settings/SavedSettings.h"

#include "DoctestQt.h"

using namespace keldora;

namespace {

const wchar_t kTestKey[] = L"Software\\Tovrik\\KeldoraTest";
const QString kTestStorePath = QStringLiteral("HKEY_CURRENT_USER\\Software\\Tovrik\\KeldoraTest");
const wchar_t kUserKey[] = L"Software\\Tovrik\\Keldora";

// A key of its own under HKEY_CURRENT_USER, empty at the start and removed at the end.
class TestKey {
public:
    TestKey() {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
        REQUIRE(::RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key_, nullptr) == ERROR_SUCCESS);
    }
    ~TestKey() {
        ::RegCloseKey(key_);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    }

    void set(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
        REQUIRE(::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), bytes) ==
                ERROR_SUCCESS);
    }
    void setText(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
        set(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    void setDword(const wchar_t* name, DWORD value) { set(name, REG_DWORD, &value, sizeof value); }

    // The type and the length of the data of a stored value; type REG_NONE when missing.
    std::pair<DWORD, DWORD> typeOf(const wchar_t* name) const {
        DWORD type = REG_NONE;
        DWORD bytes = 0;
        if (::RegQueryValueExW(key_, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
            return {REG_NONE, 0};
        return {type, bytes};
    }

    std::unique_ptr<QSettings> store() const {
        return std::make_unique<QSettings>(kTestStorePath, QSettings::NativeFormat);
    }

private:
    HKEY key_ = nullptr;
};

struct Stored {
    const char* name;
    DWORD type;
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> utf16(const std::wstring& text) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.c_str());
    return {begin, begin + (text.size() + 1) * sizeof(wchar_t)};
}

std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const SettingsError& error) {
        return error.what();
    }
    return "no error";
}

} // namespace

// The user's own key, for a test that needs the real store: left alone when it holds settings
// already (on a Windows machine where Keldora has run), removed at the end otherwise.
class UserKey {
public:
    UserKey() {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, kUserKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            ::RegCloseKey(key);
            inUse_ = true;
        }
    }
    ~UserKey() {
        if (!inUse_)
            ::RegDeleteTreeW(HKEY_CURRENT_USER, kUserKey);
    }
    bool inUse() const { return inUse_; }

private:
    bool inUse_ = false;
};

std::pair<DWORD, DWORD> userValueType(const wchar_t* name) {
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, kUserKey, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                       &bytes) != ERROR_SUCCESS)
        return {REG_NONE, 0};
    return {type, bytes};
}

TEST_CASE("the window's settings are saved as REG_SZ and REG_DWORD in the user's key") {
    UserKey user;
    if (user.inUse()) {
        MESSAGE("the user's own settings exist: not touched");
        return;
    }
    SettingsStore store;
    CHECK(
        store.fileName().endsWith(QStringLiteral("HKEY_CURRENT_USER\\Software\\Tovrik\\Keldora")));
    CHECK_FALSE(store.isReadable());
    const SavedSettings saved{QStringLiteral("COM7"),         6, 3, -1, 2,
                              QStringLiteral("@192.168.4.1"), 3};
    saveSettings(store, saved);

    CHECK(userValueType(L"Port") == std::pair<DWORD, DWORD>{REG_SZ, 10});
    CHECK(userValueType(L"IP").first == REG_SZ);
    for (const wchar_t* name : {L"Rate", L"Bits", L"Stop", L"Prty", L"Append"})
        CHECK(userValueType(name) == std::pair<DWORD, DWORD>{REG_DWORD, 4});

    SavedSettings loaded;
    CHECK(loadSettings(SettingsStore(), loaded, [](SettingsValue) {}));
    CHECK(loaded == saved);
}

TEST_CASE("a missing key loads nothing, an empty one fails at Rate") {
    UserKey user;
    if (user.inUse()) {
        MESSAGE("the user's own settings exist: not touched");
        return;
    }
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kUserKey);
    {
        SavedSettings loaded;
        CHECK_FALSE(loadSettings(SettingsStore(), loaded, [](SettingsValue) {}));
    }
    HKEY key = nullptr;
    REQUIRE(::RegCreateKeyExW(HKEY_CURRENT_USER, kUserKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr) == ERROR_SUCCESS);
    ::RegCloseKey(key);
    SavedSettings loaded;
    std::vector<SettingsValue> applied;
    const SettingsStore store;
    CHECK(messageOf([&] {
              loadSettings(store, loaded, [&](SettingsValue value) { applied.push_back(value); });
          }) == "Failed to get data for 'Rate'");
    CHECK(applied == std::vector<SettingsValue>{SettingsValue::Port});
}

TEST_CASE("text values by registry type") {
    const std::uint64_t qword = 5;
    const Stored rows[] = {
        {"REG_SZ", REG_SZ, utf16(L"COM5")},
        {"REG_EXPAND_SZ", REG_EXPAND_SZ, utf16(L"COM5")},
        {"REG_SZ that looks like a number", REG_SZ, utf16(L"5")},
        {"REG_SZ empty", REG_SZ, utf16(L"")},
        {"REG_SZ without data", REG_SZ, {}},
        {"REG_BINARY without data", REG_BINARY, {}},
        {"REG_DWORD", REG_DWORD, {5, 0, 0, 0}},
        {"REG_BINARY", REG_BINARY, utf16(L"COM5")},
        {"REG_QWORD",
         REG_QWORD,
         {reinterpret_cast<const std::uint8_t*>(&qword),
          reinterpret_cast<const std::uint8_t*>(&qword) + 8}},
        {"REG_MULTI_SZ", REG_MULTI_SZ, utf16(std::wstring(L"COM5\0", 5))},
        {"REG_SZ with an escaped at sign", REG_SZ, utf16(L"@@COM5")},
        // QSettings would pass this to QDataStream, which would allocate 2 GiB for the text.
        {"REG_SZ with a variant that claims 2 GiB", REG_SZ,
         utf16(std::wstring(L"@Variant(\0\0\0\n\x7f\xff\xff\xff)", 18))},
    };
    const char* expected[] = {"COM5",
                              "COM5",
                              "5",
                              "",
                              "",
                              "",
                              "Invalid data type for 'Port'",
                              "Invalid data type for 'Port'",
                              "Invalid data type for 'Port'",
                              "Invalid data type for 'Port'",
                              "@COM5",
                              ""};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        CAPTURE(rows[i].name);
        TestKey key;
        key.set(L"Port", rows[i].type, rows[i].data.data(),
                static_cast<DWORD>(rows[i].data.size()));
        const auto store = key.store();
        std::string got;
        const std::string error =
            messageOf([&] { got = readTextValue(*store, QStringLiteral("Port")).toStdString(); });
        CHECK((error == "no error" ? got : error) == std::string(expected[i]));
    }
    TestKey key;
    CHECK(readTextValue(*key.store(), QStringLiteral("Port")).isEmpty());
}

TEST_CASE("integer values by registry type") {
    const std::uint64_t qword = 5;
    const Stored rows[] = {
        {"REG_DWORD", REG_DWORD, {6, 0, 0, 0}},
        {"REG_DWORD all ones", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"REG_SZ of one digit (4 bytes)", REG_SZ, utf16(L"5")},
        {"REG_SZ of two digits (6 bytes)", REG_SZ, utf16(L"12")},
        {"REG_BINARY of 4 bytes", REG_BINARY, {6, 0, 0, 0}},
        {"REG_BINARY of 2 bytes", REG_BINARY, {6, 0}},
        {"REG_BINARY of 5 bytes", REG_BINARY, {6, 0, 0, 0, 0}},
        {"REG_BINARY without data", REG_BINARY, {}},
        {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 6}},
        {"REG_QWORD",
         REG_QWORD,
         {reinterpret_cast<const std::uint8_t*>(&qword),
          reinterpret_cast<const std::uint8_t*>(&qword) + 8}},
    };
    const char* expected[] = {"6",
                              "-1",
                              "Invalid data type for 'Rate'",
                              "Failed to get data for 'Rate'",
                              "Invalid data type for 'Rate'",
                              "Invalid data type for 'Rate'",
                              "Failed to get data for 'Rate'",
                              "Invalid data type for 'Rate'",
                              "Invalid data type for 'Rate'",
                              "Failed to get data for 'Rate'"};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        CAPTURE(rows[i].name);
        TestKey key;
        key.set(L"Rate", rows[i].type, rows[i].data.data(),
                static_cast<DWORD>(rows[i].data.size()));
        const auto store = key.store();
        int got = 0;
        const std::string error =
            messageOf([&] { got = readIntegerValue(*store, QStringLiteral("Rate")); });
        CHECK((error == "no error" ? std::to_string(got) : error) == std::string(expected[i]));
    }
    TestKey key;
    CHECK(messageOf([&] { readIntegerValue(*key.store(), QStringLiteral("Rate")); }) ==
          "Failed to get data for 'Rate'");
}

TEST_CASE("what QSettings itself makes of registry types") {
    // Why the registry is asked for a value's type: QSettings alone reads binary data as text,
    // so a REG_BINARY "Port" would pass for a port name and a REG_BINARY "Rate" of two bytes
    // "5\0" for the number 5.
    TestKey key;
    key.set(L"Binary", REG_BINARY, L"COM5", 8);
    key.setDword(L"Dword", 7);
    const std::uint64_t qword = 5;
    key.set(L"Qword", REG_QWORD, &qword, sizeof qword);
    const auto store = key.store();
    const QVariant binary = store->value(QStringLiteral("Binary"));
    CHECK(binary.typeId() == QMetaType::QString);
    CHECK(binary.toString() == QStringLiteral("COM5"));
    CHECK(store->value(QStringLiteral("Dword")).typeId() == QMetaType::Int);
    CHECK(store->value(QStringLiteral("Qword")).typeId() == QMetaType::LongLong);
}
