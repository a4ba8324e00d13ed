// The port list from the registry's serial port map, read from a map of the test's own.
#include <doctest.h>

#include <QStringList>

#include <string>

#include <windows.h>

#include "app/PortList.h"
#include "app/win32/SerialPortMap.h"

#include "DoctestQt.h"

using namespace keldora;

namespace {

const wchar_t kTestMap[] = L"Software\\Tovrik\\KeldoraTestSerialMap";
const QString kTestMapPath =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Tovrik\\KeldoraTestSerialMap");

class TestMap {
public:
    TestMap() {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestMap);
        REQUIRE(::RegCreateKeyExW(HKEY_CURRENT_USER, kTestMap, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key_, nullptr) == ERROR_SUCCESS);
    }
    ~TestMap() {
        ::RegCloseKey(key_);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestMap);
    }
    void add(const wchar_t* device, const std::wstring& port, DWORD type = REG_SZ) {
        REQUIRE(::RegSetValueExW(key_, device, 0, type, reinterpret_cast<const BYTE*>(port.c_str()),
                                 static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t))) ==
                ERROR_SUCCESS);
    }
    void addRaw(const wchar_t* device, DWORD type, const void* data, DWORD bytes) {
        REQUIRE(::RegSetValueExW(key_, device, 0, type, static_cast<const BYTE*>(data), bytes) ==
                ERROR_SUCCESS);
    }

private:
    HKEY key_ = nullptr;
};

std::string errorFrom(const QString& path) {
    try {
        readSerialPortMap(path);
    } catch (const PortListError& error) {
        return error.what();
    }
    return "(no error)";
}

} // namespace

TEST_CASE("port list: the map's data, sorted as text ignoring case") {
    TestMap map;
    map.add(L"\\Device\\Serial0", L"COM3");
    map.add(L"\\Device\\com0com10", L"COM10");
    map.add(L"\\Device\\VCP0", L"com2", REG_EXPAND_SZ);
    const QStringList names = readSerialPortMap(kTestMapPath);
    CHECK(names.size() == 3);
    CHECK(portListEntries(names) ==
          QStringList{QStringLiteral("None"), QStringLiteral("Keldora network port"),
                      QStringLiteral("COM10"), QStringLiteral("com2"), QStringLiteral("COM3")});
}

TEST_CASE("port list: a map that is missing or empty gives COM1 to COM20") {
    CHECK(readSerialPortMap(kTestMapPath + QStringLiteral("Missing")).isEmpty());
    TestMap map;
    const QStringList entries = portListEntries(readSerialPortMap(kTestMapPath));
    REQUIRE(entries.size() == 22);
    CHECK(entries[1] == QStringLiteral("Keldora network port"));
    CHECK(entries[2] == QStringLiteral("COM1"));
    CHECK(entries[21] == QStringLiteral("COM20"));
}

TEST_CASE("port list: a value that is not text fails the refresh, naming the value") {
    TestMap map;
    map.add(L"\\Device\\Serial0", L"COM3");
    const DWORD number = 4;
    map.addRaw(L"\\Device\\Odd", REG_DWORD, &number, sizeof number);
    CHECK(errorFrom(kTestMapPath) == "Invalid data type for '\\Device\\Odd'");
}

TEST_CASE("port list: a value without data is an empty name, whatever its type") {
    TestMap map;
    map.add(L"\\Device\\Serial0", L"COM3");
    map.addRaw(L"\\Device\\Empty", REG_BINARY, nullptr, 0);
    const QStringList names = readSerialPortMap(kTestMapPath);
    CHECK(names.size() == 2);
    CHECK(names.contains(QString()));
    CHECK(names.contains(QStringLiteral("COM3")));
}

TEST_CASE("port list: the system's own map reads without error") {
    // Whatever the machine has; under Wine the map lists the COM ports Wine found.
    QStringList names;
    CHECK_NOTHROW(names = systemPortNames());
    MESSAGE("serial port map: ", names.join(QStringLiteral(", ")).toStdString());
}
