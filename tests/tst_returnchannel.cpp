#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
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
#include "support/ReturnRecorder.h"
#include "support/WorkerThreads.h"

using namespace keldora;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using keldora::test::firstLineOf;
using keldora::test::kFakeDeviceHost;
using keldora::test::PtyPair;
using keldora::test::ReturnRecorder;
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

// A connection on which the device keeps delivering: `before` pieces of its pattern, then, once
// released, `after` more, paced like a serial line. It stays open, silent, once done.
class StreamingConnection {
public:
    static constexpr std::size_t kPiece = 50;

    StreamingConnection(std::uint16_t port, int id, int before, int after)
        : device_(kFakeDeviceHost, port), bytes_(patternFor(id, kPiece * (before + after))),
          sending_([this, before, after](std::stop_token stop) {
              send(0, before, stop);
              started_.count_down();
              released_.wait();
              send(before, after, stop);
          }) {}
    ~StreamingConnection() {
        sending_.request_stop();
        released_.count_down();
    }

    bool connected() const { return device_.connected(); }
    // Waits until the first pieces are sent, then lets the rest go.
    void waitUntilStarted() { started_.wait(); }
    void release() { released_.count_down(); }
    const Bytes& bytes() const { return bytes_; }
    DeviceConnection& device() { return device_; }

private:
    void send(int from, int pieces, const std::stop_token& stop) {
        for (int piece = from; piece < from + pieces && !stop.stop_requested(); ++piece) {
            if (!device_.send(std::span(bytes_).subspan(piece * kPiece, kPiece)))
                return;
            std::this_thread::sleep_for(2ms);
        }
    }

    DeviceConnection device_;
    Bytes bytes_;
    std::latch started_{1};
    std::latch released_{1};
    std::jthread sending_;
};

struct Undelivered {
    Ipv4Address peer;
    std::uint64_t bytes = 0;
    std::string reason;
};

// Keeps what the channel tells of bytes the port did not take, for the test's thread.
class UndeliveredRecorder {
public:
    ReturnChannel::UndeliveredNotify notify() {
        return [this](Ipv4Address peer, std::uint64_t bytes, std::string reason) {
            const std::lock_guard lock(mutex_);
            told_.push_back({peer, bytes, std::move(reason)});
        };
    }
    std::vector<Undelivered> told() const {
        const std::lock_guard lock(mutex_);
        return told_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Undelivered> told_;
};

} // namespace

class tst_ReturnChannel : public QObject {
    Q_OBJECT

private slots:
    void chunksInOrder_data() {
        QTest::addColumn<bool>("portOpen");
        QTest::addRow("port open: written and handed over") << true;
        QTest::addRow("no port (None): handed over only") << false;
    }
    void chunksInOrder() {
        QFETCH(bool, portOpen);
        PtyPair pty;
        SerialPort port;
        if (portOpen)
            port.open(pty.slavePath(), LineSettings{});
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));

        const Bytes sent = patternFor(0, 600);
        QVERIFY(deliver(channel, sent));

        const auto chunks = received.takeChunks();
        QVERIFY2(chunks.size() >= 3, "600 bytes must take at least three receives");
        QByteArray joined;
        for (const Bytes& chunk : chunks) {
            QVERIFY(!chunk.empty());
            QVERIFY(chunk.size() <= kReturnChunkSize);
            joined += toQByteArray(chunk);
        }
        QCOMPARE(joined, toQByteArray(sent));
        if (portOpen)
            QCOMPARE(pty.readExactly(600), toQByteArray(sent));
        else
            QCOMPARE(pty.readAvailable(), QByteArray());
        QVERIFY(received.take().empty());
    }

    void emptyConnectionHandsOverNothing() {
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));

        QVERIFY(deliver(channel, {}));
        QCOMPARE(received.calls(), std::size_t{0});
        QCOMPARE(pty.readAvailable(), QByteArray());
    }

    void stoppedListenerRefuses() {
        SerialPort port;
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));
        const std::uint16_t listenPort = channel.boundPort();
        QVERIFY(channel.isListening());
        channel.stop();
        QVERIFY(!channel.isListening());

        DeviceConnection device(kFakeDeviceHost, listenPort);
        QVERIFY(!device.connected());
        QCOMPARE(device.error(), ECONNREFUSED);
        QVERIFY(received.take().empty());
    }

    // A connection that the program closed first leaves the port in TIME_WAIT; starting again
    // on that port must still bind.
    void restartsOnThePortOfAnEndedConnection() {
        SerialPort port;
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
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
        QCOMPARE(toQByteArray(received.take()), toQByteArray(sent));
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
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        channel.setLocalAddress(kListenHost);
        channel.setLocalPort(ntohs(bound.sin_port));
        QVERIFY(!channel.start());
        QVERIFY(!channel.isListening());
        QVERIFY(!channel.errorString().empty());
    }

    void otherAddressStopsTheListener() {
        SerialPort port;
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));
        channel.setLocalAddress(kListenHost);
        QVERIFY(channel.isListening());
        channel.setLocalAddress({});
        QVERIFY(!channel.isListening());

        // All local addresses, so the loopback one too.
        QVERIFY(channel.start());
        const Bytes sent = patternFor(3, 20);
        QVERIFY(deliver(channel, sent));
        QCOMPARE(toQByteArray(received.take()), toQByteArray(sent));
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
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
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
        QCOMPARE(received.calls(), std::size_t{0});
        QCOMPARE(pty.readAvailable(), QByteArray());
    }

    void stoppingKeepsAcceptedConnections() {
        SerialPort port;
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));
        DeviceConnection device(kFakeDeviceHost, channel.boundPort());
        QVERIFY(device.connected());
        const Bytes sent = patternFor(5, 400);
        QVERIFY(device.send(std::span(sent).first(100)));
        QByteArray shown;
        QTRY_COMPARE_WITH_TIMEOUT(shown += toQByteArray(received.take()),
                                  toQByteArray(std::span(sent).first(100)), kWaitMs);

        channel.stop();
        QVERIFY(device.send(std::span(sent).subspan(100)));
        device.finishSending();
        QVERIFY(device.waitForEnd());
        QCOMPARE(toQByteArray(received.take()), toQByteArray(std::span(sent).subspan(100)));
    }

    void concurrentConnectionsKeepTheirOrder() {
        constexpr int kConnections = 20;
        constexpr std::size_t kBytesEach = 5000;
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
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

        const QByteArray shown = toQByteArray(received.take());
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
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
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

        const QByteArray shown = toQByteArray(received.take());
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
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));

        DeviceConnection device(kFakeDeviceHost, channel.boundPort());
        QVERIFY(device.connected());
        // Far more than the pty holds when nobody reads it.
        const Bytes sent = patternFor(10, outputStopped ? 100 : 1024 * 1024);
        std::jthread sender([&] { device.send(sent); });
        QVERIFY(device.waitForEnd());
        sender.join();
        QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), std::size_t{0}, kWaitMs);

        const QByteArray shown = toQByteArray(received.take());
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
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));

        DeviceConnection old(kFakeDeviceHost, channel.boundPort());
        QVERIFY(old.connected());
        QVERIFY(old.send(patternFor(11, 40)));
        QCOMPARE(pty.readExactly(40), toQByteArray(patternFor(11, 40)));
        QByteArray shown;
        QTRY_COMPARE_WITH_TIMEOUT(shown += toQByteArray(received.take()),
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
        QTRY_VERIFY_WITH_TIMEOUT((shownAfterClose += received.take().size()) > 0, kWaitMs);

        // Connect: the new session begins before the port opens again.
        channel.beginSession();
        port.open(pty.slavePath(), LineSettings{});
        QVERIFY(channel.start());
        QVERIFY(old.waitForEnd());
        streamer.request_stop();
        streamer.join();

        const Bytes fresh = patternFor(12, 30);
        QVERIFY(deliver(channel, fresh));
        QCOMPARE(toQByteArray(received.take()), toQByteArray(fresh));
        QCOMPARE(pty.readExactly(30), toQByteArray(fresh));
        QCOMPARE(pty.readAvailable(), QByteArray());
    }

    // At most kMaxReturnConnections are served; a new one with bytes ends the connection idle
    // the longest, so a flood of idle connections costs a bounded number of threads (the
    // workers, the accept thread and the watcher) and never shuts out the device's next
    // delivery.
    void connectionsAreBounded() {
        const std::size_t threadsBefore = threadCount();
        SerialPort port;
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));
        const std::uint16_t listenPort = channel.boundPort();

        // Each connection sends its burst and stays open, silent.
        QByteArray shown;
        DeviceConnection active(kFakeDeviceHost, listenPort);
        QVERIFY(active.send(patternFor(13, 1)));
        std::vector<std::unique_ptr<DeviceConnection>> idle;
        for (std::size_t i = 1; i < kMaxReturnConnections; ++i) {
            idle.push_back(std::make_unique<DeviceConnection>(kFakeDeviceHost, listenPort));
            QVERIFY(idle.back()->connected());
            QVERIFY(idle.back()->send(patternFor(16, 1)));
            QTRY_COMPARE_WITH_TIMEOUT(bytesOf(shown += toQByteArray(received.take()), 16).size(),
                                      qsizetype(i), kWaitMs);
        }
        // Sending makes `active` the most recent: the next connection ends the first idle one.
        QVERIFY(active.send(patternFor(13, 2)));
        QTRY_COMPARE_WITH_TIMEOUT(bytesOf(shown += toQByteArray(received.take()), 13).size(),
                                  qsizetype{3}, kWaitMs);
        // One that has sent nothing yet needs no worker, and ends nobody.
        DeviceConnection silent(kFakeDeviceHost, listenPort);
        QVERIFY(silent.connected());
        QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), kMaxReturnConnections + 1, kWaitMs);
        QCOMPARE(channel.servedCount(), kMaxReturnConnections);
        DeviceConnection newest(kFakeDeviceHost, listenPort);
        QVERIFY(newest.connected());
        QVERIFY(newest.send(patternFor(17, 1)));
        QVERIFY(idle.front()->waitForEnd());
        QTRY_COMPARE_WITH_TIMEOUT(bytesOf(shown += toQByteArray(received.take()), 17).size(),
                                  qsizetype{1}, kWaitMs);
        QCOMPARE(channel.servedCount(), kMaxReturnConnections);
        QVERIFY(active.send(patternFor(13, 3)));
        QTRY_COMPARE_WITH_TIMEOUT(bytesOf(shown += toQByteArray(received.take()), 13).size(),
                                  qsizetype{6}, kWaitMs);

        // A flood ten times the cap, from a device that sends a burst on each connection and
        // forgets to close it.
        std::vector<std::unique_ptr<DeviceConnection>> flood;
        for (std::size_t i = 0; i < 10 * kMaxReturnConnections; ++i) {
            flood.push_back(std::make_unique<DeviceConnection>(kFakeDeviceHost, listenPort));
            QVERIFY(flood.back()->connected());
            QVERIFY(flood.back()->send(patternFor(15, 1)));
            QVERIFY(channel.servedCount() <= 2 * kMaxReturnConnections);
            QVERIFY(channel.connectionCount() <= ReturnChannel::connectionRoom());
            QVERIFY(threadCount() <= threadsBefore + 2 + 2 * kMaxReturnConnections);
        }
        const Bytes last = patternFor(14, 100);
        QVERIFY(deliver(channel, last));
        QCOMPARE(bytesOf(toQByteArray(received.take()), 14), toQByteArray(last));
        QTRY_VERIFY_WITH_TIMEOUT(channel.servedCount() <= kMaxReturnConnections, kWaitMs);
        // The flood's oldest connections were ended from our side.
        QVERIFY(flood.front()->waitForEnd());
    }

    // While every served connection holds bytes (here one in a stuck port write, the rest
    // waiting for their turn at the port), a new connection is not served and nobody is ended
    // for it: it waits in the system's queue, and its bytes arrive once the port takes bytes.
    void newConnectionWaitsWhileEveryConnectionHoldsBytes() {
        PtyPair pty;
        // Port writes that outlast the test's own waits.
        SerialPort port(WriteTimeouts{1ms, 4 * kWait});
        port.open(pty.slavePath(), LineSettings{});
        pty.stopSlaveOutput();
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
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

        DeviceConnection late(kFakeDeviceHost, listenPort);
        QVERIFY(late.connected());
        const Bytes sent = patternFor(2, 100);
        QVERIFY(late.send(sent));
        late.finishSending();
        QCOMPARE(channel.servedCount(), kMaxReturnConnections);
        for (const auto& connection : stuck)
            QVERIFY(!connection->waitForEnd(0ms));

        pty.resumeSlaveOutput();
        const QByteArray written =
            pty.readExactly(static_cast<qsizetype>(kMaxReturnConnections + sent.size()), kWait);
        QCOMPARE(bytesOf(written, 1).size(), qsizetype(kMaxReturnConnections));
        QCOMPARE(bytesOf(written, 2), toQByteArray(sent));
        QVERIFY(late.waitForEnd());
        // The sink is called once the port has taken the bytes, a moment after they are read.
        qsizetype handed = 0;
        QTRY_COMPARE_WITH_TIMEOUT(handed += static_cast<qsizetype>(received.take().size()),
                                  written.size(), kWaitMs);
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
        ReturnRecorder received;
        auto channel = std::make_unique<ReturnChannel>(port);
        channel->setSink(received.sink());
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
        QTRY_COMPARE_WITH_TIMEOUT(shown += received.take().size(), 3 * sent.size(), kWaitMs);
        QCOMPARE(channel->connectionCount(), std::size_t{3});

        if (destroy) {
            channel.reset();
        } else {
            channel->stop();
            channel->endConnections();
            QCOMPARE(channel->connectionCount(), std::size_t{0});
        }
        // A joined thread may still be listed for a moment.
        QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, kWaitMs);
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
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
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
        QTRY_COMPARE_WITH_TIMEOUT(shown += toQByteArray(received.take()), QByteArray("B"), kWaitMs);
    }

    // A device that opens its connections first and sends on them a moment later: a connection
    // that has not said anything yet waits without a worker and is not ended, however many are
    // beyond the cap of workers; those with bytes wait for a worker until the first have
    // delivered.
    void connectionsNotYetSendingAreNotEnded() {
        constexpr int kConnections = 40;
        constexpr std::size_t kBytesEach = 3000;
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));
        const std::uint16_t listenPort = channel.boundPort();

        std::atomic<int> connected{0};
        std::mutex startMutex;
        std::condition_variable started;
        bool go = false;
        std::vector<std::thread> devices;
        for (int id = 0; id < kConnections; ++id) {
            devices.emplace_back([&, id] {
                DeviceConnection device(kFakeDeviceHost, listenPort);
                ++connected;
                // Every connection is open before any sends.
                {
                    std::unique_lock lock(startMutex);
                    started.wait_for(lock, kWait, [&] { return go; });
                }
                if (!device.connected() ||
                    !device.send(Bytes(kBytesEach, static_cast<std::uint8_t>(id))))
                    return;
                device.finishSending();
                device.waitForEnd(60s);
            });
        }
        QByteArray written;
        std::thread reader(
            [&] { written = pty.readExactly(kConnections * qsizetype{kBytesEach}, 60s); });
        QTRY_COMPARE_WITH_TIMEOUT(connected.load(), kConnections, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), std::size_t{kConnections}, kWaitMs);
        QCOMPARE(channel.servedCount(), std::size_t{0});
        {
            const std::lock_guard lock(startMutex);
            go = true;
        }
        started.notify_all();
        reader.join();
        for (std::thread& device : devices)
            device.join();

        QCOMPARE(written.size(), kConnections * qsizetype{kBytesEach});
        for (int id = 0; id < kConnections; ++id)
            QCOMPARE(written.count(static_cast<char>(id)), qsizetype{kBytesEach});
        // The sink is called once the port has taken the bytes, a moment after they are read.
        qsizetype handed = 0;
        QTRY_COMPARE_WITH_TIMEOUT(handed += static_cast<qsizetype>(received.take().size()),
                                  written.size(), kWaitMs);
    }

    void heldConnectionsAreNeverEndedForRoom_data() {
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("bytesEach");
        QTest::addRow("33 of 20,000 bytes") << 33 << 20000;
        QTest::addRow("40 of 20,000 bytes") << 40 << 20000;
        QTest::addRow("64 of 4,000 bytes") << 64 << 4000;
    }
    // A device that opens a connection per burst without waiting for the last to close: while
    // the port is slow, every served connection holds bytes it has not written, so none is
    // ended to make room; the rest wait in the system's queue, and every byte reaches the port.
    void heldConnectionsAreNeverEndedForRoom() {
        QFETCH(int, connections);
        QFETCH(int, bytesEach);
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        // Closing the port first releases a write that waits should the test end early.
        const auto closePort = qScopeGuard([&] { port.close(); });
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));
        const std::uint16_t listenPort = channel.boundPort();
        // The port takes nothing until every connection has sent its bytes.
        pty.stopSlaveOutput();

        std::atomic<int> sent{0};
        std::vector<char> ended(static_cast<std::size_t>(connections), 0);
        std::vector<std::thread> devices;
        for (int id = 0; id < connections; ++id) {
            devices.emplace_back([&, id] {
                DeviceConnection device(kFakeDeviceHost, listenPort);
                const Bytes bytes(static_cast<std::size_t>(bytesEach),
                                  static_cast<std::uint8_t>(id));
                if (!device.connected() || !device.send(bytes))
                    return;
                ++sent;
                device.finishSending();
                ended[static_cast<std::size_t>(id)] = device.waitForEnd(60s);
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(sent.load(), connections, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(channel.servedCount(), kMaxReturnConnections, kWaitMs);

        const auto total = static_cast<qsizetype>(connections) * bytesEach;
        QByteArray written;
        std::thread reader(
            [&] { written = pty.readExactly(total, std::chrono::milliseconds(60s)); });
        pty.resumeSlaveOutput();
        reader.join();
        for (std::thread& device : devices)
            device.join();

        QCOMPARE(written.size(), total);
        const Bytes shown = received.take();
        QCOMPARE(static_cast<qsizetype>(shown.size()), total);
        for (int id = 0; id < connections; ++id) {
            QVERIFY2(ended[static_cast<std::size_t>(id)], qPrintable(QString::number(id)));
            QCOMPARE(written.count(static_cast<char>(id)), qsizetype{bytesEach});
            QCOMPARE(std::ranges::count(shown, static_cast<std::uint8_t>(id)),
                     std::ptrdiff_t{bytesEach});
        }
        QCOMPARE(pty.readAvailable(), QByteArray());
    }

    void laterConnectionWaitsForTheEarlierOne_data() {
        QTest::addColumn<bool>("firstDelivers");
        QTest::addRow("the first keeps delivering, then falls silent") << true;
        QTest::addRow("the first never sends") << false;
    }
    // Connections take their turn at the port in the order they were accepted: a second one
    // waits while the first still delivers, and gets its turn once the first, still open, has
    // been silent for a moment.
    void laterConnectionWaitsForTheEarlierOne() {
        QFETCH(bool, firstDelivers);
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));

        StreamingConnection first(channel.boundPort(), 0, firstDelivers ? 20 : 0,
                                  firstDelivers ? 150 : 0);
        QVERIFY(first.connected());
        QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), std::size_t{1}, kWaitMs);
        const Bytes later = patternFor(1, 300);
        const auto total = static_cast<qsizetype>(first.bytes().size() + later.size());
        QByteArray written;
        std::thread reader([&] { written = pty.readExactly(total, kWait); });

        first.waitUntilStarted();
        DeviceConnection second(kFakeDeviceHost, channel.boundPort());
        QVERIFY(second.connected());
        QVERIFY(second.send(later));
        first.release();
        reader.join();

        QCOMPARE(written.size(), total);
        QCOMPARE(bytesOf(written, 0), toQByteArray(first.bytes()));
        QCOMPARE(bytesOf(written, 1), toQByteArray(later));
        QCOMPARE(written.left(static_cast<qsizetype>(first.bytes().size())),
                 toQByteArray(first.bytes()));
        // The first gave way while still open.
        QVERIFY(!first.device().waitForEnd(0ms));
        QCOMPARE(channel.connectionCount(), std::size_t{2});
    }

    void countsWhatThePortDidNotTake_data() {
        QTest::addColumn<QString>("ending");
        QTest::addRow("delivered whole") << u"delivered"_s;
        QTest::addRow("the port takes nothing until the write time-out") << u"timeout"_s;
        QTest::addRow("held when the connections are ended") << u"ended"_s;
        QTest::addRow("held when a new session begins") << u"session"_s;
    }
    // Every byte received is delivered or counted as not written, and each connection that
    // ends with bytes the port did not take is told, with why.
    void countsWhatThePortDidNotTake() {
        QFETCH(QString, ending);
        const bool timeout = ending == u"timeout"_s;
        const bool held = ending == u"ended"_s || ending == u"session"_s;
        PtyPair pty;
        SerialPort port(timeout ? WriteTimeouts{1ms, 100ms} : WriteTimeouts{});
        // The held rows have no port, so the first connection's bytes go through at once.
        if (!held)
            port.open(pty.slavePath(), LineSettings{});
        if (timeout)
            pty.stopSlaveOutput();
        ReturnRecorder received;
        UndeliveredRecorder undelivered;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        channel.setUndeliveredNotify(undelivered.notify());
        QVERIFY(listenOnLoopback(channel));
        channel.beginSession();

        if (!held) {
            const Bytes sent = patternFor(2, timeout ? 1000 : 600);
            DeviceConnection device(kFakeDeviceHost, channel.boundPort());
            QVERIFY(device.connected());
            QVERIFY(device.send(sent));
            device.finishSending();
            QVERIFY(device.waitForEnd());
            QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), std::size_t{0}, kWaitMs);
            const ReturnCounts counts = channel.counts();
            QCOMPARE(counts.received, sent.size());
            QCOMPARE(counts.delivered, timeout ? 0 : sent.size());
            QCOMPARE(counts.notWritten, timeout ? sent.size() : 0);
            const std::vector<Undelivered> told = undelivered.told();
            if (!timeout) {
                QCOMPARE(told.size(), std::size_t{0});
                QCOMPARE(pty.readExactly(600), toQByteArray(sent));
                return;
            }
            QCOMPARE(told.size(), std::size_t{1});
            QCOMPARE(told[0].peer, *Ipv4Address::fromText(kFakeDeviceHost));
            QCOMPARE(told[0].bytes, sent.size());
            QVERIFY2(told[0].reason.starts_with("the port took nothing for "),
                     told[0].reason.c_str());
            pty.resumeSlaveOutput();
            return;
        }

        // The second connection's bytes wait while the first keeps delivering.
        StreamingConnection first(channel.boundPort(), 0, 20, 100000);
        QVERIFY(first.connected());
        QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), std::size_t{1}, kWaitMs);
        first.waitUntilStarted();
        first.release();
        constexpr std::size_t kHeld = 317;
        DeviceConnection second(kFakeDeviceHost, channel.boundPort());
        QVERIFY(second.connected());
        QVERIFY(second.send(patternFor(1, kHeld)));
        QTRY_VERIFY_WITH_TIMEOUT(
            channel.counts().received - channel.counts().delivered >= kReturnChunkSize, kWaitMs);
        const std::string reason =
            ending == u"session"_s ? "the session ended" : "Keldora closed the connection";
        if (ending == u"session"_s) {
            channel.beginSession();
            QTRY_COMPARE_WITH_TIMEOUT(channel.connectionCount(), std::size_t{0}, kWaitMs);
        } else {
            channel.endConnections();
        }
        QVERIFY(second.waitForEnd());

        const std::vector<Undelivered> told = undelivered.told();
        QVERIFY(std::ranges::any_of(told, [&](const Undelivered& one) {
            return one.bytes == kHeld && one.reason == reason;
        }));
        const ReturnCounts counts = channel.counts();
        if (ending == u"session"_s) {
            // The new session starts from nothing.
            QCOMPARE(counts.received, std::uint64_t{0});
            QCOMPARE(counts.notWritten, std::uint64_t{0});
            return;
        }
        QCOMPARE(counts.received, counts.delivered + counts.notWritten);
        std::uint64_t toldBytes = 0;
        for (const Undelivered& one : told) {
            QCOMPARE(one.reason, reason);
            toldBytes += one.bytes;
        }
        QCOMPARE(counts.notWritten, toldBytes);
        QCOMPARE(static_cast<std::uint64_t>(received.take().size()), counts.delivered);
    }

    void fenceStopsHandingOverButNotWriting() {
        PtyPair pty;
        SerialPort port;
        port.open(pty.slavePath(), LineSettings{});
        ReturnRecorder received;
        ReturnChannel channel(port);
        channel.setSink(received.sink());
        QVERIFY(listenOnLoopback(channel));

        channel.fence();
        const Bytes sent = patternFor(9, 300);
        QVERIFY(deliver(channel, sent));
        QCOMPARE(pty.readExactly(300), toQByteArray(sent));
        QCOMPARE(received.calls(), std::size_t{0});
    }
};

QTEST_GUILESS_MAIN(tst_ReturnChannel)
#include "tst_returnchannel.moc"
