/*
 * Checks DeviceClient against local sockets: how an address is resolved, how one frame is sent and
 * its reply read, and which reason a failed exchange leaves. clientFor() aims a client at a
 * FakeDevice, a RefusingPort or an UnansweredPort; exchange() then blocks the test's thread, and
 * its result, the runs of the action, lastFailure(), lastReply() and lastPeer() are compared.
 * Several tests measure time, because once connected an exchange ends when the device closes, when
 * it stays quiet for the reply wait, or when the reply limit is reached, whichever comes first.
 */
#include <QByteArray>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <pthread.h>

#include "device/CommandFrame.h"
#include "device/DeviceClient.h"
#include "platform/Socket.h"
#include "tests/support/FakeDevice.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// A name that fails inside the resolver itself (a label longer than 63 characters), so the
// lookup sends no query to any name server.
std::string unresolvableName() {
    return std::string(64, 'x') + ".invalid";
}

// QByteArray holds char, which may be signed; the conversion to uint8_t keeps the bits, so bytes
// from 0x80 up come out unchanged.
std::vector<std::uint8_t> bytesOf(const QByteArray& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Copies the bytes, so the result does not depend on how long the vector lives.
QByteArray toBytes(const std::vector<std::uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// A missing address becomes the word none, so tests compare plain text and a failure prints both
// sides.
QString peerText(std::optional<Ipv4Address> peer) {
    return peer ? QString::fromStdString(peer->toText()) : QStringLiteral("none");
}

// In timings the connect wait comes first and the reply wait second, as in {600ms, 1500ms}. When
// it is left out the client's defaults apply, which some tests compare with kConnectWait,
// kReplyWait and kReplyLimit.
DeviceClient clientFor(const std::string& host, std::uint16_t port, ExchangeTimings timings = {}) {
    DeviceClient client;
    client.setRemoteHost(host);
    client.setRemotePort(port);
    client.setTimings(timings);
    return client;
}

const QByteArray kConfigure = QByteArray::fromHex("01 00 01 C2 00 08 01 00");
const QByteArray kStart = QByteArray::fromHex("04");
const QByteArray kStop = QByteArray::fromHex("02");

// Command byte 0x03, the count n, then n bytes 0, 1, 2 and so on. n has to fit in the single count
// byte, so 255 gives the longest frame: 2 + 255 = 257 bytes.
QByteArray dataFrame(int n) {
    QByteArray frame;
    frame.append(char(0x03)).append(char(n));
    for (int i = 0; i < n; ++i)
        frame.append(char(i));
    return frame;
}

// Gives names to compare, so a failed test prints the reason instead of a number. There is no
// default case, which lets a compiler that warns about unhandled enumerators point here when a
// reason is added.
QString failureName(ExchangeFailure failure) {
    switch (failure) {
    case ExchangeFailure::None:
        return u"None"_s;
    case ExchangeFailure::NoAddress:
        return u"NoAddress"_s;
    case ExchangeFailure::NoSocket:
        return u"NoSocket"_s;
    case ExchangeFailure::Refused:
        return u"Refused"_s;
    case ExchangeFailure::ConnectFailed:
        return u"ConnectFailed"_s;
    case ExchangeFailure::ConnectTimedOut:
        return u"ConnectTimedOut"_s;
    case ExchangeFailure::NoReply:
        return u"NoReply"_s;
    case ExchangeFailure::Closed:
        return u"Closed"_s;
    case ExchangeFailure::ConnectionLost:
        return u"ConnectionLost"_s;
    case ExchangeFailure::WrongReply:
        return u"WrongReply"_s;
    }
    return u"?"_s;
}

// Time within which an exchange with a device that closes must have ended: far below the
// reply wait, so a client that waits it out anyway is caught.
constexpr qint64 kWellBeforeReplyWaitMs = 2000;

} // namespace

// Qt Test calls the slots in the order they are declared here. They share no members: a test that
// needs a device or a port builds its own.
class tst_DeviceClient : public QObject {
    Q_OBJECT

private slots:
    void resolveAddress_data();
    void resolveAddress();

    void exchange_data();
    void exchange();

    void silentDeviceWaitsOutReplyWait();
    void keptOpenAckReturnsOnlyAfterReplyWait();
    void everyByteRestartsReplyWait();
    void slowRepliesWithTheRealWaits_data();
    void slowRepliesWithTheRealWaits();
    void replyLimitEndsAStream_data();
    void replyLimitEndsAStream();
    void refusedConnectionReturnsAtOnce();
    void unansweredConnectWaitsOutConnectWait();

    void noEndpoint_data();
    void noEndpoint();

    void hostNameIsLookedUp();
    void lastPeerIsTheConnectedAddress();
    void closesWithoutReset();

    void signalsDoNotCutWaitsShort_data();
    void signalsDoNotCutWaitsShort();
};

void tst_DeviceClient::resolveAddress_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("resolved");

    QTest::addRow("dotted loopback") << u"127.0.0.2"_s << u"127.0.0.2"_s;
    QTest::addRow("host name localhost") << u"localhost"_s << u"127.0.0.1"_s;
    QTest::addRow("empty stands for 0.0.0.0") << QString() << u"none"_s;
    QTest::addRow("0.0.0.0 would reach this computer") << u"0.0.0.0"_s << u"none"_s;
    QTest::addRow("digit first, part above 255") << u"999.1.1.1"_s << u"none"_s;
    QTest::addRow("digit first, three parts") << u"1.2.3"_s << u"none"_s;
    QTest::addRow("digit first, trailing space") << u"127.0.0.2 "_s << u"none"_s;
    QTest::addRow("unresolvable host name")
        << QString::fromStdString(unresolvableName()) << u"none"_s;
}

void tst_DeviceClient::resolveAddress() {
    QFETCH(QString, text);
    QFETCH(QString, resolved);

    QCOMPARE(peerText(resolveDeviceAddress(text.toStdString())), resolved);
}

// expected is the byte the client waits for, actions how often the callback must run, and failure
// the reason left behind. The device ends the connection in each row, by a close or a reset, and
// exchange() relies on that for its time check.
void tst_DeviceClient::exchange_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("expected");
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<int>("actions");
    QTest::addColumn<ExchangeFailure>("failure");

    const auto none = ExchangeFailure::None;
    QTest::addRow("Configure acknowledged")
        << kConfigure << 0x01 << Behaviour::acknowledge() << true << 1 << none;
    // Start has an acknowledging byte of its own, 0x2C. The 0x01 that is right for Configure, Stop
    // and Data counts as a wrong reply to it.
    QTest::addRow("Start acknowledged with 0x2C")
        << kStart << 0x2C << Behaviour::acknowledge() << true << 1 << none;
    QTest::addRow("Stop acknowledged")
        << kStop << 0x01 << Behaviour::acknowledge() << true << 1 << none;
    QTest::addRow("Data with n = 0")
        << dataFrame(0) << 0x01 << Behaviour::acknowledge() << true << 1 << none;
    QTest::addRow("Data with n = 255")
        << dataFrame(255) << 0x01 << Behaviour::acknowledge() << true << 1 << none;
    // A wrong byte does not end the exchange: reading goes on, and the 0x01 behind it still
    // counts.
    QTest::addRow("0x00 then 0x01")
        << kConfigure << 0x01 << Behaviour::reply({0x00, 0x01}) << true << 1 << none;
    QTest::addRow("wrong byte") << kConfigure << 0x01 << Behaviour::reply({0x00}) << false << 0
                                << ExchangeFailure::WrongReply;
    QTest::addRow("Start answered with 0x01")
        << kStart << 0x2C << Behaviour::reply({0x01}) << false << 0 << ExchangeFailure::WrongReply;
    // Reading also goes on after a match, so an action passed to exchange() has to bear being run
    // more than once.
    QTest::addRow("action runs once per matching byte")
        << kConfigure << 0x01 << Behaviour::reply({0x01, 0x01}) << true << 2 << none;
    QTest::addRow("flag stays set after other bytes")
        << kConfigure << 0x01 << Behaviour::reply({0x01, 0x00, 0x02}) << true << 1 << none;
    QTest::addRow("closed without reply") << kConfigure << 0x01 << Behaviour::closeWithoutReply()
                                          << false << 0 << ExchangeFailure::Closed;
    // One byte arrived before the reset, so the reason is the wrong reply. Without a byte, as in
    // the next row, the reset itself is the reason.
    QTest::addRow("reset in the middle of the reply")
        << kConfigure << 0x01 << Behaviour::resetAfter({0x00}) << false << 0
        << ExchangeFailure::WrongReply;
    QTest::addRow("reset without a reply") << kConfigure << 0x01 << Behaviour::resetAfter({})
                                           << false << 0 << ExchangeFailure::ConnectionLost;
}

void tst_DeviceClient::exchange() {
    QFETCH(QByteArray, frame);
    QFETCH(int, expected);
    QFETCH(Behaviour, behaviour);
    QFETCH(bool, acknowledged);
    QFETCH(int, actions);
    QFETCH(ExchangeFailure, failure);

    FakeDevice device;
    device.setDefaultBehaviour(behaviour);
    DeviceClient client = clientFor(device.host(), device.port());
    const std::vector<std::uint8_t> sent = bytesOf(frame);

    int ran = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    const bool result = client.exchange(sent, static_cast<std::uint8_t>(expected), [&] { ++ran; });

    QVERIFY2(elapsed.elapsed() < kWellBeforeReplyWaitMs, "waited although the device closed");
    QCOMPARE(result, acknowledged);
    QCOMPARE(ran, actions);
    QCOMPARE(failureName(client.lastFailure()), failureName(failure));
    // A wrong reply is kept to be told; any other outcome keeps none.
    QCOMPARE(client.lastReply(), failure == ExchangeFailure::WrongReply
                                     ? behaviour.bytes
                                     : std::vector<std::uint8_t>{});
    // Gives the device time to record the frame. If none comes the test ends here, so front()
    // below is never called on an empty list. The count of one also shows that the frame is not
    // sent twice.
    QVERIFY(device.waitForFrames(1, 5s));
    QCOMPARE(device.frameCount(), std::size_t{1});
    QCOMPARE(toBytes(device.frames().front()).toHex(' '), frame.toHex(' '));
}

void tst_DeviceClient::silentDeviceWaitsOutReplyWait() {
    FakeDevice device;
    device.setDefaultBehaviour(Behaviour::silent());
    DeviceClient client = clientFor(device.host(), device.port());
    // No timings were passed, so the client has to run with the real reply wait; the bounds below
    // are written for it.
    QCOMPARE(client.timings().replyWait, kReplyWait);

    QElapsedTimer elapsed;
    elapsed.start();
    const bool result = client.exchange(bytesOf(kConfigure), kAckConfigure);
    const qint64 ms = elapsed.elapsed();

    QVERIFY(!result);
    // The wait is 3 s. Below it 100 ms are allowed, and the upper bound lies at two waits, so a
    // second full wait would be caught.
    QVERIFY2(ms >= 2900 && ms < 6000, qPrintable(QString::number(ms)));
    QCOMPARE(device.frameCount(), std::size_t{1});
    QCOMPARE(failureName(client.lastFailure()), u"NoReply"_s);
}

// An acknowledgement does not end the exchange: the client reads on until the device closes or
// stays quiet for a whole reply wait. The call therefore succeeds and runs the action once, yet
// returns only after about 3 s.
void tst_DeviceClient::keptOpenAckReturnsOnlyAfterReplyWait() {
    FakeDevice device;
    device.setDefaultBehaviour(Behaviour::acknowledgeAndKeepOpen());
    DeviceClient client = clientFor(device.host(), device.port());

    int ran = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    const bool result = client.exchange(bytesOf(kStart), kAckStart, [&] { ++ran; });
    const qint64 ms = elapsed.elapsed();

    QVERIFY(result);
    QCOMPARE(ran, 1);
    QVERIFY2(ms >= 2900 && ms < 6000, qPrintable(QString::number(ms)));
}

void tst_DeviceClient::everyByteRestartsReplyWait() {
    // Six bytes 300 ms apart take longer than one reply wait; only a restarted wait sees the last.
    FakeDevice device;
    // The bytes come at 300, 600, 900, 1200, 1500 and 1800 ms. With 1500 ms counted once from the
    // send, the 0x01 at 1800 ms would be missed.
    device.setDefaultBehaviour(
        Behaviour::reply({0x00, 0x00, 0x00, 0x00, 0x00, 0x01}).after(300ms).spacedBy(300ms));
    DeviceClient client = clientFor(device.host(), device.port(), {kConnectWait, 1500ms});

    QVERIFY(client.exchange(bytesOf(kConfigure), kAckConfigure));
}

void tst_DeviceClient::slowRepliesWithTheRealWaits_data() {
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<qint64>("atLeastMs");
    // Each ends as its silences say, none of them anywhere near the reply limit.
    QTest::addRow("01 after 2.9 s, then close") << Behaviour::acknowledge().after(2900ms) << 2900ll;
    // A connection kept open adds a full reply wait after the last byte: 0 + 3 s here, and 2.9 + 3
    // = 5.9 s in the next row. Both are checked with 100 ms to spare.
    QTest::addRow("01 at once, kept open: 3 s") << Behaviour::acknowledgeAndKeepOpen() << 2900ll;
    QTest::addRow("01 after 2.9 s, kept open: 5.9 s")
        << Behaviour::acknowledgeAndKeepOpen().after(2900ms) << 5800ll;
    // The first byte comes after 1 s and the fifth after 1 + 4 = 5 s. That is longer than one
    // reply wait, though no single gap is.
    QTest::addRow("four 00 a second apart, then 01, then close")
        << Behaviour::reply({0x00, 0x00, 0x00, 0x00, 0x01}).after(1000ms).spacedBy(1000ms)
        << 4900ll;
}

void tst_DeviceClient::slowRepliesWithTheRealWaits() {
    QFETCH(Behaviour, behaviour);
    QFETCH(qint64, atLeastMs);
    FakeDevice device;
    device.setDefaultBehaviour(behaviour);
    DeviceClient client = clientFor(device.host(), device.port());
    // The limit is the real one, so these rows also show that a merely slow device is not cut off
    // by it.
    QCOMPARE(client.timings().replyLimit, kReplyLimit);

    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(client.exchange(bytesOf(kConfigure), kAckConfigure));
    const qint64 ms = elapsed.elapsed();
    QVERIFY2(ms >= atLeastMs && ms < kReplyLimit.count() + 1000, qPrintable(QString::number(ms)));
}

void tst_DeviceClient::replyLimitEndsAStream_data() {
    QTest::addColumn<std::vector<std::uint8_t>>("stream");
    QTest::addColumn<bool>("acknowledged");
    // 00 bytes half a second apart for 40 s, each well inside the reply wait.
    const std::vector<std::uint8_t> zeros(80, 0x00);
    QTest::addRow("00 bytes without end") << zeros << false;
    std::vector<std::uint8_t> ackEarly = zeros;
    // Byte i goes out 500 + i * 500 ms after the send, so this one comes at 2.5 s. The 00 bytes
    // that follow must not take the acknowledgement back.
    ackEarly[4] = 0x01;
    QTest::addRow("01 early in the stream") << ackEarly << true;
    std::vector<std::uint8_t> ackLate = zeros;
    // Has to lie beyond kReplyLimit: a limit raised past 10.5 s needs a higher index here.
    ackLate[20] = 0x01; // 10.5 s after the send
    QTest::addRow("01 only after the limit") << ackLate << false;
}

// A device that never stops sending holds the exchange no longer than the reply limit.
void tst_DeviceClient::replyLimitEndsAStream() {
    QFETCH(std::vector<std::uint8_t>, stream);
    QFETCH(bool, acknowledged);
    FakeDevice device;
    device.setDefaultBehaviour(Behaviour::replyAndKeepOpen(stream).after(500ms).spacedBy(500ms));
    DeviceClient client = clientFor(device.host(), device.port());

    int ran = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(client.exchange(bytesOf(kConfigure), kAckConfigure, [&] { ++ran; }), acknowledged);
    const qint64 ms = elapsed.elapsed();
    QCOMPARE(ran, acknowledged ? 1 : 0);
    // Bytes did arrive, so an exchange cut off without its 0x01 ends as WrongReply and not as
    // NoReply.
    QCOMPARE(failureName(client.lastFailure()), acknowledged ? u"None"_s : u"WrongReply"_s);
    // The acknowledged row runs to the limit as well, because the device keeps sending. In each
    // row the end must come less than one reply wait after the limit.
    QVERIFY2(ms >= kReplyLimit.count() - 100 && ms < kReplyLimit.count() + kReplyWait.count(),
             qPrintable(QString::number(ms)));
    // The device sees the exchange close while it still has bytes to send.
    QVERIFY(device.waitForPeerCloses(1, 5s));
}

void tst_DeviceClient::refusedConnectionReturnsAtOnce() {
    const RefusingPort port;
    DeviceClient client = clientFor(port.host(), port.port());
    QCOMPARE(client.timings().connectWait, kConnectWait);

    bool ran = false;
    QElapsedTimer elapsed;
    elapsed.start();
    const bool result = client.exchange(bytesOf(kConfigure), kAckConfigure, [&] { ran = true; });

    QVERIFY(!result);
    QVERIFY(!ran);
    // A refusal is an answer, so the call has to return long before the connect wait could run
    // out.
    QVERIFY2(elapsed.elapsed() < kWellBeforeReplyWaitMs, "waited out the connect wait");
    QCOMPARE(peerText(client.lastPeer()), u"none"_s);
    QCOMPARE(failureName(client.lastFailure()), u"Refused"_s);
    // The system's error must still be readable after exchange() has returned, not just the reason
    // derived from it.
    QVERIFY(isConnectionRefused(client.lastSystemError()));
}

void tst_DeviceClient::unansweredConnectWaitsOutConnectWait() {
    const UnansweredPort port;
    DeviceClient client = clientFor(port.host(), port.port());

    QElapsedTimer elapsed;
    elapsed.start();
    const bool result = client.exchange(bytesOf(kConfigure), kAckConfigure);
    const qint64 ms = elapsed.elapsed();

    QVERIFY(!result);
    // Nothing accepts or refuses the connection, so only the connect wait can end the call. The
    // bounds are those of the silent device, but the reason below differs: no connection was made,
    // so there is no peer either.
    QVERIFY2(ms >= 2900 && ms < 6000, qPrintable(QString::number(ms)));
    QCOMPARE(peerText(client.lastPeer()), u"none"_s);
    QCOMPARE(failureName(client.lastFailure()), u"ConnectTimedOut"_s);
}

void tst_DeviceClient::noEndpoint_data() {
    QTest::addColumn<QString>("host");
    QTest::addRow("empty address") << QString();
    QTest::addRow("0.0.0.0") << u"0.0.0.0"_s;
    QTest::addRow("digit first, part above 255") << u"999.1.1.1"_s;
    QTest::addRow("digit first, three parts") << u"1.2.3"_s;
    QTest::addRow("unresolvable host name") << QString::fromStdString(unresolvableName());
}

void tst_DeviceClient::noEndpoint() {
    QFETCH(QString, host);

    // On 127.0.0.1, where a connect to 0.0.0.0 would land.
    FakeDevice device("127.0.0.1");
    // The port is one that really listens, so a client that fell back to this computer would get
    // through and be counted below.
    DeviceClient client = clientFor(host.toStdString(), device.port());

    bool ran = false;
    QVERIFY(!client.exchange(bytesOf(kConfigure), kAckConfigure, [&] { ran = true; }));
    QVERIFY(!ran);
    QCOMPARE(peerText(client.lastPeer()), u"none"_s);
    QCOMPARE(failureName(client.lastFailure()), u"NoAddress"_s);

    // A good exchange afterwards must be the first connection the device ever saw, and it
    // leaves no failure behind.
    client.setRemoteHost("127.0.0.1");
    // The same client is used again, so a failed lookup must not spoil the next exchange. The
    // connection count of 1 further down covers both calls: 0 from the first and 1 from this one.
    QVERIFY(client.exchange(bytesOf(kStop), kAckStop));
    QCOMPARE(failureName(client.lastFailure()), u"None"_s);
    QVERIFY(device.waitForFrames(1, 5s));
    QCOMPARE(device.connectionCount(), std::size_t{1});
    QCOMPARE(toBytes(device.frames().front()), kStop);
}

void tst_DeviceClient::hostNameIsLookedUp() {
    FakeDevice device("127.0.0.1");
    DeviceClient client = clientFor("localhost", device.port());

    QVERIFY(client.exchange(bytesOf(kConfigure), kAckConfigure));
    QCOMPARE(peerText(client.lastPeer()), u"127.0.0.1"_s);
}

void tst_DeviceClient::lastPeerIsTheConnectedAddress() {
    FakeDevice device;
    DeviceClient client = clientFor(device.host(), device.port());

    QString peerInAction;
    // The peer is read inside the action, so it has to be set before the action runs and not just
    // by the time exchange() returns.
    QVERIFY(client.exchange(bytesOf(kStart), kAckStart,
                            [&] { peerInAction = peerText(client.lastPeer()); }));
    QCOMPARE(peerInAction, u"127.0.0.2"_s);
    QCOMPARE(peerText(client.lastPeer()), u"127.0.0.2"_s);

    // An exchange that gets no connection leaves no peer behind.
    const RefusingPort refusing;
    // Only the port changes. With the host left as it was, a peer kept from the first exchange
    // would be easy to mistake for a new one, so it has to be cleared.
    client.setRemotePort(refusing.port());
    QVERIFY(!client.exchange(bytesOf(kStop), kAckStop));
    QCOMPARE(peerText(client.lastPeer()), u"none"_s);
}

void tst_DeviceClient::closesWithoutReset() {
    FakeDevice device;
    device.setDefaultBehaviour(Behaviour::silent());
    // The short reply wait only saves time: the exchange still ends by running out. The client
    // must then close in the ordinary way, where for instance a zero linger time would send a
    // reset that the device counts.
    DeviceClient client = clientFor(device.host(), device.port(), {kConnectWait, 200ms});

    QVERIFY(!client.exchange(bytesOf(kConfigure), kAckConfigure));
    QVERIFY(device.waitForPeerCloses(1, 5s));
    QCOMPARE(device.peerResetCount(), std::size_t{0});
}

void tst_DeviceClient::signalsDoNotCutWaitsShort_data() {
    QTest::addColumn<bool>("unanswered");
    QTest::addRow("while connecting") << true;
    QTest::addRow("while waiting for the reply") << false;
}

void tst_DeviceClient::signalsDoNotCutWaitsShort() {
    QFETCH(bool, unanswered);

    struct sigaction ignore {};
    // The handler does nothing but has to be there: by default SIGUSR1 ends the process, and an
    // ignored signal would not interrupt a wait.
    ignore.sa_handler = [](int) {};
    sigemptyset(&ignore.sa_mask);
    ignore.sa_flags = 0; // no SA_RESTART: waits see EINTR
    struct sigaction previous {};
    QCOMPARE(::sigaction(SIGUSR1, &ignore, &previous), 0);
    // Runs on each way out, the early return of a failed check included. It stands outside the
    // thread's block, so the old action comes back only after the thread has been joined.
    const auto restore = qScopeGuard([&] { ::sigaction(SIGUSR1, &previous, nullptr); });

    FakeDevice device;
    device.setDefaultBehaviour(Behaviour::acknowledge().after(600ms));
    const UnansweredPort unansweredPort;
    const std::uint16_t port = unanswered ? unansweredPort.port() : device.port();
    // The unanswered connect has to sit out its 600 ms. In the other row the reply comes after 600
    // ms, well within the reply wait of 1500 ms.
    DeviceClient client = clientFor(kFakeDeviceHost, port, {600ms, 1500ms});

    bool result = false;
    QElapsedTimer elapsed;
    {
        // Taken on the thread that will block in exchange(); inside the lambda it would name the
        // interrupter itself.
        const pthread_t target = ::pthread_self();
        // At 10 ms apart, up to about 60 signals fall into a 600 ms wait. A wait that gave up at
        // the first would end far too early, and one started afresh each time would not run out
        // while the signals go on. The closing brace stops and joins the thread, so no signal is
        // sent after the old action is back.
        std::jthread interrupter([target](std::stop_token stop) {
            while (!stop.stop_requested()) {
                ::pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(10ms);
            }
        });
        elapsed.start();
        result = client.exchange(bytesOf(kConfigure), kAckConfigure);
    }

    if (unanswered) {
        QVERIFY(!result);
        // 50 ms are allowed below the connect wait of 600 ms.
        QVERIFY2(elapsed.elapsed() >= 550, qPrintable(QString::number(elapsed.elapsed())));
    } else {
        // An interrupted wait must not pass for silence: the acknowledgement that comes after 600
        // ms is still read.
        QVERIFY(result);
    }
}

// No window is used, so an application object without GUI is enough and the tests need no display.
QTEST_GUILESS_MAIN(tst_DeviceClient)
#include "tst_deviceclient.moc"
