#include <QSignalSpy>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/InputWatch.h"
#include "platform/TcpSocket.h"
#include "ports/ComPortProtocol.h"
#include "ports/NetworkPort.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestBytes.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

const QByteArray kOffers = QByteArray::fromHex("fffb00 fffb03 fffd00 fffd03 fffd2c");
const QByteArray kAgrees = QByteArray::fromHex("fffd00 fffd03 fffb00 fffb03 fffb2c");
const LineSettings kLine{115200, 8, 1, Parity::None};

QByteArray sub(const char* hex) {
    return QByteArray::fromHex("fffa2c") + QByteArray::fromHex(hex) + QByteArray::fromHex("fff0");
}

QByteArray doubled(const QByteArray& data) {
    QByteArray out;
    for (const char byte : data) {
        out.append(byte);
        if (byte == '\xff')
            out.append(byte);
    }
    return out;
}

QByteArray allValues(int repeat) {
    QByteArray bytes;
    for (int r = 0; r < repeat; ++r) {
        for (int value = 0; value < 256; ++value)
            bytes.append(static_cast<char>(value));
        bytes.append(QByteArray(16, '\xff'));
    }
    return bytes;
}

// What a port's events told, from its threads.
struct Told {
    std::mutex mutex;
    QStringList lines;

    NetworkPortEvents events() {
        return {
            [this](const std::string& client) { add(QStringLiteral("connected ") + text(client)); },
            [this](const std::string& client) { add(QStringLiteral("left ") + text(client)); },
            [this](const std::string& client, const std::string& current) {
                add(QStringLiteral("refused %1 for %2").arg(text(client), text(current)));
            },
            [this](const std::string& client, std::chrono::seconds silence) {
                add(QStringLiteral("gone %1 after %2 s").arg(text(client)).arg(silence.count()));
            },
            [this](const std::string& client, const std::string& previous) {
                add(QStringLiteral("%1 took over from %2").arg(text(client), text(previous)));
            },
            [this](const std::string& client, std::chrono::milliseconds) {
                add(QStringLiteral("took nothing ") + text(client));
            }};
    }
    QStringList all() {
        std::lock_guard lock(mutex);
        return lines;
    }

private:
    static QString text(const std::string& s) { return QString::fromStdString(s); }
    void add(const QString& line) {
        std::lock_guard lock(mutex);
        lines << line;
    }
};

// A Telnet client on a real socket, which takes apart what the server sends: the raw bytes,
// and the data in them.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(TcpSocket::open(false)) {
        if (socket_ && socket_.startConnect(*Ipv4Address::fromText("127.0.0.1"), port))
            connected_ = socket_.isConnected();
        reader_.start();
        std::vector<ComPortProtocol::Event> ignored;
        // The reader reads as a server would: it takes the offers, so the data is binary.
        reader_.receive(asBytes(QByteArray::fromHex("fffb00 fffd00")), ignored);
    }

    bool connected() const { return connected_; }
    std::string localName() const { return "127.0.0.1:" + std::to_string(localPort()); }
    std::uint16_t localPort() const;

    bool send(const QByteArray& bytes) { return socket_.sendAll(asBytes(bytes)); }
    // Reads what is there within `wait`; false when the server closed the connection. This
    // thread's events are served meanwhile, for a session under test that runs on it.
    bool pump(std::chrono::milliseconds wait = 20ms) {
        QCoreApplication::processEvents();
        if (socket_.waitReadable(wait) != Readiness::Ready)
            return !closed_;
        std::array<std::uint8_t, 65536> buffer{};
        const Transfer got = socket_.receive(buffer);
        if (got.status != Transfer::Status::Moved) {
            closed_ = true;
            return false;
        }
        raw_.append(reinterpret_cast<const char*>(buffer.data()),
                    static_cast<qsizetype>(got.bytes));
        std::vector<ComPortProtocol::Event> events;
        reader_.receive(std::span(buffer).first(got.bytes), events);
        for (const ComPortProtocol::Event& event : events) {
            if (event.kind == ComPortProtocol::Event::Kind::Data)
                data_.append(reinterpret_cast<const char*>(event.bytes.data()),
                             static_cast<qsizetype>(event.bytes.size()));
        }
        return true;
    }
    // Reads until the raw bytes hold `bytes` (`times` times), or the connection ends, or 10 s
    // have passed.
    bool sees(const QByteArray& bytes, qsizetype times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (raw_.count(bytes) < times && std::chrono::steady_clock::now() < deadline && pump()) {
        }
        return raw_.count(bytes) >= times;
    }
    QByteArray dataFor(qsizetype count) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (data_.size() < count && std::chrono::steady_clock::now() < deadline && pump()) {
        }
        return data_;
    }
    // Waits for the server to close the connection.
    bool seesClose() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!closed_ && std::chrono::steady_clock::now() < deadline)
            pump();
        return closed_;
    }
    const QByteArray& raw() const { return raw_; }
    void close() { socket_.close(); }
    // Waits for room to send, and sends what fits (the socket is blocking: only after room).
    Readiness waitWritable(std::chrono::milliseconds wait) const {
        return socket_.waitWritable(wait);
    }
    Transfer sendSome(const QByteArray& bytes) {
        // Never more than the room a writable socket has at least.
        return socket_.send(asBytes(bytes).first(std::min<qsizetype>(bytes.size(), 4096)));
    }
    // Ends both directions with a plain close (FIN), the socket kept: nothing is reset.
    void shutdown() { socket_.shutdown(); }

private:
    TcpSocket socket_;
    bool connected_ = false;
    bool closed_ = false;
    ComPortProtocol reader_;
    QByteArray raw_;
    QByteArray data_;
};

std::uint16_t Client::localPort() const {
    // The port the system gave this end, as the server names its client.
    return [this] {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(static_cast<int>(socket_.handle()), reinterpret_cast<sockaddr*>(&address),
                      &length);
        return ntohs(address.sin_port);
    }();
}

// What the session reads from the port within 30 s, up to `count` bytes.
QByteArray readFrom(NetworkPort& port, qsizetype count) {
    QByteArray read;
    std::array<std::uint8_t, 255> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (port.bytesWaiting() == 0) {
            QTest::qWait(1);
            continue;
        }
        const std::size_t got = port.read(buffer);
        read.append(reinterpret_cast<const char*>(buffer.data()), static_cast<qsizetype>(got));
    }
    return read;
}

// The line the client asked for, as the session takes it within 10 s.
std::optional<LineSettings> takeLineRequest(NetworkPort& port) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<LineSettings> asked;
    while (!(asked = port.takeLineRequest()) && std::chrono::steady_clock::now() < deadline)
        QTest::qWait(1);
    return asked;
}

// An open port on 127.0.0.1 with a port of the system's choice.
struct OpenPort {
    explicit OpenPort(WriteTimeouts timeouts = {}, bool takeover = false)
        : port(told.events(), timeouts, takeover) {
        port.open({*Ipv4Address::fromText("127.0.0.1"), 0}, kLine);
    }
    std::uint16_t number() const { return port.endpoint().port; }
    // A client that has agreed to every offer.
    std::unique_ptr<Client> agreedClient() {
        auto client = std::make_unique<Client>(number());
        if (!client->connected() || !client->sees(kOffers) || !client->send(kAgrees))
            return nullptr;
        return client;
    }

    Told told;
    NetworkPort port;
};

} // namespace

class tst_NetworkPort : public QObject {
    Q_OBJECT

private slots:
    void endpoints_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("endpoint"); // empty: refused
        QTest::addRow("loopback") << QStringLiteral("127.0.0.1:7000")
                                  << QStringLiteral("127.0.0.1:7000");
        QTest::addRow("every address")
            << QStringLiteral("0.0.0.0:2217") << QStringLiteral("0.0.0.0:2217");
        QTest::addRow("port 0: the system's choice")
            << QStringLiteral("127.0.0.1:0") << QStringLiteral("127.0.0.1:0");
        QTest::addRow("highest port")
            << QStringLiteral("127.0.0.1:65535") << QStringLiteral("127.0.0.1:65535");
        QTest::addRow("port too high") << QStringLiteral("127.0.0.1:65536") << QString();
        QTest::addRow("no port") << QStringLiteral("127.0.0.1") << QString();
        QTest::addRow("empty port") << QStringLiteral("127.0.0.1:") << QString();
        QTest::addRow("no address") << QStringLiteral(":7000") << QString();
        QTest::addRow("a host name") << QStringLiteral("localhost:7000") << QString();
        QTest::addRow("a sign") << QStringLiteral("127.0.0.1:+7000") << QString();
        QTest::addRow("trailing text") << QStringLiteral("127.0.0.1:7000x") << QString();
        QTest::addRow("IPv6") << QStringLiteral("[::1]:7000") << QString();
    }
    void endpoints() {
        QFETCH(QString, text);
        QFETCH(QString, endpoint);
        const std::optional<NetworkEndpoint> parsed = NetworkEndpoint::fromText(text.toStdString());
        QCOMPARE(parsed ? QString::fromStdString(parsed->toText()) : QString(), endpoint);
    }

    // A taken endpoint fails to open, naming it and the reason, and holds nothing.
    void aTakenEndpointFailsToOpen() {
        OpenPort first;
        NetworkPort second;
        const NetworkEndpoint taken{*Ipv4Address::fromText("127.0.0.1"), first.number()};
        try {
            second.open(taken, kLine);
            QFAIL("a second port opened on a taken endpoint");
        } catch (const SerialPortError& error) {
            QVERIFY2(QString::fromLocal8Bit(error.what())
                         .startsWith(QString::fromStdString(taken.toText() + ": bind: ")),
                     error.what());
        }
        QVERIFY(!second.isOpen());
        QCOMPARE(second.nativeHandle(), kInvalidNativeHandle);
        QVERIFY_THROWS_EXCEPTION(SerialPortError, openNetworkPort("127.0.0.1", kLine));
    }

    // The server opens with its offers and names its client; bytes pass both ways exactly, 0xFF
    // doubled on the wire, with a return worker writing while the session reads.
    void bytesPassBothWaysExactly() {
        OpenPort open;
        QVERIFY(open.port.isOpen());
        QVERIFY(open.port.isSocket());
        QVERIFY(open.port.nativeHandle() != kInvalidNativeHandle);
        QVERIFY(!open.port.client());
        const std::unique_ptr<Client> client = open.agreedClient();
        QVERIFY(client);
        QTRY_COMPARE(open.port.client().value_or(std::string()), client->localName());
        QTRY_COMPARE(open.told.all(), QStringList{QStringLiteral("connected ") +
                                                  QString::fromStdString(client->localName())});

        const QByteArray up = allValues(200);
        const QByteArray down = allValues(200) + randomBytes(20000, 9);
        std::atomic<WriteResult> result{WriteResult::Skipped};
        std::thread worker([&] {
            // In pieces, as the return channel writes.
            WriteResult last = WriteResult::Written;
            for (qsizetype at = 0; at < down.size() && last == WriteResult::Written; at += 250)
                last = open.port.write(asBytes(down.mid(at, 250)));
            result = last;
        });
        QVERIFY(client->send(doubled(up)));
        QCOMPARE(readFrom(open.port, up.size()), up);
        QCOMPARE(client->dataFor(down.size()), down);
        worker.join();
        QCOMPARE(result.load(), WriteResult::Written);
        // The wire carried every 0xFF twice.
        QVERIFY(client->raw().contains(QByteArray::fromHex("feffff")));
    }

    // The input watch sleeps until the client sends, as it does on a serial port's descriptor.
    void theInputWatchWakesWhenTheClientSends() {
        OpenPort open;
        const std::unique_ptr<Client> client = open.agreedClient();
        QVERIFY(client);
        InputWatch watch(open.port);
        QSignalSpy woken(&watch, &InputWatch::inputArrived);
        watch.setEnabled(true);
        QVERIFY(client->send(QByteArray("a")));
        QVERIFY(woken.wait(10000));
        QCOMPARE(readFrom(open.port, 1), QByteArray("a"));
        QCOMPARE(open.port.bytesWaiting(), std::size_t{0});
        // Told once per enabling, and again for the next input.
        watch.setEnabled(true);
        QVERIFY(client->send(QByteArray("b")));
        QVERIFY(woken.wait(10000));
        QCOMPARE(woken.count(), 2);
        QCOMPARE(readFrom(open.port, 1), QByteArray("b"));
    }

    // One client at a time: a second is closed at once while the first goes on; when the first
    // leaves, what it sent still reaches the line, and the next client is served from the start.
    void oneClientAtATime() {
        OpenPort open;
        const std::unique_ptr<Client> first = open.agreedClient();
        QVERIFY(first);
        QTRY_VERIFY(open.port.client().has_value());

        Client second(open.number());
        QVERIFY(second.seesClose());
        QVERIFY(!second.raw().contains(kOffers));
        const QString refused = QStringLiteral("refused %1 for %2")
                                    .arg(QString::fromStdString(second.localName()),
                                         QString::fromStdString(first->localName()));
        QTRY_VERIFY2(open.told.all().contains(refused), qPrintable(open.told.all().join(u'\n')));
        QVERIFY(first->send(QByteArray("still here")));
        QCOMPARE(readFrom(open.port, 10), QByteArray("still here"));
        QCOMPARE(open.port.write(asBytes(QByteArray("to the first"))), WriteResult::Written);
        QCOMPARE(first->dataFor(12), QByteArray("to the first"));

        QVERIFY(first->send(QByteArray("last words")));
        const std::string firstName = first->localName();
        first->close();
        QTRY_VERIFY(!open.port.client().has_value());
        QTRY_VERIFY(
            open.told.all().contains(QStringLiteral("left ") + QString::fromStdString(firstName)));
        QCOMPARE(readFrom(open.port, 10), QByteArray("last words"));
        // Nobody listens: the line's bytes are taken and dropped.
        std::size_t taken = 0;
        QCOMPARE(open.port.write(asBytes(QByteArray("for nobody")), &taken), WriteResult::Written);
        QCOMPARE(taken, std::size_t{10});

        const std::unique_ptr<Client> next = open.agreedClient();
        QVERIFY(next);
        QTRY_COMPARE(open.port.client().value_or(std::string()), next->localName());
        QCOMPARE(open.port.write(asBytes(QByteArray("hello again"))), WriteResult::Written);
        QCOMPARE(next->dataFor(11), QByteArray("hello again"));
        QVERIFY(next->send(QByteArray("from the next")));
        QCOMPARE(readFrom(open.port, 13), QByteArray("from the next"));
    }

    void lineRequests_data() {
        QTest::addColumn<bool>("deviceTakesIt");
        QTest::addRow("the device takes the line") << true;
        QTest::addRow("the device refuses it: the old line is told") << false;
    }
    // SET commands in a row make one request, asked for once the bytes sent before them have been
    // read; the bytes after them wait until the line in force is told, and the answers tell it.
    void lineRequests() {
        QFETCH(bool, deviceTakesIt);
        OpenPort open;
        const std::unique_ptr<Client> client = open.agreedClient();
        QVERIFY(client);
        open.port.lineInForce(kLine);
        QVERIFY(client->send(QByteArray("before") + sub("01 00002580") + sub("02 07") +
                             sub("03 03") + sub("04 02") + QByteArray("after")));
        QTRY_COMPARE(open.port.bytesWaiting(), std::size_t{6});
        QVERIFY(!open.port.takeLineRequest().has_value());
        QCOMPARE(readFrom(open.port, 6), QByteArray("before"));
        const LineSettings wanted{9600, 7, 2, Parity::Even};
        const std::optional<LineSettings> asked = takeLineRequest(open.port);
        QVERIFY(asked.has_value());
        QCOMPARE(*asked, wanted);
        QVERIFY(!open.port.takeLineRequest().has_value());
        QCOMPARE(open.port.bytesWaiting(), std::size_t{0});

        const LineSettings inForce = deviceTakesIt ? wanted : kLine;
        open.port.lineInForce(inForce);
        QByteArray answers;
        for (const LinePart part :
             {LinePart::BaudRate, LinePart::DataSize, LinePart::Parity, LinePart::StopSize}) {
            std::vector<std::uint8_t> answer;
            ComPortProtocol::appendAnswer(part, inForce, answer);
            answers.append(reinterpret_cast<const char*>(answer.data()),
                           static_cast<qsizetype>(answer.size()));
        }
        QVERIFY2(client->sees(answers), client->raw().toHex(' ').constData());
        // A line the device did not take comes with a note that says so, for clients that show
        // what the server says.
        QCOMPARE(client->raw().contains("Keldora: the device did not acknowledge the line 9600 "
                                        "7E2; the line stays 115200 8N1"),
                 !deviceTakesIt);
        QCOMPARE(readFrom(open.port, 5), QByteArray("after"));

        // A question is answered at once with the line in force.
        QVERIFY(client->send(sub("01 00000000")));
        std::vector<std::uint8_t> baud;
        ComPortProtocol::appendAnswer(LinePart::BaudRate, inForce, baud);
        QVERIFY(client->sees(QByteArray(reinterpret_cast<const char*>(baud.data()),
                                        static_cast<qsizetype>(baud.size())),
                             2));
        QVERIFY(!open.port.takeLineRequest().has_value());
    }

    // PURGE-DATA drops what waits in the port's own queues, each way as asked, and says so.
    void purgeDropsWhatWaits() {
        OpenPort open;
        const std::unique_ptr<Client> client = open.agreedClient();
        QVERIFY(client);
        QVERIFY(client->send(QByteArray("dropped") + sub("0c 02")));
        QVERIFY(client->sees(QByteArray::fromHex("fffa2c7002fff0")));
        QCOMPARE(open.port.bytesWaiting(), std::size_t{0});
        QVERIFY(client->send(QByteArray("kept")));
        QCOMPARE(readFrom(open.port, 4), QByteArray("kept"));

        // Held by the client, then dropped: only what comes after the purge arrives. The byte
        // after the suspension tells that it is in force.
        QVERIFY(client->send(sub("08") + QByteArray("s")));
        QCOMPARE(readFrom(open.port, 1), QByteArray("s"));
        QCOMPARE(open.port.write(asBytes(QByteArray("held"))), WriteResult::Written);
        QVERIFY(client->send(sub("0c 01") + sub("09")));
        QVERIFY(client->sees(QByteArray::fromHex("fffa2c7001fff0")));
        QCOMPARE(open.port.write(asBytes(QByteArray("fresh"))), WriteResult::Written);
        QCOMPARE(client->dataFor(5), QByteArray("fresh"));
    }

    // A client that holds the flow (FLOWCONTROL-SUSPEND) holds the writes back until their
    // time-out, as a port under flow control does; then it is closed and told, so that it
    // cannot hold the port for good, and the next client is served.
    void aSuspendedClientHoldsTheWritesBackThenGoes() {
        OpenPort open({std::chrono::milliseconds{0}, std::chrono::milliseconds{300}});
        const std::unique_ptr<Client> client = open.agreedClient();
        QVERIFY(client);
        // The byte after the suspension tells that it is in force.
        QVERIFY(client->send(sub("08") + QByteArray("s")));
        QCOMPARE(readFrom(open.port, 1), QByteArray("s"));
        const QByteArray bytes = randomBytes(20000, 3);
        std::size_t taken = 0;
        const auto started = std::chrono::steady_clock::now();
        QCOMPARE(open.port.write(asBytes(bytes), &taken), WriteResult::TimedOut);
        QVERIFY(std::chrono::steady_clock::now() - started >= 300ms);
        QVERIFY(taken > 0 && taken < static_cast<std::size_t>(bytes.size()));
        QVERIFY(client->seesClose());
        const QString name = QString::fromStdString(client->localName());
        QTRY_VERIFY2(open.told.all().contains(QStringLiteral("took nothing ") + name),
                     qPrintable(open.told.all().join(u'\n')));
        QVERIFY(!open.told.all().contains(QStringLiteral("left ") + name));
        QVERIFY(!open.port.client().has_value());
        const std::unique_ptr<Client> next = open.agreedClient();
        QVERIFY(next);
        QTRY_COMPARE(open.port.client().value_or(std::string()), next->localName());
    }

    // A client that reads nothing holds the writes back: one of them times out, and what the
    // port took is bounded by the system's buffers and the port's own.
    void aClientThatDoesNotReadHoldsTheWritesBack() {
        OpenPort open({std::chrono::milliseconds{0}, std::chrono::milliseconds{300}});
        const std::unique_ptr<Client> client = open.agreedClient();
        QVERIFY(client);
        const QByteArray piece = randomBytes(65536, 5);
        std::uint64_t total = 0;
        WriteResult result = WriteResult::Written;
        while (result == WriteResult::Written && total < (256U << 20)) {
            std::size_t taken = 0;
            result = open.port.write(asBytes(piece), &taken);
            total += taken;
        }
        QCOMPARE(result, WriteResult::TimedOut);
        QVERIFY2(total < (256U << 20), qPrintable(QString::number(total)));
    }

    // A client that sends faster than the session reads is held back by TCP once the port has
    // read ahead its bound: what the port takes stays bounded.
    void aClientThatSendsFasterIsHeldBack() {
        OpenPort open;
        const std::unique_ptr<Client> client = open.agreedClient();
        QVERIFY(client);
        const QByteArray piece = randomBytes(65536, 9).replace('\xff', 'x');
        std::uint64_t total = 0;
        int quiet = 0;
        // Until the system holds the client back for a while (a send moves nothing).
        while (quiet < 20 && total < (256U << 20)) {
            const Readiness room = client->waitWritable(100ms);
            if (room != Readiness::Ready) {
                ++quiet;
                continue;
            }
            quiet = 0;
            const Transfer sent = client->sendSome(piece);
            if (sent.status == Transfer::Status::Moved)
                total += sent.bytes;
        }
        QVERIFY2(total < (64U << 20), qPrintable(QString::number(total)));
        QVERIFY(open.port.bytesWaiting() > 0);
    }

    // A session forwards through the port as through a serial port: the client's bytes wake the
    // idle poll and reach the device in Data frames, a line it sets reaches the device as Stop,
    // Configure and Start and is answered, and the device's bytes reach the client.
    void aSessionServesTheClient() {
        NetworkPort* port = nullptr;
        SessionFixture f({std::chrono::milliseconds(400), std::chrono::milliseconds(400)},
                         [&](const LocalSide& side, const LineSettings& line) {
                             std::unique_ptr<NetworkPort> opened = openNetworkPort(side.name, line);
                             port = opened.get();
                             return std::unique_ptr<LocalPort>(std::move(opened));
                         });
        QVERIFY(f.session->connectBridge({LocalSide::Kind::NetworkPort, "127.0.0.1:0"}, kLine,
                                         f.device.host()));
        QVERIFY(port);
        QVERIFY(f.session->isPolling());
        auto client = std::make_unique<Client>(port->endpoint().port);
        QVERIFY(client->connected() && client->sees(kOffers) && client->send(kAgrees));
        // The poll sleeps on the port's socket until the client sends.
        QTRY_VERIFY_WITH_TIMEOUT(!f.pollTimer()->isActive(), 5000);
        const QByteArray hello = QByteArray("hello \xff\xff", 8) + allValues(4);
        QVERIFY(client->send(doubled(hello)));
        QTRY_COMPARE_WITH_TIMEOUT(f.sent, hello, 10000);

        QVERIFY(client->send(sub("01 00002580") + sub("03 02") + QByteArray("odd")));
        std::vector<std::uint8_t> answers;
        const LineSettings asked{9600, 8, 1, Parity::Odd};
        ComPortProtocol::appendAnswer(LinePart::BaudRate, asked, answers);
        ComPortProtocol::appendAnswer(LinePart::Parity, asked, answers);
        QVERIFY(client->sees(QByteArray(reinterpret_cast<const char*>(answers.data()),
                                        static_cast<qsizetype>(answers.size()))));
        QCOMPARE(f.session->state().line, asked);
        QCOMPARE(f.lineChanges, std::vector<LineSettings>{asked});
        const std::vector<std::uint8_t> configure{0x01, 0x00, 0x00, 0x25, 0x80, 0x08, 0x01, 0x01};
        std::vector<std::vector<std::uint8_t>> commands;
        for (const std::vector<std::uint8_t>& frame : f.device.frames())
            if (frame.front() != 0x03)
                commands.push_back(frame);
        QCOMPARE(commands.size(), std::size_t{5});
        QCOMPARE(commands[2], std::vector<std::uint8_t>{0x02});
        QCOMPARE(commands[3], configure);
        QCOMPARE(commands[4], std::vector<std::uint8_t>{0x04});
        QTRY_COMPARE_WITH_TIMEOUT(f.sent, hello + "odd", 10000);

        PeerConnection device =
            PeerConnection::open(f.device.host(), "127.0.0.1", f.session->state().listenPort);
        QVERIFY(device.isOpen());
        const QByteArray back = allValues(8);
        QVERIFY(device.send(asBytes(back)));
        QCOMPARE(client->dataFor(back.size()), back);
        QTRY_COMPARE(f.received(), back);
        device.close();

        QVERIFY(f.session->disconnectBridge());
        QVERIFY(client->seesClose());
    }

    void aSuspendedClientThatAsksAndAsks_data() {
        QTest::addColumn<bool>("resumes");
        QTest::addRow("it closes: the next client is served at once") << false;
        QTest::addRow("it resumes: each question is answered once") << true;
    }
    // A client that holds the flow and asks the same questions again and again never holds the
    // port's reading up: answers that wait are kept one per question, and its close is seen.
    void aSuspendedClientThatAsksAndAsks() {
        QFETCH(bool, resumes);
        OpenPort open;
        std::unique_ptr<Client> client = open.agreedClient();
        QVERIFY(client);
        QVERIFY(client->sees(sub("6b b0"))); // the modem lines, told as the option starts
        QByteArray questions = sub("08");
        for (int i = 0; i < 200; ++i)
            questions += sub("06") + sub("01 00000000") + sub("05 07");
        QVERIFY(client->send(questions + QByteArray("end")));
        // Every question has been read once the bytes after them are.
        QCOMPARE(readFrom(open.port, 3), QByteArray("end"));
        if (resumes) {
            QVERIFY(client->send(sub("09")));
            QVERIFY(client->sees(sub("69 08")));
            QVERIFY(client->send(sub("06")));
            QVERIFY(client->sees(sub("6a 60"), 2));
            QCOMPARE(client->raw().count(sub("65 0001c200")), 1);
            QCOMPARE(client->raw().count(sub("69 08")), 1);
            return;
        }
        const QString name = QString::fromStdString(client->localName());
        client.reset();
        QTRY_VERIFY2(open.told.all().contains(QStringLiteral("left ") + name),
                     qPrintable(open.told.all().join(u'\n')));
        const std::unique_ptr<Client> next = open.agreedClient();
        QVERIFY(next);
        QTRY_COMPARE(open.port.client().value_or(std::string()), next->localName());
    }

    // A client that goes leaves what it sent to reach the session first, in order, while the
    // next one is served at once: a line it asks for that is already in force is answered
    // without waiting, its bytes come after the first client's, and a change waits its turn.
    void theNextClientIsServedWhileTheLastOnesBytesGoOn() {
        OpenPort open;
        const std::unique_ptr<Client> first = open.agreedClient();
        QVERIFY(first);
        QVERIFY(first->sees(sub("6b b0")));
        // More than the port reads ahead, so that the system holds the rest.
        const QByteArray bytes = randomBytes(300000, 7);
        QVERIFY(first->send(doubled(bytes)));
        const std::string firstName = first->localName();
        first->shutdown();
        QTRY_VERIFY(
            open.told.all().contains(QStringLiteral("left ") + QString::fromStdString(firstName)));

        const std::unique_ptr<Client> next = open.agreedClient();
        QVERIFY(next);
        QTRY_COMPARE(open.port.client().value_or(std::string()), next->localName());
        QVERIFY(next->send(sub("01 0001c200") + sub("04 01") + QByteArray("next") +
                           sub("01 00002580")));
        QVERIFY(next->sees(sub("65 0001c200") + sub("68 01")));
        QVERIFY(!open.port.takeLineRequest().has_value());
        QCOMPARE(readFrom(open.port, bytes.size() + 4), bytes + "next");
        const std::optional<LineSettings> asked = takeLineRequest(open.port);
        QVERIFY(asked.has_value());
        QCOMPARE(asked->baudRate, 9600U);
        open.port.lineInForce(*asked);
        QVERIFY(next->sees(sub("65 00002580")));
    }

    void takeOver_data() {
        QTest::addColumn<bool>("takeover");
        QTest::addRow("off: the new client is refused") << false;
        QTest::addRow("on: the new client takes the port, the old one is closed") << true;
    }
    void takeOver() {
        QFETCH(bool, takeover);
        OpenPort open({}, takeover);
        const std::unique_ptr<Client> first = open.agreedClient();
        QVERIFY(first);
        QTRY_VERIFY(open.port.client().has_value());
        QVERIFY(first->send(QByteArray("mine")));
        Client second(open.number());
        QVERIFY(second.connected());
        const QString firstName = QString::fromStdString(first->localName());
        const QString secondName = QString::fromStdString(second.localName());
        if (!takeover) {
            QVERIFY(second.seesClose());
            QCOMPARE(open.port.client().value_or(std::string()), first->localName());
            return;
        }
        QVERIFY(second.sees(kOffers));
        QVERIFY(first->seesClose());
        QTRY_COMPARE(open.port.client().value_or(std::string()), second.localName());
        QTRY_VERIFY2(
            open.told.all().contains(secondName + QStringLiteral(" took over from ") + firstName),
            qPrintable(open.told.all().join(u'\n')));
        QVERIFY(!open.told.all().contains(QStringLiteral("left ") + firstName));
        QVERIFY(second.send(QByteArray("yours")));
        QCOMPARE(readFrom(open.port, 9), QByteArray("mineyours"));
    }

    // Closing the port aborts a write that waits, ends the client and lets the endpoint go.
    void closeAbortsAWaitingWrite() {
        auto open = std::make_unique<OpenPort>();
        const std::unique_ptr<Client> client = open->agreedClient();
        QVERIFY(client);
        QVERIFY(client->send(sub("08") + QByteArray("s")));
        QCOMPARE(readFrom(open->port, 1), QByteArray("s"));
        std::atomic<bool> done{false};
        WriteResult result = WriteResult::Written;
        std::thread worker([&] {
            result = open->port.write(asBytes(randomBytes(100000, 1)));
            done = true;
        });
        // The write waits for room, its time-out hours away: another one waits for its turn.
        QTRY_VERIFY(open->port.write(asBytes(QByteArray("x"))) == WriteResult::TimedOut);
        QVERIFY(!done);
        const std::uint16_t number = open->number();
        open->port.close();
        worker.join();
        QVERIFY(result == WriteResult::Failed || result == WriteResult::Skipped);
        QVERIFY(!open->port.isOpen());
        QCOMPARE(open->port.write(asBytes(QByteArray("x"))), WriteResult::Skipped);
        QCOMPARE(open->port.bytesWaiting(), std::size_t{0});
        QVERIFY(client->seesClose());
        open->port.close();
        // The endpoint can be listened on again.
        NetworkPort again;
        again.open({*Ipv4Address::fromText("127.0.0.1"), number}, kLine);
        QCOMPARE(again.endpoint().port, number);
    }
};

QTEST_GUILESS_MAIN(tst_NetworkPort)
#include "tst_networkport.moc"
