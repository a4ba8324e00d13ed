// The Win32 serial port through a pair of connected ports: under Wine two dosdevices COM links
// to the ends of a socat pty pair (scripts/test-windows makes them), on Windows a com0com pair.
// KELDORA_TEST_COM_PAIR names the pair, as "COM5,COM6".
#include <doctest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/InputWatch.h"
#include "platform/SerialPort.h"

#include "DoctestQt.h"
#include "WindowsTestEnvironment.h"

using namespace keldora;
using namespace std::chrono_literals;

namespace {

constexpr LineSettings k115200N81{};

struct PortPair {
    std::string ours;
    std::string theirs;
};

// The pair of connected ports to test with, as device paths; none when no pair was given.
std::optional<PortPair> portPair() {
    const QStringList names = qEnvironmentVariable("KELDORA_TEST_COM_PAIR").split(QLatin1Char(','));
    if (names.size() != 2)
        return std::nullopt;
    return PortPair{"\\\\.\\" + names[0].trimmed().toStdString(),
                    "\\\\.\\" + names[1].trimmed().toStdString()};
}

std::string errorFrom(const std::function<void()>& call) {
    try {
        call();
    } catch (const SerialPortError& error) {
        return error.what();
    }
    return "(no error)";
}

// Reads from `port` until `count` bytes have come or `wait` has passed.
std::vector<std::uint8_t> readAll(SerialPort& port, std::size_t count,
                                  std::chrono::milliseconds wait = 5s) {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> buffer(300);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
        const std::size_t got = port.read(buffer);
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        if (got == 0)
            test::waitBriefly();
    }
    return all;
}

// Opens `port` and drops what an earlier test left queued at it.
void openDrained(SerialPort& port, const std::string& path, const LineSettings& line = k115200N81) {
    port.open(path, line);
    test::drain(port);
}

std::vector<std::uint8_t> everyByteValue() {
    std::vector<std::uint8_t> bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

} // namespace

TEST_CASE("serial port: every byte value both ways, NUL and XON/XOFF included") {
    const auto pair = portPair();
    if (!pair) {
        MESSAGE("no pair of connected ports in KELDORA_TEST_COM_PAIR: skipped");
        return;
    }
    SerialPort ours;
    SerialPort theirs;
    openDrained(ours, pair->ours);
    openDrained(theirs, pair->theirs);
    REQUIRE(ours.isOpen());
    CHECK(ours.nativeHandle() != kInvalidNativeHandle);

    std::vector<std::uint8_t> none(16);
    CHECK(ours.bytesWaiting() == 0);
    CHECK(ours.read(none) == 0);

    const std::vector<std::uint8_t> bytes = everyByteValue();
    CHECK(ours.write(bytes) == WriteResult::Written);
    CHECK(readAll(theirs, bytes.size()) == bytes);
    CHECK(theirs.write(bytes) == WriteResult::Written);
    CHECK(readAll(ours, bytes.size()) == bytes);

    // What is queued is counted, and a small buffer takes it in turns.
    const std::vector<std::uint8_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CHECK(theirs.write(ten) == WriteResult::Written);
    test::waitUntil([&] { return ours.bytesWaiting() == ten.size(); });
    CHECK(ours.bytesWaiting() == ten.size());
    std::vector<std::uint8_t> four(4);
    CHECK(ours.read(four) == 4);
    CHECK(four == std::vector<std::uint8_t>{1, 2, 3, 4});
    CHECK(ours.bytesWaiting() == 6);

    ours.close();
    CHECK_FALSE(ours.isOpen());
    CHECK(ours.nativeHandle() == kInvalidNativeHandle);
    CHECK(ours.write(ten) == WriteResult::Skipped);
    CHECK(errorFrom([&] { ours.bytesWaiting(); }) == "The serial port is not open");
    ours.close();
}

TEST_CASE("serial port: opening fails with the port's path and the reason") {
    SerialPort port;
    const std::string missing = errorFrom([&] { port.open("\\\\.\\COM199", k115200N81); });
    CHECK(missing.rfind("\\\\.\\COM199: ", 0) == 0);
    CHECK_FALSE(port.isOpen());
    CHECK(errorFrom([&] {
              port.open("\\\\.\\COM199", LineSettings{115200, 9, 1, Parity::None});
          }) == "\\\\.\\COM199: 9 data bits are not supported");

    const auto pair = portPair();
    if (!pair)
        return;
    SerialPort open;
    open.open(pair->ours, k115200N81);
    CHECK(errorFrom([&] { open.open(pair->ours, k115200N81); }) ==
          pair->ours + ": the serial port is already open");
}

TEST_CASE("serial port: the line settings are read back after they are set") {
    const auto pair = portPair();
    if (!pair)
        return;
    SerialPort port;
    for (const LineSettings line :
         {LineSettings{9600, 8, 2, Parity::None}, LineSettings{57600, 8, 1, Parity::None},
          LineSettings{110, 8, 1, Parity::None}}) {
        CAPTURE(line.baudRate);
        CHECK(errorFrom([&] { port.open(pair->ours, line); }) == "(no error)");
        port.close();
    }
    if (test::runsUnderWine()) {
        // A pty-backed link keeps 8 data bits without parity whatever it is told, and the port
        // says so rather than run a line other than the one chosen.
        CHECK(errorFrom([&] {
                  port.open(pair->ours, LineSettings{9600, 7, 1, Parity::Even});
              }) == pair->ours + ": the driver refused 7 data bits");
        CHECK_FALSE(port.isOpen());
        // Wine takes 14400 baud and sets 38400, which the read-back catches.
        CHECK(errorFrom([&] {
                  port.open(pair->ours, LineSettings{14400, 8, 1, Parity::None});
              }) == pair->ours + ": the driver refused the baud rate 14400 (it set 38400)");
    }
}

TEST_CASE("serial port: a write that cannot finish times out, and close aborts one in flight") {
    const auto pair = portPair();
    if (!pair)
        return;
    // Nobody reads the far end, so the queues fill up and the write waits.
    const std::vector<std::uint8_t> flood(1 << 20, 0x55);
    {
        SerialPort port(WriteTimeouts{0ms, 300ms});
        port.open(pair->ours, k115200N81);
        const auto started = std::chrono::steady_clock::now();
        CHECK(port.write(flood) == WriteResult::TimedOut);
        CHECK(std::chrono::steady_clock::now() - started < 5s);
    }
    {
        // The far end is drained first, of what the first write left behind.
        SerialPort theirs;
        openDrained(theirs, pair->theirs);
    }
    SerialPort port;
    port.open(pair->ours, k115200N81);
    auto writing = std::async(std::launch::async, [&] { return port.write(flood); });
    CHECK(writing.wait_for(300ms) == std::future_status::timeout);
    const auto closing = std::chrono::steady_clock::now();
    port.close();
    CHECK(writing.wait_for(0ms) == std::future_status::ready);
    CHECK(writing.get() == WriteResult::Failed);
    CHECK(std::chrono::steady_clock::now() - closing < 5s);
    CHECK_FALSE(port.isOpen());
    SerialPort theirs;
    openDrained(theirs, pair->theirs);
}

TEST_CASE("input watch: wakes once for input that arrives, and for input already queued") {
    const auto pair = portPair();
    if (!pair)
        return;
    test::application();
    SerialPort ours;
    SerialPort theirs;
    openDrained(ours, pair->ours);
    openDrained(theirs, pair->theirs);
    const std::vector<std::uint8_t> one{0x42};

    {
        InputWatch watch(ours);
        int woken = 0;
        QObject::connect(&watch, &InputWatch::inputArrived, [&] { ++woken; });
        CHECK_FALSE(watch.isEnabled());
        watch.setEnabled(true);
        CHECK(watch.isEnabled());
        // Nothing arrives: no wake.
        CHECK_FALSE(test::spinUntil([&] { return woken > 0; }, 300ms));
        CHECK(theirs.write(one) == WriteResult::Written);
        CHECK(test::spinUntil([&] { return woken > 0; }));
        CHECK(woken == 1);
        CHECK_FALSE(watch.isEnabled());
        // Still queued: the next enabling wakes at once.
        watch.setEnabled(true);
        CHECK(test::spinUntil([&] { return woken > 1; }));
        CHECK(readAll(ours, 1) == one);

        // Disabled, it says nothing.
        watch.setEnabled(true);
        watch.setEnabled(false);
        CHECK(theirs.write(one) == WriteResult::Written);
        CHECK_FALSE(test::spinUntil([&] { return woken > 2; }, 300ms));
        CHECK(readAll(ours, 1) == one);
        watch.setEnabled(true);
    }
    // Destroyed while it waited; the port goes on working.
    CHECK(theirs.write(one) == WriteResult::Written);
    CHECK(readAll(ours, 1) == one);
}

TEST_CASE("real Windows only: exclusive open and the rates of the list without a termios speed" *
          doctest::description("Wine neither refuses a second open of a port nor sets "
                               "14400, 56000, 128000 or 256000 baud on a pty")) {
    const auto pair = portPair();
    if (!pair)
        return;
    if (test::runsUnderWine()) {
        MESSAGE("needs real Windows: skipped under Wine");
        return;
    }
    SerialPort first;
    first.open(pair->ours, k115200N81);
    SerialPort second;
    CHECK(errorFrom([&] { second.open(pair->ours, k115200N81); }).rfind(pair->ours + ": ", 0) == 0);
    CHECK_FALSE(second.isOpen());
    first.close();

    for (const std::uint32_t rate : {14400u, 56000u, 128000u, 256000u}) {
        CAPTURE(rate);
        CHECK(errorFrom([&] {
                  first.open(pair->ours, LineSettings{rate, 8, 1, Parity::None});
              }) == "(no error)");
        first.close();
    }
}
