// The command exchange and the return channel on winsock, against the Linux simulator
// (keldora-devsim) on 127.0.0.2, with the return path ending in a COM port.
// scripts/test-windows runs the simulator: this test names the port its listener got in
// <KELDORA_TEST_DEVSIM_DIR>\return-port, and the script starts the simulator with it and
// writes its command endpoint to <dir>\device. KELDORA_TEST_DEVICE_LINE names the COM link to
// the simulator's serial line, KELDORA_TEST_COM_PAIR the pair of connected ports.
#include <doctest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "device/CommandFrame.h"
#include "device/DeviceClient.h"
#include "device/ReturnChannel.h"
#include "platform/SerialPort.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "tests/support/ReturnRecorder.h"

#include "DoctestQt.h"
#include "WindowsTestEnvironment.h"

using namespace keldora;
using namespace std::chrono_literals;

namespace {

constexpr char kDeviceHost[] = "127.0.0.2";
constexpr char kListenHost[] = "127.0.0.1";

std::string comPath(const QString& name) {
    return "\\\\.\\" + name.trimmed().toStdString();
}

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};

// Tells the script where the return connections go and waits for the simulator's endpoint.
std::optional<Endpoint> simulatorFor(std::uint16_t returnPort) {
    const QString dir = qEnvironmentVariable("KELDORA_TEST_DEVSIM_DIR");
    if (dir.isEmpty())
        return std::nullopt;
    {
        std::ofstream out((dir + QStringLiteral("\\return-port.tmp")).toStdString(),
                          std::ios::binary);
        out << returnPort << '\n';
    }
    ::MoveFileExW((dir + QStringLiteral("\\return-port.tmp")).toStdWString().c_str(),
                  (dir + QStringLiteral("\\return-port")).toStdWString().c_str(),
                  MOVEFILE_REPLACE_EXISTING);
    std::string line;
    test::waitUntil(
        [&] {
            std::ifstream in((dir + QStringLiteral("\\device")).toStdString());
            return static_cast<bool>(std::getline(in, line)) && !line.empty();
        },
        30s);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return Endpoint{line.substr(0, colon),
                    static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)))};
}

std::vector<std::uint8_t> bytesOf(const char* text) {
    return {text, text + std::char_traits<char>::length(text)};
}

std::vector<std::uint8_t> readFor(SerialPort& port, std::size_t count,
                                  std::chrono::milliseconds wait = test::kWait) {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> buffer(300);
    test::waitUntil(
        [&] {
            const std::size_t got = port.read(buffer);
            all.insert(all.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(got));
            return all.size() >= count;
        },
        wait);
    return all;
}

// A TCP port on 127.0.0.1 that was just listened on and is closed again.
struct ClosedPort {
    ClosedPort() {
        REQUIRE(listener.listen(kListenHost, 0));
        port = listener.port();
        listener.close();
    }
    TcpListener listener{[](TcpSocket, Ipv4Address) {}};
    std::uint16_t port = 0;
};

} // namespace

TEST_CASE("exchange: a refused connection fails at once, a bad address never connects") {
    ClosedPort closed;
    DeviceClient client;
    client.setRemoteHost(kListenHost);
    client.setRemotePort(closed.port);
    const auto started = std::chrono::steady_clock::now();
    CHECK_FALSE(client.exchange(startFrame(), kAckStart));
    // Well inside the 3000 ms connect wait: the refusal itself ends it.
    CHECK(std::chrono::steady_clock::now() - started < 2s);
    CHECK_FALSE(client.lastPeer().has_value());
    CHECK(client.lastFailure() == ExchangeFailure::Refused);

    for (const char* host : {"", "0.0.0.0", "300.1.2.3", "1.2.3"}) {
        CAPTURE(host);
        CHECK_FALSE(resolveDeviceAddress(host).has_value());
    }
    CHECK(resolveDeviceAddress("127.0.0.2") == Ipv4Address::fromText("127.0.0.2"));
    CHECK(resolveDeviceAddress("localhost") == Ipv4Address::fromText("127.0.0.1"));
}

TEST_CASE("listener: a second listener on the same address and port is refused") {
    TcpListener first([](TcpSocket, Ipv4Address) {});
    REQUIRE(first.listen(kListenHost, 0));
    TcpListener second([](TcpSocket, Ipv4Address) {});
    CHECK_FALSE(second.listen(kListenHost, first.port()));
    CHECK(second.errorCode() == std::errc::address_in_use);
    CHECK(
        QString::fromLocal8Bit(second.errorString().c_str()).startsWith(QStringLiteral("bind: ")));
    CHECK_FALSE(second.isListening());
    first.close();
    first.close();
    CHECK_FALSE(first.isListening());
    CHECK(first.port() == 0);
}

TEST_CASE("exchange and return channel against the simulator, through COM ports") {
    const QStringList pair = qEnvironmentVariable("KELDORA_TEST_COM_PAIR").split(QLatin1Char(','));
    const QString line = qEnvironmentVariable("KELDORA_TEST_DEVICE_LINE");
    if (pair.size() != 2 || line.isEmpty() ||
        qEnvironmentVariableIsEmpty("KELDORA_TEST_DEVSIM_DIR")) {
        MESSAGE("no simulator (KELDORA_TEST_DEVSIM_DIR, KELDORA_TEST_DEVICE_LINE, "
                "KELDORA_TEST_COM_PAIR): skipped");
        return;
    }
    SerialPort port;
    SerialPort other;
    port.open(comPath(pair[0]), LineSettings{});
    other.open(comPath(pair[1]), LineSettings{});
    test::drain(other);

    test::ReturnRecorder returned;
    ReturnChannel channel(port);
    channel.setSink(returned.sink());
    channel.setLocalAddress(kListenHost);
    channel.setLocalPort(0);
    channel.setAllowedPeer(Ipv4Address::fromText(kDeviceHost));
    REQUIRE(channel.start());
    REQUIRE(channel.boundPort() != 0);

    const std::optional<Endpoint> device = simulatorFor(channel.boundPort());
    REQUIRE_MESSAGE(device.has_value(), "the simulator did not start");
    CHECK(device->host == kDeviceHost);

    DeviceClient client;
    client.setRemoteHost(device->host);
    client.setRemotePort(device->port);
    const LineSettings lineSettings{};
    CHECK(client.exchange(configureFrame(lineSettings), kAckConfigure));
    CHECK(client.lastPeer() == Ipv4Address::fromText(kDeviceHost));
    int acknowledged = 0;
    CHECK(client.exchange(startFrame(), kAckStart, [&] { ++acknowledged; }));
    CHECK(acknowledged == 1);

    // To the device: a Data frame comes out on the simulator's serial line.
    SerialPort deviceLine;
    deviceLine.open(comPath(line), LineSettings{});
    test::drain(deviceLine);
    const std::vector<std::uint8_t> hello = bytesOf("hello\r\n");
    DataFrameBuffer frame{};
    const std::size_t length = buildDataFrame(frame, hello);
    CHECK(client.exchange(std::span(frame).first(length), kAckData));
    CHECK(readFor(deviceLine, hello.size()) == hello);

    // Back from the device: what its serial line reads comes over a return connection, goes
    // out of the COM port and is handed to the views' sink.
    std::vector<std::uint8_t> every(256);
    for (std::size_t i = 0; i < every.size(); ++i)
        every[i] = static_cast<std::uint8_t>(i);
    CHECK(deviceLine.write(every) == WriteResult::Written);
    CHECK(readFor(other, every.size()) == every);
    std::vector<std::uint8_t> received;
    CHECK(test::waitUntil([&] {
        const std::vector<std::uint8_t> more = returned.take();
        received.insert(received.end(), more.begin(), more.end());
        return received.size() >= every.size();
    }));
    CHECK(received == every);

    CHECK(client.exchange(stopFrame(), kAckStop));
    channel.stop();
    // The simulator closes an idle return connection itself; closed from this end, it would
    // keep the port in TIME_WAIT, and a listener on it after this test could not bind there.
    CHECK(test::waitUntil([&] { return channel.connectionCount() == 0; }));
    channel.endConnections();
}

TEST_CASE("return channel: a connection from another address is closed unheard") {
    SerialPort closedPort;
    test::ReturnRecorder returned;
    ReturnChannel channel(closedPort);
    channel.setSink(returned.sink());
    channel.setLocalAddress(kListenHost);
    channel.setLocalPort(0);
    channel.setAllowedPeer(Ipv4Address::fromText(kDeviceHost));
    REQUIRE(channel.start());

    TcpSocket stranger = TcpSocket::open(false);
    REQUIRE(stranger);
    REQUIRE(stranger.startConnect(*Ipv4Address::fromText(kListenHost), channel.boundPort()));
    const std::vector<std::uint8_t> bytes = bytesOf("not for you");
    stranger.send(bytes);
    std::uint8_t byte = 0;
    // The listener closes it: the stranger reads the end, never an answer.
    REQUIRE(stranger.waitReadable(5s) == Readiness::Ready);
    CHECK(stranger.receive({&byte, 1}).status != Transfer::Status::Moved);
    CHECK(returned.calls() == 0);
    CHECK(channel.connectionCount() == 0);
}
