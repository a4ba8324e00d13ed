// The saved settings in the registry: the value types the program writes, and how it reads
// every registry type it may find there. Under Wine the registry is Wine's own.
#include <doctest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "settings/RegistrySettingsStore.h"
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

    std::unique_ptr<SettingsStore> store() const {
        return std::make_unique<RegistrySettingsStore>(kTestStorePath);
    }

private:
    HKEY key_ = nullptr;
};

struct Stored {
    const char* name;
    DWORD type;
    std::vector<std::uint8_t> data;
    std::string expected; // the text or number read, or the error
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

// The type and the length of the data of a value of a key under HKEY_CURRENT_USER; type
// REG_NONE when missing.
std::pair<DWORD, DWORD> valueType(const wchar_t* key, const wchar_t* name) {
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                       &bytes) != ERROR_SUCCESS)
        return {REG_NONE, 0};
    return {type, bytes};
}

std::pair<DWORD, DWORD> userValueType(const wchar_t* name) {
    return valueType(kUserKey, name);
}

TEST_CASE("the window's settings are saved as REG_SZ and REG_DWORD in the user's key") {
    UserKey user;
    if (user.inUse()) {
        MESSAGE("the user's own settings exist: not touched");
        return;
    }
    const auto store = openSettingsStore();
    CHECK(store->fileName() == QStringLiteral("HKEY_CURRENT_USER\\Software\\Tovrik\\Keldora"));
    CHECK_FALSE(store->isReadable());
    const SavedSettings saved{QStringLiteral("COM7"),         6, 3, -1, 2,
                              QStringLiteral("@192.168.4.1"), 3};
    saveSettings(*store, saved);

    CHECK(userValueType(L"Port") == std::pair<DWORD, DWORD>{REG_SZ, 10});
    // As it is: "@192.168.4.1" and its terminating NUL.
    CHECK(userValueType(L"IP") == std::pair<DWORD, DWORD>{REG_SZ, 26});
    for (const wchar_t* name : {L"Rate", L"Bits", L"Stop", L"Prty", L"Append"})
        CHECK(userValueType(name) == std::pair<DWORD, DWORD>{REG_DWORD, 4});

    SavedSettings loaded;
    CHECK(loadSettings(*openSettingsStore(), loaded, [](SettingsValue) {}));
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
        CHECK_FALSE(loadSettings(*openSettingsStore(), loaded, [](SettingsValue) {}));
    }
    HKEY key = nullptr;
    REQUIRE(::RegCreateKeyExW(HKEY_CURRENT_USER, kUserKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr) == ERROR_SUCCESS);
    ::RegCloseKey(key);
    SavedSettings loaded;
    std::vector<SettingsValue> applied;
    const auto store = openSettingsStore();
    CHECK(messageOf([&] {
              loadSettings(*store, loaded, [&](SettingsValue value) { applied.push_back(value); });
          }) == "Failed to get data for 'Rate'");
    CHECK(applied == std::vector<SettingsValue>{SettingsValue::Port});
}

TEST_CASE("text values by registry type") {
    const std::uint64_t qword = 5;
    const std::wstring hugeVariant(L"@Variant(\0\0\0\n\x7f\xff\xff\xff)", 18);
    const Stored rows[] = {
        {"REG_SZ", REG_SZ, utf16(L"COM5"), "COM5"},
        {"REG_EXPAND_SZ", REG_EXPAND_SZ, utf16(L"COM5"), "COM5"},
        {"REG_SZ that looks like a number", REG_SZ, utf16(L"5"), "5"},
        {"REG_SZ empty", REG_SZ, utf16(L""), ""},
        {"REG_SZ without data", REG_SZ, {}, ""},
        {"REG_BINARY without data", REG_BINARY, {}, ""},
        {"REG_DWORD", REG_DWORD, {5, 0, 0, 0}, "Invalid data type for 'Port'"},
        {"REG_BINARY", REG_BINARY, utf16(L"COM5"), "Invalid data type for 'Port'"},
        {"REG_QWORD",
         REG_QWORD,
         {reinterpret_cast<const std::uint8_t*>(&qword),
          reinterpret_cast<const std::uint8_t*>(&qword) + 8},
         "Invalid data type for 'Port'"},
        {"REG_MULTI_SZ", REG_MULTI_SZ, utf16(std::wstring(L"COM5\0", 5)),
         "Invalid data type for 'Port'"},
        // Text is read as it is stored: nothing in it stands for another type.
        {"REG_SZ with two at signs", REG_SZ, utf16(L"@@COM5"), "@@COM5"},
        {"REG_SZ in QSettings' form for a text", REG_SZ, utf16(L"@String(COM3)"), "@String(COM3)"},
        {"REG_SZ with a variant that claims 2 GiB", REG_SZ, utf16(hugeVariant),
         QString::fromStdWString(hugeVariant).toStdString()},
    };
    for (const Stored& row : rows) {
        CAPTURE(row.name);
        TestKey key;
        key.set(L"Port", row.type, row.data.data(), static_cast<DWORD>(row.data.size()));
        const auto store = key.store();
        std::string got;
        const std::string error =
            messageOf([&] { got = store->readText(QStringLiteral("Port")).toStdString(); });
        CHECK((error == "no error" ? got : error) == row.expected);
    }
    TestKey key;
    CHECK(key.store()->readText(QStringLiteral("Port")).isNull());
}

TEST_CASE("integer values by registry type") {
    const std::uint64_t qword = 5;
    const Stored rows[] = {
        {"REG_DWORD", REG_DWORD, {6, 0, 0, 0}, "6"},
        {"REG_DWORD all ones", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
        {"REG_SZ of one digit (4 bytes)", REG_SZ, utf16(L"5"), "Invalid data type for 'Rate'"},
        {"REG_SZ of two digits (6 bytes)", REG_SZ, utf16(L"12"), "Failed to get data for 'Rate'"},
        {"REG_BINARY of 4 bytes", REG_BINARY, {6, 0, 0, 0}, "Invalid data type for 'Rate'"},
        {"REG_BINARY of 2 bytes", REG_BINARY, {6, 0}, "Invalid data type for 'Rate'"},
        {"REG_BINARY of 5 bytes", REG_BINARY, {6, 0, 0, 0, 0}, "Failed to get data for 'Rate'"},
        {"REG_BINARY without data", REG_BINARY, {}, "Invalid data type for 'Rate'"},
        {"REG_DWORD_BIG_ENDIAN",
         REG_DWORD_BIG_ENDIAN,
         {0, 0, 0, 6},
         "Invalid data type for 'Rate'"},
        {"REG_QWORD",
         REG_QWORD,
         {reinterpret_cast<const std::uint8_t*>(&qword),
          reinterpret_cast<const std::uint8_t*>(&qword) + 8},
         "Failed to get data for 'Rate'"},
    };
    for (const Stored& row : rows) {
        CAPTURE(row.name);
        TestKey key;
        key.set(L"Rate", row.type, row.data.data(), static_cast<DWORD>(row.data.size()));
        const auto store = key.store();
        int got = 0;
        const std::string error =
            messageOf([&] { got = store->readInteger(QStringLiteral("Rate")); });
        CHECK((error == "no error" ? std::to_string(got) : error) == row.expected);
    }
    TestKey key;
    CHECK(messageOf([&] { key.store()->readInteger(QStringLiteral("Rate")); }) ==
          "Failed to get data for 'Rate'");
}

TEST_CASE("writes create the key and store texts as they are") {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    {
        RegistrySettingsStore store(kTestStorePath);
        CHECK_FALSE(store.isReadable());
        store.writeText(QStringLiteral("Port"), QStringLiteral("@String(COM3)"));
        store.writeText(QStringLiteral("IP"), QString());
        store.writeInteger(QStringLiteral("Rate"), -1);
        store.writeInteger(QStringLiteral("Bits"), 2147483647);
    }
    CHECK(valueType(kTestKey, L"Port") == std::pair<DWORD, DWORD>{REG_SZ, 28});
    CHECK(valueType(kTestKey, L"IP") == std::pair<DWORD, DWORD>{REG_SZ, 2});
    CHECK(valueType(kTestKey, L"Rate") == std::pair<DWORD, DWORD>{REG_DWORD, 4});
    const RegistrySettingsStore store(kTestStorePath);
    CHECK(store.isReadable());
    CHECK(store.info(QStringLiteral("Port")).type == SettingType::Text);
    CHECK(store.info(QStringLiteral("Rate")).type == SettingType::Integer32);
    CHECK(store.info(QStringLiteral("Stop")).type == SettingType::Missing);
    CHECK(store.readText(QStringLiteral("Port")) == QStringLiteral("@String(COM3)"));
    CHECK(store.readText(QStringLiteral("IP")).isEmpty());
    CHECK(store.readInteger(QStringLiteral("Rate")) == -1);
    CHECK(store.readInteger(QStringLiteral("Bits")) == 2147483647);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
}

TEST_CASE("a key that cannot be opened for writing saves nothing, without a report") {
    RegistrySettingsStore store(QStringLiteral("HKEY_NO_SUCH_ROOT\\Software\\Tovrik\\Keldora"));
    CHECK_FALSE(store.isReadable());
    CHECK(messageOf([&] { saveSettings(store, SavedSettings{}); }) == "no error");
}
