// The network serial port (RFC 2217) on winsock, through a real TCP client on 127.0.0.1: the
// offers, bytes both ways with 0xFF doubled, the input watch on the port's socket, one client at
// a time, a line the client sets and its answers.
#include <doctest.h>

#include <QByteArray>
#include <QObject>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/ComPortProtocol.h"
#include "platform/InputWatch.h"
#include "ports/NetworkPort.h"
#include "platform/TcpSocket.h"

#include "DoctestQt.h"
#include "WindowsTestEnvironment.h"

using namespace keldora;
using namespace std::chrono_literals;

namespace {

const QByteArray kOffers = QByteArray::fromHex("fffb00 fffb03 fffd00 fffd03 fffd2c");
const QByteArray kAgrees = QByteArray::fromHex("fffd00 fffd03 fffb00 fffb03 fffb2c");
constexpr LineSettings k115200N81{};

std::span<const std::uint8_t> bytesOf(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

QByteArray sub(const char* hex) {
    return QByteArray::fromHex("fffa2c") + QByteArray::fromHex(hex) + QByteArray::fromHex("fff0");
}

// A Telnet client on a real socket: what the server sent, raw.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(TcpSocket::open(false)) {
        if (socket_ && socket_.startConnect(*Ipv4Address::fromText("127.0.0.1"), port))
            connected_ = socket_.isConnected();
    }
    bool connected() const { return connected_; }
    bool send(const QByteArray& bytes) { return socket_.sendAll(bytesOf(bytes)); }
    // Reads until what came holds `bytes`, the server closes, or 10 s have passed.
    bool sees(const QByteArray& bytes) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!raw_.contains(bytes) && !closed_ && std::chrono::steady_clock::now() < deadline)
            pump();
        return raw_.contains(bytes);
    }
    bool seesClose() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!closed_ && std::chrono::steady_clock::now() < deadline)
            pump();
        return closed_;
    }
    void close() { socket_.close(); }

private:
    void pump() {
        if (socket_.waitReadable(20ms) != Readiness::Ready)
            return;
        std::array<std::uint8_t, 65536> buffer{};
        const Transfer got = socket_.receive(buffer);
        if (got.status != Transfer::Status::Moved) {
            closed_ = true;
            return;
        }
        raw_.append(reinterpret_cast<const char*>(buffer.data()),
                    static_cast<qsizetype>(got.bytes));
    }

    TcpSocket socket_;
    bool connected_ = false;
    bool closed_ = false;
    QByteArray raw_;
};

QByteArray readFrom(NetworkPort& port, qsizetype count) {
    QByteArray read;
    std::array<std::uint8_t, 255> buffer{};
    test::waitUntil(
        [&] {
            if (port.bytesWaiting() > 0) {
                const std::size_t got = port.read(buffer);
                read.append(reinterpret_cast<const char*>(buffer.data()),
                            static_cast<qsizetype>(got));
            }
            return read.size() >= count;
        },
        10s);
    return read;
}

std::unique_ptr<Client> agreedClient(std::uint16_t port) {
    auto client = std::make_unique<Client>(port);
    if (!client->connected() || !client->sees(kOffers) || !client->send(kAgrees))
        return nullptr;
    return client;
}

} // namespace

TEST_CASE("network port: bytes both ways, 0xFF doubled, and the input watch on its socket") {
    test::application();
    NetworkPort port;
    port.open({*Ipv4Address::fromText("127.0.0.1"), 0}, k115200N81);
    REQUIRE(port.endpoint().port != 0);
    REQUIRE(port.isSocket());
    const std::unique_ptr<Client> client = agreedClient(port.endpoint().port);
    REQUIRE(client);
    CHECK(test::waitUntil([&] { return port.client().has_value(); }));

    InputWatch watch(port);
    int woken = 0;
    QObject::connect(&watch, &InputWatch::inputArrived, [&] { ++woken; });
    watch.setEnabled(true);
    QByteArray every;
    for (int value = 0; value < 256; ++value)
        every.append(static_cast<char>(value));
    every += QByteArray(8, '\xff');
    QByteArray doubled;
    for (const char byte : every) {
        doubled.append(byte);
        if (byte == '\xff')
            doubled.append(byte);
    }
    REQUIRE(client->send(doubled));
    CHECK(test::spinUntil([&] { return woken == 1; }));
    CHECK(readFrom(port, every.size()) == every);

    CHECK(port.write(bytesOf(every)) == WriteResult::Written);
    CHECK(client->sees(doubled));
    watch.setEnabled(false);
}

TEST_CASE("network port: one client at a time, the next once it leaves") {
    test::application();
    NetworkPort port;
    port.open({*Ipv4Address::fromText("127.0.0.1"), 0}, k115200N81);
    const std::unique_ptr<Client> first = agreedClient(port.endpoint().port);
    REQUIRE(first);
    CHECK(test::waitUntil([&] { return port.client().has_value(); }));
    Client second(port.endpoint().port);
    CHECK(second.seesClose());
    CHECK(port.write(bytesOf(QByteArray("to the first"))) == WriteResult::Written);
    CHECK(first->sees(QByteArray("to the first")));

    first->close();
    CHECK(test::waitUntil([&] { return !port.client().has_value(); }));
    const std::unique_ptr<Client> next = agreedClient(port.endpoint().port);
    REQUIRE(next);
    CHECK(test::waitUntil([&] { return port.client().has_value(); }));
    CHECK(port.write(bytesOf(QByteArray("to the next"))) == WriteResult::Written);
    CHECK(next->sees(QByteArray("to the next")));
}

TEST_CASE("network port: a line the client sets, asked for and answered") {
    test::application();
    NetworkPort port;
    port.open({*Ipv4Address::fromText("127.0.0.1"), 0}, k115200N81);
    const std::unique_ptr<Client> client = agreedClient(port.endpoint().port);
    REQUIRE(client);
    port.lineInForce(k115200N81);
    REQUIRE(client->send(sub("01 0000e100") + sub("03 03") + QByteArray("after")));
    std::optional<LineSettings> asked;
    CHECK(test::waitUntil([&] { return (asked = port.takeLineRequest()).has_value(); }));
    REQUIRE(asked.has_value());
    CHECK(*asked == LineSettings{57600, 8, 1, Parity::Even});
    CHECK(port.bytesWaiting() == 0);
    port.lineInForce(*asked);
    CHECK(client->sees(sub("65 0000e100") + sub("67 03")));
    CHECK(readFrom(port, 5) == QByteArray("after"));
}
