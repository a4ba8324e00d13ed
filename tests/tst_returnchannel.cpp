#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "device/ReturnChannel.h"
#include "platform/SerialPort.h"
#include "platform/Socket.h"
#include "platform/UniqueFd.h"
#include "support/FakeDevice.h"
#include "support/PtyPair.h"
#include "support/WorkerThreads.h"

using namespace keldora;
using namespace std::chrono_literals;
using keldora::test::firstLineOf;
using keldora::test::kFakeDeviceHost;
using keldora::test::PtyPair;
using keldora::test::workersIn;
using keldora::test::workerWaitsInPortWrite;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kListenHost[] = "127.0.0.1";
constexpr char kStrangerHost[] = "127.0.0.3";
constexpr std::chrono::milliseconds kWait{10000};
constexpr int kWaitMs = 10000;

in_addr ipv4(const char* dotted) {
    in_addr address{};
    ::inet_pton(AF_INET, dotted, &address);
    return address;
}

QByteArray toQByteArray(std::span<const std::uint8_t> bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// The bytes of connection `id` (0 to 19): each byte names its connection (value / 12) and
// carries a pseudo-random symbol (value % 12), so one connection's bytes can be picked out
// of a mix and checked for order.
Bytes patternFor(int id, std::size_t size) {
    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(id + 1));
    Bytes bytes(size);
    for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(id * 12 + static_cast<int>(random() % 12));
    return bytes;
}

QByteArray bytesOf(const QByteArray& mix, int id) {
    QByteArray picked;
    for (const char byte : mix) {
        if (static_cast<std::uint8_t>(byte) / 12 == id)
            picked.append(byte);
    }
    return picked;
}

std::size_t threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(
        std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// The statistics file of the listener's accept thread, opened (so it can be read again when no
// descriptor is left); invalid when there is no such thread.
UniqueFd openAcceptThreadStat() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (firstLineOf(task.path() / "comm") == "tcp-accept")
            return UniqueFd(::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    }
    return {};
}

// The CPU time (in clock ticks) that the thread of `stat` has used so far.
long cpuTicks(const UniqueFd& stat) {
    char buffer[1024] = {};
    const ssize_t got = ::pread(stat.get(), buffer, sizeof buffer - 1, 0);
    if (got <= 0)
        return -1;
    // The command name is in parentheses; utime and stime are the 12th and 13th fields after it.
    const std::string text(buffer, static_cast<std::size_t>(got));
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11; ++i)
        fields >> field;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return user + system;
}

// A return-channel connection as the device opens it, from a chosen loopback address.
class DeviceConnection {
public:
    DeviceConnection(const char* source, std::uint16_t port) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in local = ipv4Endpoint(ipv4(source), 0);
        const sockaddr_in remote = ipv4Endpoint(ipv4(kListenHost), port);
        if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
            error_ = errno;
            return;
        }
        // A send that makes no progress for this long gives up rather than hanging the test.
        const timeval sendLimit{10, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        fd_ = std::move(fd);
    }

    bool connected() const { return fd_.valid(); }
    int error() const { return error_; }

    bool send(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const auto sent = retryOnEintr(
                [&] { return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
            if (sent <= 0)
                return false;
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Closes the sending direction, as the device does when its bytes are delivered.
    void finishSending() { ::shutdown(fd_.get(), SHUT_WR); }

    // True when the program closes or resets the connection within `timeout`; whatever it
    // sends meanwhile lands in received().
    bool waitForEnd(std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (waitReadable(fd_.get(), std::max(left, 0ms)) != Readiness::Ready)
                return false;
            std::uint8_t buffer[256];
            const auto got = retryOnEintr(
                [&] { return ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT); });
            if (got > 0)
                received_.insert(received_.end(), buffer, buffer + got);
            else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
        }
    }
    const Bytes& received() const { return received_; }

private:
    UniqueFd fd_;
    int error_ = 0;
    Bytes received_;
};

bool listenOnLoopback(ReturnChannel& channel,
                      std::optional<Ipv4Address> peer = Ipv4Address::fromText(kFakeDeviceHost)) {
    channel.setLocalAddress(kListenHost);
    channel.setLocalPort(0);
    channel.setAllowedPeer(peer);
    return channel.start();
}

// Sends `bytes` on one connection from the device's address and waits until the program has
// served it to the end.
bool deliver(ReturnChannel& channel, std::span<const std::uint8_t> bytes) {
    DeviceConnection device(kFakeDeviceHost, channel.boundPort());
    if (!device.connected() || !device.send(bytes))
        return false;
    device.finishSending();
    return device.waitForEnd() && device.received().empty();
}

} // namespace

class tst_ReturnChannel : public QObject {
    Q_OBJECT

private slots:
    void chunksInOrder_data() {
        QTest::addColumn<bool>("portOpen");
        QTest::addRow("port open: written and queued") << true;
        QTest::addRow("no port (None): queued only") << false;
    }
    void chunksInOrder() {
        QFETCH(bool, portOpen);
        PtyPair pty;
        SerialPort port;
        if (portOpen)
            port.open(pty.slavePath(), LineSettings{});
        ReturnChannel channel(port);
        std::atomic<int> notifications{0};
        channel.setNotify([&] { ++notifications; });
        QVERIFY(listenOnLoopback(channel));

        const Bytes sent = patternFor(0, 600);
        QVERIFY(deliver(channel, sent));

        const auto chunks = channel.takeReceivedChunks();
        QVERIFY2(chunks.size() >= 3, "600 bytes must take at least three receives");
        QByteArray joined;
        for (const Bytes& chunk : chunks) {
            QVERIFY(!chunk.empty());
            QVERIFY(chunk.size() <= kReturnChunkSize);
            joined += toQByteArray(chunk);
        }
        QCOMPARE(joined, toQByteArray(sent));
        QCOMPARE(notifications.load(), 1);
        if (portOpen)
            QCOMPARE(pty.readExactly(600), toQByteArray(sent));
        else
            QCOMPARE(pty.readAvailable(), QByteArray());
        QVERIFY(channel.takeReceived().empty());
    }

    void emptyConnectionQueuesNothing() {
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnChannel channel(port);
        std::atomic<int> notifications{0};
        channel.setNotify([&] { ++notifications; });
        QVERIFY(listenOnLoopback(channel));

        QVERIFY(deliver(channel, {}));
        QVERIFY(channel.takeReceived().empty());
        QCOMPARE(notifications.load(), 0);
        QCOMPARE(pty.readAvailable(), QByteArray());
    }

    void stoppedListenerRefuses() {
        SerialPort port;
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));
        const std::uint16_t listenPort = channel.boundPort();
        QVERIFY(channel.isListening());
        channel.stop();
        QVERIFY(!channel.isListening());

        DeviceConnection device(kFakeDeviceHost, listenPort);
        QVERIFY(!device.connected());
        QCOMPARE(device.error(), ECONNREFUSED);
        QVERIFY(channel.takeReceived().empty());
    }

    // A connection that the program closed first leaves the port in TIME_WAIT; starting again
    // on that port must still bind.
    void restartsOnThePortOfAnEndedConnection() {
        SerialPort port;
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));
        const std::uint16_t listenPort = channel.boundPort();
        {
            DeviceConnection device(kFakeDeviceHost, listenPort);
            QVERIFY(device.connected());
            QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), std::size_t{1}, kWaitMs);
            channel.stop();
            channel.endConnections();
            QVERIFY(device.waitForEnd());
        }

        channel.setLocalPort(listenPort);
        QVERIFY2(channel.start(), channel.errorString().c_str());
        QCOMPARE(channel.boundPort(), listenPort);
        const Bytes sent = patternFor(2, 10);
        QVERIFY(deliver(channel, sent));
        QCOMPARE(toQByteArray(channel.takeReceived()), toQByteArray(sent));
    }

    void startFailsWhenThePortIsTaken() {
        UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in any = ipv4Endpoint(ipv4(kListenHost), 0);
        QVERIFY(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0);
        QVERIFY(::listen(holder.get(), 1) == 0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        QVERIFY(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0);

        SerialPort port;
        ReturnChannel channel(port);
        channel.setLocalAddress(kListenHost);
        channel.setLocalPort(ntohs(bound.sin_port));
        QVERIFY(!channel.start());
        QVERIFY(!channel.isListening());
        QVERIFY(!channel.errorString().empty());
    }

    void otherAddressStopsTheListener() {
        SerialPort port;
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));
        channel.setLocalAddress(kListenHost);
        QVERIFY(channel.isListening());
        channel.setLocalAddress({});
        QVERIFY(!channel.isListening());

        // All local addresses, so the loopback one too.
        QVERIFY(channel.start());
        const Bytes sent = patternFor(3, 20);
        QVERIFY(deliver(channel, sent));
        QCOMPARE(toQByteArray(channel.takeReceived()), toQByteArray(sent));
    }

    void refusedPeerIsClosedAtOnce_data() {
        QTest::addColumn<QByteArray>("allowed"); // empty: none set
        QTest::addColumn<QByteArray>("from");
        QTest::addRow("another loopback address")
            << QByteArray(kFakeDeviceHost) << QByteArray(kStrangerHost);
        QTest::addRow("no allowed peer set") << QByteArray() << QByteArray(kFakeDeviceHost);
    }
    void refusedPeerIsClosedAtOnce() {
        QFETCH(QByteArray, allowed);
        QFETCH(QByteArray, from);
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnChannel channel(port);
        std::atomic<int> notifications{0};
        channel.setNotify([&] { ++notifications; });
        QVERIFY(listenOnLoopback(channel, allowed.isEmpty()
                                              ? std::nullopt
                                              : Ipv4Address::fromText(allowed.constData())));

        DeviceConnection stranger(from.constData(), channel.boundPort());
        QVERIFY(stranger.connected());
        const Bytes sent = patternFor(4, 100);
        stranger.send(sent);
        QVERIFY(stranger.waitForEnd());
        QVERIFY(stranger.received().empty());

        QCOMPARE(channel.connectionCount(), std::size_t{0});
        QVERIFY(channel.takeReceived().empty());
        QCOMPARE(notifications.load(), 0);
        QCOMPARE(pty.readAvailable(), QByteArray());
    }

    void stoppingKeepsAcceptedConnections() {
        SerialPort port;
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));
        DeviceConnection device(kFakeDeviceHost, channel.boundPort());
        QVERIFY(device.connected());
        const Bytes sent = patternFor(5, 400);
        QVERIFY(device.send(std::span(sent).first(100)));
        QByteArray shown;
        QTRY_COMPARE_WITH_TIMEOUT(shown += toQByteArray(channel.takeReceived()),
                                  toQByteArray(std::span(sent).first(100)), kWaitMs);

        channel.stop();
        QVERIFY(device.send(std::span(sent).subspan(100)));
        device.finishSending();
        QVERIFY(device.waitForEnd());
        QCOMPARE(toQByteArray(channel.takeReceived()), toQByteArray(std::span(sent).subspan(100)));
    }

    void concurrentConnectionsKeepTheirOrder() {
        constexpr int kConnections = 20;
        constexpr std::size_t kBytesEach = 5000;
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));
        const std::uint16_t listenPort = channel.boundPort();

        QByteArray written;
        std::thread reader([&] {
            written = pty.readExactly(kConnections * kBytesEach, std::chrono::milliseconds(60s));
        });
        std::vector<std::thread> devices;
        std::vector<char> served(kConnections, 0);
        for (int id = 0; id < kConnections; ++id) {
            devices.emplace_back([&, id] {
                DeviceConnection device(kFakeDeviceHost, listenPort);
                if (!device.connected() || !device.send(patternFor(id, kBytesEach)))
                    return;
                device.finishSending();
                served[static_cast<std::size_t>(id)] = device.waitForEnd(60s);
            });
        }
        for (std::thread& device : devices)
            device.join();
        reader.join();

        const QByteArray shown = toQByteArray(channel.takeReceived());
        QCOMPARE(shown.size(), kConnections * qsizetype{kBytesEach});
        QCOMPARE(written.size(), kConnections * qsizetype{kBytesEach});
        for (int id = 0; id < kConnections; ++id) {
            QVERIFY(served[static_cast<std::size_t>(id)]);
            const QByteArray expected = toQByteArray(patternFor(id, kBytesEach));
            QCOMPARE(bytesOf(shown, id), expected);
            QCOMPARE(bytesOf(written, id), expected);
        }
    }

    void closingThePortAbortsABlockedWrite() {
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));

        DeviceConnection device(kFakeDeviceHost, channel.boundPort());
        QVERIFY(device.connected());
        // Far more than the socket buffers and the pty hold together.
        const Bytes flood = patternFor(6, 16 * 1024 * 1024);
        std::atomic<std::size_t> sent{0};
        std::jthread sender([&] {
            constexpr std::size_t kPiece = 64 * 1024;
            for (std::size_t at = 0; at < flood.size(); at += kPiece) {
                if (!device.send(std::span(flood).subspan(at, kPiece)))
                    return;
                sent += kPiece;
            }
        });

        QTRY_VERIFY_WITH_TIMEOUT(workerWaitsInPortWrite(), kWaitMs);
        const auto closing = std::chrono::steady_clock::now();
        port.close();
        QVERIFY2(std::chrono::steady_clock::now() - closing <
                     SerialPort::writeTimeout(kReturnChunkSize),
                 "closing the port waited for the write time-out");

        QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), std::size_t{0}, kWaitMs);
        sender.join();

        const QByteArray shown = toQByteArray(channel.takeReceived());
        QVERIFY(!shown.isEmpty());
        QVERIFY(static_cast<std::size_t>(shown.size()) < sent.load());
        QCOMPARE(shown,
                 toQByteArray(std::span(flood).first(static_cast<std::size_t>(shown.size()))));
        // The port holds exactly what was queued, the part of the aborted chunk that went out
        // before the close included.
        QCOMPARE(pty.readExactly(shown.size()), shown);
        QCOMPARE(pty.readAvailable(), QByteArray());
    }

    void timedOutWriteShowsWhatThePortTook_data() {
        QTest::addColumn<bool>("outputStopped");
        QTest::addRow("port takes nothing (its output is held)") << true;
        QTest::addRow("port fills up partway (nobody reads it)") << false;
    }
    // A port write that times out ends its connection, and only what the port took is queued.
    void timedOutWriteShowsWhatThePortTook() {
        QFETCH(bool, outputStopped);
        PtyPair pty;
        SerialPort port(WriteTimeouts{1ms, 100ms});
        port.open(pty.slavePath(), LineSettings{});
        if (outputStopped)
            pty.stopSlaveOutput();
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));

        DeviceConnection device(kFakeDeviceHost, channel.boundPort());
        QVERIFY(device.connected());
        // Far more than the pty holds when nobody reads it.
        const Bytes sent = patternFor(10, outputStopped ? 100 : 1024 * 1024);
        std::jthread sender([&] { device.send(sent); });
        QVERIFY(device.waitForEnd());
        sender.join();
        QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), std::size_t{0}, kWaitMs);

        const QByteArray shown = toQByteArray(channel.takeReceived());
        if (outputStopped) {
            QCOMPARE(shown, QByteArray());
            pty.resumeSlaveOutput();
        } else {
            QVERIFY(!shown.isEmpty());
            QVERIFY(static_cast<std::size_t>(shown.size()) < sent.size());
        }
        QByteArray written;
        for (QByteArray more = pty.readAvailable(); !more.isEmpty(); more = pty.readAvailable())
            written += more;
        QCOMPARE(written.size(), shown.size());
        QCOMPARE(written, shown);
        QCOMPARE(shown,
                 toQByteArray(std::span(sent).first(static_cast<std::size_t>(shown.size()))));
    }

    // A new session ends every connection of the earlier ones: nothing they still send, or
    // queued and nobody took, reaches the port or the queue. Until then a connection goes on
    // after its listener stops, shown but not written once the port is closed.
    void newSessionEndsEarlierConnections() {
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));

        DeviceConnection old(kFakeDeviceHost, channel.boundPort());
        QVERIFY(old.connected());
        QVERIFY(old.send(patternFor(11, 40)));
        QCOMPARE(pty.readExactly(40), toQByteArray(patternFor(11, 40)));
        QByteArray shown;
        QTRY_COMPARE_WITH_TIMEOUT(shown += toQByteArray(channel.takeReceived()),
                                  toQByteArray(patternFor(11, 40)), kWaitMs);

        // Disconnect: the listener stops and the port closes; the old connection keeps sending.
        channel.stop();
        port.close();
        std::jthread streamer([&](std::stop_token stop) {
            const Bytes piece = patternFor(11, 20);
            while (!stop.stop_requested() && old.send(piece))
                std::this_thread::sleep_for(1ms); // paced like a serial line
        });
        std::size_t shownAfterClose = 0;
        QTRY_VERIFY_WITH_TIMEOUT((shownAfterClose += channel.takeReceived().size()) > 0, kWaitMs);

        // Connect: the new session begins before the port opens again.
        channel.beginSession();
        port.open(pty.slavePath(), LineSettings{});
        QVERIFY(channel.start());
        QVERIFY(old.waitForEnd());
        streamer.request_stop();
        streamer.join();

        const Bytes fresh = patternFor(12, 30);
        QVERIFY(deliver(channel, fresh));
        QCOMPARE(toQByteArray(channel.takeReceived()), toQByteArray(fresh));
        QCOMPARE(pty.readExactly(30), toQByteArray(fresh));
        QCOMPARE(pty.readAvailable(), QByteArray());
    }

    // At most kMaxReturnConnections are served; a new one ends the connection idle the longest,
    // so a flood of idle connections costs a bounded number of threads and never shuts out the
    // device's next delivery.
    void connectionsAreBounded() {
        const std::size_t threadsBefore = threadCount();
        SerialPort port;
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));
        const std::uint16_t listenPort = channel.boundPort();

        DeviceConnection active(kFakeDeviceHost, listenPort);
        QVERIFY(active.send(patternFor(13, 1)));
        std::vector<std::unique_ptr<DeviceConnection>> idle;
        for (std::size_t i = 1; i < kMaxReturnConnections; ++i) {
            idle.push_back(std::make_unique<DeviceConnection>(kFakeDeviceHost, listenPort));
            QVERIFY(idle.back()->connected());
            QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), i + 1, kWaitMs);
        }
        // Sending makes `active` the most recent: the next connection ends the first idle one.
        QVERIFY(active.send(patternFor(13, 2)));
        std::size_t shown = 0;
        QTRY_COMPARE_WITH_TIMEOUT(shown += channel.takeReceived().size(), std::size_t{3}, kWaitMs);
        DeviceConnection newest(kFakeDeviceHost, listenPort);
        QVERIFY(newest.connected());
        QVERIFY(idle.front()->waitForEnd());
        QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), kMaxReturnConnections, kWaitMs);
        QVERIFY(active.send(patternFor(13, 3)));
        QTRY_COMPARE_WITH_TIMEOUT(shown += channel.takeReceived().size(), std::size_t{6}, kWaitMs);

        // A flood ten times the cap.
        std::vector<std::unique_ptr<DeviceConnection>> flood;
        for (std::size_t i = 0; i < 10 * kMaxReturnConnections; ++i) {
            flood.push_back(std::make_unique<DeviceConnection>(kFakeDeviceHost, listenPort));
            QVERIFY(flood.back()->connected());
            QVERIFY(channel.connectionCount() <= 2 * kMaxReturnConnections);
            QVERIFY(threadCount() <= threadsBefore + 1 + 2 * kMaxReturnConnections);
        }
        const Bytes last = patternFor(14, 100);
        QVERIFY(deliver(channel, last));
        QCOMPARE(toQByteArray(channel.takeReceived()), toQByteArray(last));
        QTRY_VERIFY_WITH_TIMEOUT(channel.connectionCount() <= kMaxReturnConnections, kWaitMs);
        // The flood's oldest connections were ended from our side.
        QVERIFY(flood.front()->waitForEnd());
    }

    // Connections being ended count against the cap until their workers have noticed. While as
    // many as the cap are (here stuck in port writes), a new connection waits in the system's
    // queue rather than being turned away, and its bytes arrive once they have ended: what a
    // device sends at the tail of a flood is not lost.
    void newConnectionWaitsWhileTheCapIsEnding() {
        PtyPair pty;
        // Port writes that outlast the test's own waits.
        SerialPort port(WriteTimeouts{1ms, 4 * kWait});
        port.open(pty.slavePath(), LineSettings{});
        pty.stopSlaveOutput();
        ReturnChannel channel(port);
        // Closing the port first releases the stuck writes should the test end early.
        const auto closePort = qScopeGuard([&] { port.close(); });
        QVERIFY(listenOnLoopback(channel));
        const std::uint16_t listenPort = channel.boundPort();

        std::vector<std::unique_ptr<DeviceConnection>> stuck;
        for (std::size_t i = 0; i < kMaxReturnConnections; ++i) {
            stuck.push_back(std::make_unique<DeviceConnection>(kFakeDeviceHost, listenPort));
            QVERIFY(stuck.back()->connected());
            QVERIFY(stuck.back()->send(patternFor(1, 1)));
        }
        // One sleeps in the port write, the others wait for their turn at the port.
        QTRY_COMPARE_WITH_TIMEOUT(workersIn({SYS_poll, SYS_ppoll, SYS_write, SYS_futex}),
                                  kMaxReturnConnections, kWaitMs);
        // As many idle ones again: each ends one of the stuck ones, which cannot notice.
        std::vector<std::unique_ptr<DeviceConnection>> idle;
        for (std::size_t i = 0; i < kMaxReturnConnections; ++i) {
            idle.push_back(std::make_unique<DeviceConnection>(kFakeDeviceHost, listenPort));
            QVERIFY(idle.back()->connected());
        }
        QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), 2 * kMaxReturnConnections, kWaitMs);

        DeviceConnection late(kFakeDeviceHost, listenPort);
        QVERIFY(late.connected());
        const Bytes sent = patternFor(2, 100);
        QVERIFY(late.send(sent));
        QCOMPARE(channel.connectionCount(), 2 * kMaxReturnConnections);

        pty.resumeSlaveOutput();
        const QByteArray written =
            pty.readExactly(static_cast<qsizetype>(kMaxReturnConnections + sent.size()), kWait);
        QCOMPARE(bytesOf(written, 1).size(), qsizetype(kMaxReturnConnections));
        QCOMPARE(bytesOf(written, 2), toQByteArray(sent));
        QVERIFY(!late.waitForEnd(0ms));
    }

    void openConnectionsEndWithTheChannel_data() {
        QTest::addColumn<bool>("destroy");
        QTest::addRow("endConnections") << false;
        QTest::addRow("destructor") << true;
    }
    void openConnectionsEndWithTheChannel() {
        QFETCH(bool, destroy);
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        const std::size_t threadsBefore = threadCount();
        auto channel = std::make_unique<ReturnChannel>(port);
        QVERIFY(listenOnLoopback(*channel));

        std::vector<std::unique_ptr<DeviceConnection>> devices;
        const Bytes sent = patternFor(7, 10);
        for (int i = 0; i < 3; ++i) {
            devices.push_back(
                std::make_unique<DeviceConnection>(kFakeDeviceHost, channel->boundPort()));
            QVERIFY(devices.back()->connected());
            QVERIFY(devices.back()->send(sent));
        }
        std::size_t shown = 0;
        QTRY_COMPARE_WITH_TIMEOUT(shown += channel->takeReceived().size(), 3 * sent.size(),
                                  kWaitMs);
        QCOMPARE(channel->connectionCount(), std::size_t{3});

        if (destroy) {
            channel.reset();
        } else {
            channel->stop();
            channel->endConnections();
            QCOMPARE(channel->connectionCount(), std::size_t{0});
        }
        QCOMPARE(threadCount(), threadsBefore);
        for (const auto& device : devices) {
            QVERIFY(device->waitForEnd());
            QVERIFY(device->received().empty());
        }
    }

    // While the process has no descriptor left, pending connections wait in the system's queue:
    // the accept thread rests between attempts instead of spinning, and serves them once
    // descriptors are free again.
    void acceptRestsWhileOutOfDescriptors() {
        constexpr std::size_t kPending = 3;
        SerialPort port;
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));
        const sockaddr_in remote = ipv4Endpoint(ipv4(kListenHost), channel.boundPort());
        const sockaddr_in local = ipv4Endpoint(ipv4(kFakeDeviceHost), 0);
        std::vector<UniqueFd> devices;
        for (std::size_t i = 0; i < kPending; ++i) {
            devices.push_back(openTcpSocket(/*nonBlocking=*/true));
            QVERIFY(devices.back().valid());
            QCOMPARE(::bind(devices.back().get(), reinterpret_cast<const sockaddr*>(&local),
                            sizeof local),
                     0);
        }

        // The thread names itself as it starts.
        QTRY_VERIFY_WITH_TIMEOUT(openAcceptThreadStat().valid(), kWaitMs);
        const UniqueFd acceptStat = openAcceptThreadStat();
        // The lowest free descriptor becomes the limit, so no new one can be opened.
        rlimit before{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
        const int lowestFree = ::dup(0);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        rlimit lowered = before;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });

        for (const UniqueFd& device : devices) {
            const int rc =
                ::connect(device.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
            QVERIFY(rc == 0 || errno == EINPROGRESS);
        }
        const long ticksBefore = cpuTicks(acceptStat);
        QVERIFY(ticksBefore >= 0);
        QTest::qWait(1000); // a spinning accept thread would burn most of this second
        const long ticksSpent = cpuTicks(acceptStat) - ticksBefore;
        QVERIFY2(ticksSpent < ::sysconf(_SC_CLK_TCK) / 10, qPrintable(QString::number(ticksSpent)));
        QCOMPARE(channel.connectionCount(), std::size_t{0});

        ::setrlimit(RLIMIT_NOFILE, &before);
        QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), kPending, kWaitMs);
        const std::uint8_t byte = 0x42;
        QCOMPARE(::send(devices.front().get(), &byte, 1, MSG_NOSIGNAL), ssize_t{1});
        QByteArray shown;
        QTRY_COMPARE_WITH_TIMEOUT(shown += toQByteArray(channel.takeReceived()), QByteArray("B"),
                                  kWaitMs);
    }

    void notifiesOncePerBatch() {
        SerialPort port;
        ReturnChannel channel(port);
        std::atomic<int> notifications{0};
        channel.setNotify([&] { ++notifications; });
        QVERIFY(listenOnLoopback(channel));

        const Bytes burst = patternFor(8, 10 * kReturnChunkSize);
        QVERIFY(deliver(channel, burst));
        QCOMPARE(notifications.load(), 1);
        const auto chunks = channel.takeReceivedChunks();
        QVERIFY(chunks.size() >= 10);

        QVERIFY(deliver(channel, std::span(burst).first(1)));
        QCOMPARE(notifications.load(), 2);
        QCOMPARE(channel.takeReceived().size(), std::size_t{1});
    }

    // The window falls behind: the queue fills up to its capacity and the worker waits for
    // room, so that the device's sends block; once the window takes the queue, every byte
    // arrives, in order.
    void fullQueueHoldsTheDeviceBack() {
        SerialPort port;
        ReturnChannel channel(port);
        QVERIFY(listenOnLoopback(channel));
        DeviceConnection device(kFakeDeviceHost, channel.boundPort());
        QVERIFY(device.connected());
        // Far more than the queue and the socket buffers hold together.
        const Bytes flood = patternFor(10, 32 * 1024 * 1024);
        std::atomic<bool> allSent{false};
        std::jthread sender([&] { allSent = device.send(flood); });

        QTRY_VERIFY_WITH_TIMEOUT(channel.queuedBytes() + kReturnChunkSize > kReturnQueueCapacity,
                                 kWaitMs);
        QVERIFY(channel.queuedBytes() <= kReturnQueueCapacity);
        QVERIFY(!allSent);
        Bytes shown;
        while (shown.size() < flood.size()) {
            QTRY_VERIFY_WITH_TIMEOUT(channel.queuedBytes() > 0, kWaitMs);
            const Bytes taken = channel.takeReceived();
            QVERIFY(taken.size() <= kReturnQueueCapacity);
            shown.insert(shown.end(), taken.begin(), taken.end());
        }
        sender.join();
        QVERIFY(allSent);
        QVERIFY(shown == flood);
    }

    void waitingWorkerIsReleased_data() {
        QTest::addColumn<QString>("by");
        QTest::addRow("endConnections") << QStringLiteral("endConnections");
        QTest::addRow("fence") << QStringLiteral("fence");
        QTest::addRow("destructor") << QStringLiteral("destructor");
    }
    // A worker that waits for room in the queue never holds up the end of its connection or
    // of the channel.
    void waitingWorkerIsReleased() {
        QFETCH(QString, by);
        SerialPort port;
        const std::size_t threadsBefore = threadCount();
        auto channel = std::make_unique<ReturnChannel>(port);
        QVERIFY(listenOnLoopback(*channel));
        DeviceConnection device(kFakeDeviceHost, channel->boundPort());
        QVERIFY(device.connected());
        const Bytes flood = patternFor(11, 32 * 1024 * 1024);
        std::atomic<bool> allSent{false};
        std::jthread sender([&] { allSent = device.send(flood); });
        QTRY_VERIFY_WITH_TIMEOUT(channel->queuedBytes() + kReturnChunkSize > kReturnQueueCapacity,
                                 kWaitMs);

        if (by == QStringLiteral("fence")) {
            // The worker goes on receiving and queues nothing more.
            channel->fence();
            sender.join();
            QVERIFY(allSent);
            QVERIFY(channel->queuedBytes() <= kReturnQueueCapacity);
            device.finishSending();
            QVERIFY(device.waitForEnd());
            QTRY_COMPARE_WITH_TIMEOUT(channel->connectionCount(), std::size_t{0}, kWaitMs);
        } else if (by == QStringLiteral("endConnections")) {
            channel->stop();
            channel->endConnections();
            QCOMPARE(channel->connectionCount(), std::size_t{0});
            QVERIFY(device.waitForEnd());
        } else {
            channel.reset();
            QVERIFY(device.waitForEnd());
        }
        if (sender.joinable())
            sender.join();
        channel.reset();
        QCOMPARE(threadCount(), threadsBefore);
    }

    void fenceStopsQueueingButNotWriting() {
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnChannel channel(port);
        std::atomic<int> notifications{0};
        channel.setNotify([&] { ++notifications; });
        QVERIFY(listenOnLoopback(channel));

        channel.fence();
        const Bytes sent = patternFor(9, 300);
        QVERIFY(deliver(channel, sent));
        QCOMPARE(pty.readExactly(300), toQByteArray(sent));
        QVERIFY(channel.takeReceived().empty());
        QCOMPARE(notifications.load(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_ReturnChannel)
#include "tst_returnchannel.moc"
