/*
 * Tests Keldora's RFC 2217 server end to end by running the real programs and checking what they
 * print and which bytes come out at each end. Data passes from a network client through Keldora
 * and the simulator to the device line, which a test opens itself, and back the same way. The
 * simulator starts first, because Keldora needs the port it reports, and Keldora's own log then
 * gives the address that clients use. Output of both programs is gathered into two growing
 * strings, and tests wait for lines in them instead of sleeping for fixed times. Network
 * namespaces serve the one test that has to cut a client off without closing its connection.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "platform/TcpSocket.h"
#include "tests/support/LocalEnds.h"
#include "tests/support/TestBytes.h"

using namespace keldora;
using namespace keldora::test;

namespace {

// How long a line of the programs may take to come on a loaded machine.
constexpr int kEventWait = 30000;

// 100 KB of every byte value, with long runs of 0xFF among them.
QByteArray everyValue(int seed) {
    // With seed 1 a round adds 256 + 65 + 10 = 331 bytes, so 310 rounds give 102610 bytes, cut to
    // 102400 at the end. Different seeds give different data, so bytes sent back the wrong way
    // would show.
    QByteArray bytes;
    while (bytes.size() < 100 * 1024) {
        // 7 is odd, so value * 7 + seed modulo 256 takes each of the 256 values once per round: 1,
        // 8, 15 and so on for seed 1.
        for (int value = 0; value < 256; ++value)
            bytes.append(static_cast<char>((value * 7 + seed) & 0xFF));
        bytes.append(QByteArray(64 + seed, '\xff'));
        // Pairs that begin with 0xFF, as Telnet commands do, so that unescaped data would be
        // misread. fromHex skips the spaces.
        bytes.append(QByteArray::fromHex("fffe fffa fff0 ff00 ff0d"));
    }
    // first() needs at least that many bytes, which the loop condition guarantees.
    return bytes.first(100 * 1024);
}

// Data as a Telnet client sends it: 0xFF doubled.
QByteArray doubled(const QByteArray& data) {
    // 41 FF 42 becomes 41 FF FF 42; a run of three 0xFF becomes six.
    QByteArray out;
    for (const char byte : data) {
        out.append(byte);
        if (byte == '\xff')
            out.append(byte);
    }
    return out;
}

// True only when the program started, ended by itself within 30 s and returned 0. Its output is
// merged and dropped, so callers word their own reasons.
bool runQuietly(const QString& program, const QStringList& arguments,
                const QByteArray& input = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return false;
    if (!input.isEmpty())
        process.write(input);
    // Closing the channel after the write gives the program end of input, without which one that
    // reads standard input to its end, such as nft -f -, would wait until the timeout.
    process.closeWriteChannel();
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Two network namespaces of this run's own, joined by a veth pair: the server's, 192.0.2.1,
// where Keldora and the simulator run (on its own loopback), and the client's, 192.0.2.2.
// Both go at the end, and the pair with them.
class Namespaces {
public:
    // Never throws or fails the test: on trouble it leaves ready_ false and a reason in why_, and
    // the test decides to skip.
    Namespaces() {
        // The process id keeps the names of runs at the same time apart.
        const QString tag = QString::number(QCoreApplication::applicationPid());
        server_ = QStringLiteral("kldsrv-") + tag;
        client_ = QStringLiteral("kldcli-") + tag;
        // Interface names hold 15 characters at most.
        const QString serverEnd = QStringLiteral("kvs") + tag.right(7);
        // Three letters and at most seven digits make ten characters, well within the limit.
        const QString clientEnd = QStringLiteral("kvc") + tag.right(7);
        if (::geteuid() != 0) {
            why_ = QStringLiteral("needs root for ip netns and nft");
            return;
        }
        const QString ip = QStringLiteral("ip");
        if (!runQuietly(ip, {QStringLiteral("netns"), QStringLiteral("add"), server_})) {
            why_ = QStringLiteral("ip netns add fails here");
            return;
        }
        // From here on the destructor has something to delete, even if a later step fails.
        made_ = true;
        // The order matters: the client's namespace must exist before an end moves into it, and
        // addresses are given after the move, since an interface loses them when it changes
        // namespace. Interfaces start down in a new namespace, loopback included, so each is
        // brought up.
        const QList<QStringList> steps{
            {QStringLiteral("netns"), QStringLiteral("add"), client_},
            {QStringLiteral("link"), QStringLiteral("add"), serverEnd, QStringLiteral("type"),
             QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), clientEnd},
            {QStringLiteral("link"), QStringLiteral("set"), serverEnd, QStringLiteral("netns"),
             server_},
            {QStringLiteral("link"), QStringLiteral("set"), clientEnd, QStringLiteral("netns"),
             client_},
            {QStringLiteral("-n"), server_, QStringLiteral("addr"), QStringLiteral("add"),
             QStringLiteral("192.0.2.1/24"), QStringLiteral("dev"), serverEnd},
            {QStringLiteral("-n"), client_, QStringLiteral("addr"), QStringLiteral("add"),
             QStringLiteral("192.0.2.2/24"), QStringLiteral("dev"), clientEnd},
            {QStringLiteral("-n"), server_, QStringLiteral("link"), QStringLiteral("set"),
             serverEnd, QStringLiteral("up")},
            {QStringLiteral("-n"), client_, QStringLiteral("link"), QStringLiteral("set"),
             clientEnd, QStringLiteral("up")},
            {QStringLiteral("-n"), server_, QStringLiteral("link"), QStringLiteral("set"),
             QStringLiteral("lo"), QStringLiteral("up")},
            {QStringLiteral("-n"), client_, QStringLiteral("link"), QStringLiteral("set"),
             QStringLiteral("lo"), QStringLiteral("up")},
        };
        // Stops at the first failure. What is half made stays for the destructor.
        for (const QStringList& step : steps) {
            if (!runQuietly(ip, step)) {
                why_ = QStringLiteral("ip %1 fails here").arg(step.join(u' '));
                return;
            }
        }
        ready_ = true;
    }
    ~Namespaces() {
        if (!made_)
            return;
        // Results are ignored: when making the client's namespace failed, deleting it fails too,
        // and the server's is still deleted.
        for (const QString& name : {client_, server_})
            runQuietly(QStringLiteral("ip"),
                       {QStringLiteral("netns"), QStringLiteral("del"), name});
    }
    // A copy would delete the same namespaces a second time.
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    bool ready() const { return ready_; }
    // Empty unless the constructor gave up.
    const QString& why() const { return why_; }
    // The words that run a program in the server's or the client's namespace.
    QStringList inServer() const {
        return {QStringLiteral("netns"), QStringLiteral("exec"), server_};
    }
    QStringList inClient() const {
        return {QStringLiteral("netns"), QStringLiteral("exec"), client_};
    }
    // From here on every packet of the client's namespace is dropped, both ways, as when its
    // network goes away without a word.
    bool dropClientsPackets() const {
        // nft reads the rules from standard input. Both chains have no rules, so their drop policy
        // decides for each packet, and the inet family covers IPv4 and IPv6. The connection's end
        // cannot get out either, so the server hears nothing.
        return runQuietly(QStringLiteral("ip"),
                          inClient() + QStringList{QStringLiteral("nft"), QStringLiteral("-f"),
                                                   QStringLiteral("-")},
                          "table inet keldora_drop {\n"
                          "  chain in { type filter hook input priority 0; policy drop; }\n"
                          "  chain out { type filter hook output priority 0; policy drop; }\n"
                          "}\n");
    }

private:
    QString server_;
    QString client_;
    QString why_;
    // The server's namespace exists, so the destructor has work to do.
    bool made_ = false;
    // Every step succeeded; made_ alone may mean a partly built pair.
    bool ready_ = false;
};

} // namespace

// keldora --headless --rfc2217 against keldora-devsim, used by pyserial's RFC 2217 client
// (Debian's python3-serial), each in a process of its own.
class tst_Rfc2217 : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    // Start of the path of the simulator's link; the device line is at prefix + "DEV".
    QString prefix;
    QProcess simulator;
    QProcess keldora;
    // Chosen by the system and learnt from the simulator's output; 0 until startSimulator has read
    // it.
    std::uint16_t devicePort = 0;
    // Picked by the test before either program starts, because both are told it: the simulator as
    // the port to return to, Keldora as the port to listen on.
    std::uint16_t listenPort = 0;
    QString url; // rfc2217://127.0.0.1:PORT
    // What the simulator has printed since the last clear, as far as readSimulator has fetched it.
    QString simulatorLog;
    // The same for Keldora's standard error, fetched by readEvents. Looking at the string directly
    // sees no output newer than the last fetch.
    QString events;

    // Appends new output and returns the whole log, so a search also finds lines that came before
    // the call. Waits must call this each time round, or the string never grows.
    const QString& readSimulator() {
        simulatorLog += QString::fromUtf8(simulator.readAllStandardOutput());
        return simulatorLog;
    }
    const QString& readEvents() {
        events += QString::fromLocal8Bit(keldora.readAllStandardError());
        return events;
    }

    // Runs `program` with `arguments`, through `wrapper` (ip netns exec NAME) when given.
    static void startIn(QProcess& process, const QStringList& wrapper, const QString& program,
                        const QStringList& arguments) {
        // With a wrapper the command becomes, for example, ip netns exec NAME program arguments;
        // without one the program starts directly in the test's own namespace.
        if (wrapper.isEmpty())
            process.start(program, arguments);
        else
            process.start(QStringLiteral("ip"), wrapper + QStringList{program} + arguments);
    }

    // Sets listenPort and devicePort, which startKeldora passes on, so it has to run first.
    void startSimulator(const QStringList& wrapper = {}, const QStringList& extra = {}) {
        listenPort = freeLoopbackPort();
        QVERIFY(listenPort != 0);
        simulator.setProcessChannelMode(QProcess::MergedChannels);
        // Port 0 lets the system choose a free port for commands; the simulator prints which one
        // it got.
        startIn(simulator, wrapper, QStringLiteral(KELDORA_DEVSIM_PATH),
                QStringList{QStringLiteral("--address"), QStringLiteral("127.0.0.2"),
                            QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--link"),
                            prefix + QStringLiteral("DEV"), QStringLiteral("--return-to"),
                            QStringLiteral("127.0.0.1"), QStringLiteral("--return-port"),
                            QString::number(listenPort)} +
                    extra);
        QVERIFY(simulator.waitForStarted());
        const QRegularExpression listening(
            QStringLiteral("listening for commands on 127\\.0\\.0\\.2:(\\d+)"));
        QRegularExpressionMatch match;
        // The comma expression fetches output and matches again at each try, and leaves the last
        // match for the port below.
        QTRY_VERIFY_WITH_TIMEOUT(
            (readSimulator(), (match = listening.match(simulatorLog)).hasMatch()), 10000);
        devicePort = static_cast<std::uint16_t>(match.captured(1).toUInt());
    }

    // Needs devicePort and listenPort from startSimulator. Returns once Keldora serves and the
    // device has been started, so a test begins with the whole path in place.
    void startKeldora(const QString& endpoint = QStringLiteral("127.0.0.1:0"),
                      const QStringList& extra = {}, const QStringList& wrapper = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A settings directory of the test's own keeps the user's configuration out of the run.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), work.path());
        // Without either display variable, a headless run that still wanted a display could not
        // find one.
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        keldora.setProcessEnvironment(environment);
        startIn(keldora, wrapper, QStringLiteral(KELDORA_PATH),
                QStringList{QStringLiteral("--headless"), QStringLiteral("--rfc2217"), endpoint,
                            QStringLiteral("--device"), QStringLiteral("127.0.0.2"),
                            QStringLiteral("--device-port"), QString::number(devicePort),
                            QStringLiteral("--listen-port"), QString::number(listenPort),
                            QStringLiteral("--listen-address"), QStringLiteral("127.0.0.1")} +
                    extra);
        QVERIFY(keldora.waitForStarted());
        const QRegularExpression serving(
            QStringLiteral("serving RFC 2217 on ([0-9.]+:\\d+), one client at a time"));
        QRegularExpressionMatch match;
        // An endpoint with port 0 is printed with its real port, and url is built from that.
        QTRY_VERIFY_WITH_TIMEOUT((readEvents(), (match = serving.match(events)).hasMatch()), 10000);
        url = QStringLiteral("rfc2217://") + match.captured(1);
        // Serving alone does not show that the device forwards yet; the simulator's (Start) does.
        QTRY_VERIFY_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Start)")), 10000);
    }

    // Starts pyserial's client on `scenario`.
    void startClient(QProcess& client, const QStringList& scenario,
                     const QStringList& wrapper = {}) {
        // The client's errors go straight to the test's own output, while its standard output
        // stays separate for says and finish to compare.
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        startIn(client, wrapper, QStringLiteral(KELDORA_PYTHON3),
                QStringList{QStringLiteral(KELDORA_RFC2217_CLIENT), url} + scenario);
        QVERIFY(client.waitForStarted());
    }

    // The port Keldora serves on, for a client of the test's own.
    std::uint16_t servedPort() const {
        return static_cast<std::uint16_t>(url.section(u':', -1).toUInt());
    }

    // Restarts Keldora with `extra` options and the simulator with `simulatorExtra`, both in a
    // namespace when `wrapper` names one.
    void restart(const QStringList& extra, const QStringList& wrapper = {},
                 const QString& endpoint = QStringLiteral("127.0.0.1:0"),
                 const QStringList& simulatorExtra = {}) {
        // Both programs are stopped before new ones start in the same QProcess objects, and the
        // logs are emptied so that lines of the earlier run cannot satisfy the waits in
        // startSimulator and startKeldora.
        cleanup();
        simulatorLog.clear();
        events.clear();
        startSimulator(wrapper, simulatorExtra);
        startKeldora(endpoint, extra, wrapper);
    }

    // What a client said until it ended (within `timeoutMs`) with status 0.
    QString finish(QProcess& client, int timeoutMs = 60000) {
        const bool ended = client.waitForFinished(timeoutMs);
        // Holds only what says has not already taken from the client, which is why callers that
        // used says first check just the ending.
        const QString said = QString::fromUtf8(client.readAllStandardOutput());
        // The output is kept behind the prefix, so a failed comparison shows what the client
        // printed.
        if (!ended || client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0)
            return QStringLiteral("client failed: ") + said;
        return said;
    }

    // Waits until a running client has said `line`; what it said so far.
    bool says(QProcess& client, QString& said, const QString& line, int timeoutMs = 30000) {
        // The caller keeps said between calls and new output is added to it. The whole text is
        // searched, so a line that came earlier counts at once.
        QDeadlineTimer deadline(timeoutMs);
        // The running check ends the wait early for a client that has already stopped, instead of
        // using up the timeout.
        while (!said.contains(line) && !deadline.hasExpired() &&
               client.state() == QProcess::Running) {
            client.waitForReadyRead(100);
            said += QString::fromUtf8(client.readAllStandardOutput());
        }
        // Takes what arrived between the last read and the end of the loop, such as the final
        // words of a client that has just ended.
        said += QString::fromUtf8(client.readAllStandardOutput());
        return said.contains(line);
    }

    // The path is the one startSimulator passes with --link, so the link must exist first; tests
    // wait for it before calling this.
    UniqueFd openDeviceLine() {
        UniqueFd line = openRaw(prefix + QStringLiteral("DEV"));
        return line;
    }

private slots:
    void initTestCase() {
        QVERIFY(work.isValid());
        // Importing the module once up front stops the whole run with a plain message, instead of
        // letting each test fail on its client.
        QProcess probe;
        probe.start(QStringLiteral(KELDORA_PYTHON3),
                    {QStringLiteral("-c"), QStringLiteral("import serial.rfc2217")});
        QVERIFY(probe.waitForFinished(30000));
        QVERIFY2(probe.exitCode() == 0,
                 "pyserial is needed (python3-serial): scripts/deps.sh test installs it");
    }

    // Qt Test calls this before each test and cleanup after it, so each test starts with a fresh
    // simulator and a fresh Keldora. Tests that need other options call restart on top of this.
    void init() {
        prefix = QStringLiteral("/tmp/keldora-rfc2217-%1-").arg(QCoreApplication::applicationPid());
        simulatorLog.clear();
        events.clear();
        startSimulator();
        startKeldora();
    }

    void cleanup() {
        // Keldora is stopped first, while the simulator is still there. Programs that have already
        // ended are passed over, so restart and tests can call this in the middle and Qt Test
        // again afterwards.
        for (QProcess* process : {&keldora, &simulator}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                // Ten seconds to end in good order, then a kill; the wait after it lets QProcess
                // notice the end before the object is started again.
                if (!process->waitForFinished(10000))
                    process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // An endpoint that another program listens on ends the start with status 1, naming it,
    // before the device is configured.
    void aTakenEndpointEndsTheStart() {
        // The address and port that the running Keldora already listens on.
        const QString endpoint = url.mid(QStringLiteral("rfc2217://").size());
        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), work.path());
        second.setProcessEnvironment(environment);
        // The first Keldora may have configured the device at its start, so the test compares
        // counts instead of expecting no Configure at all.
        const qsizetype configured = readSimulator().count(QStringLiteral("(Configure"));
        second.start(QStringLiteral(KELDORA_PATH),
                     {QStringLiteral("--headless"), QStringLiteral("--rfc2217"), endpoint,
                      QStringLiteral("--device"), QStringLiteral("127.0.0.2"),
                      QStringLiteral("--device-port"), QString::number(devicePort)});
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitCode(), 1);
        const QString said = QString::fromLocal8Bit(second.readAllStandardError());
        // arg fills both %1 places with the same endpoint.
        QVERIFY2(said.contains(QStringLiteral("could not open serial port rfc2217://%1: %1: bind: ")
                                   .arg(endpoint)),
                 qPrintable(said));
        QCOMPARE(readSimulator().count(QStringLiteral("(Configure")), configured);
    }

    // The client's line reaches the device as Configure frames, between Stop and Start; a
    // value the device cannot take is refused, and the line stays.
    void theClientSetsTheDevicesLine() {
        QProcess client;
        startClient(client, {QStringLiteral("line")});
        const QString said = finish(client);
        // The whole output is compared, so an extra or missing line fails as well. The client
        // reports the refusal and carries on to a normal close.
        QCOMPARE(said, QStringLiteral("open at 9600 8N1\nset to 57600 8E1\n"
                                      "1.5 stop bits refused: remote rejected value for option "
                                      "'stopsize'\nclosed\n"));
        QTRY_VERIFY2_WITH_TIMEOUT(readSimulator().contains(QStringLiteral("(Configure 57600 8E1)")),
                                  qPrintable(simulatorLog), kEventWait);
        const qsizetype at9600 = simulatorLog.indexOf(QStringLiteral("(Configure 9600 8N1)"));
        const qsizetype at57600 = simulatorLog.indexOf(QStringLiteral("(Configure 57600 8E1)"));
        // indexOf gives -1 for a missing frame, so this also checks that both are there.
        QVERIFY2(at9600 > 0 && at57600 > at9600, qPrintable(simulatorLog));
        // Searching backwards from the second Configure must meet a Stop later than the first,
        // which puts that Stop between the two; the next check finds a Start after the second.
        QVERIFY(simulatorLog.lastIndexOf(QStringLiteral("(Stop)"), at57600) > at9600);
        QVERIFY(simulatorLog.indexOf(QStringLiteral("(Start)"), at57600) > at57600);
        // The refused value must not have reached the device at all.
        QVERIFY2(!simulatorLog.contains(QStringLiteral("57600 8E1.5")), qPrintable(simulatorLog));
        QTRY_VERIFY2_WITH_TIMEOUT(
            readEvents().contains(QStringLiteral("set the line: the device now runs at 57600 8E1")),
            qPrintable(events), kEventWait);
        QVERIFY(events.contains(QStringLiteral("set the line: the device now runs at 9600 8N1")));
        QTRY_VERIFY2_WITH_TIMEOUT(readEvents().contains(QStringLiteral(" left")),
                                  qPrintable(events), kEventWait);
    }

    // 100 KB each way, every byte value and many 0xFF among them, byte for byte.
    void bytesPassBothWaysExactly() {
        const QByteArray up = everyValue(1);
        const QByteArray down = everyValue(2);
        const QString upPath = work.filePath(QStringLiteral("up.bin"));
        const QString downPath = work.filePath(QStringLiteral("down.bin"));
        const QString outPath = work.filePath(QStringLiteral("out.bin"));
        for (const auto& [path, bytes] : {std::pair{upPath, up}, std::pair{downPath, down}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), bytes.size());
        }
        // The simulator makes the link in its own time, and opening before that would fail.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd line = openDeviceLine();
        QVERIFY(line);

        QProcess client;
        startClient(client, {QStringLiteral("exchange"), upPath, downPath, outPath});
        QString said;
        // Bytes written to the device's end before the client is open would have nobody to go to.
        QVERIFY2(says(client, said, QStringLiteral("open\n")), qPrintable(said));
        // The device's end: take what the client sends while the device's bytes go out.
        QByteArray arrived;
        qsizetype written = 0;
        QDeadlineTimer deadline(180000);
        // Both directions run at once in this loop. It ends when the client's bytes are complete,
        // even if some of the device's are still to be written.
        while (arrived.size() < up.size() && !deadline.hasExpired()) {
            // The simulator logs every frame: its output is read as it comes, so that it never
            // waits for this test.
            QCoreApplication::processEvents();
            // POLLOUT is asked for only while bytes remain. Otherwise a writable line would make
            // poll return at once and the loop would spin.
            pollfd fds{line.get(), short(POLLIN | (written < down.size() ? POLLOUT : 0)), 0};
            if (::poll(&fds, 1, 20) <= 0)
                continue;
            if (fds.revents & POLLIN) {
                char buffer[65536];
                const ssize_t got = ::read(line.get(), buffer, sizeof buffer);
                if (got > 0)
                    arrived.append(buffer, got);
            }
            if ((fds.revents & POLLOUT) && written < down.size()) {
                // A write may take fewer bytes than offered, so written moves on by the count
                // returned.
                const ssize_t put = ::write(line.get(), down.constData() + written,
                                            std::min<qsizetype>(down.size() - written, 4096));
                if (put > 0)
                    written += put;
            }
        }
        // Sizes are compared first, because their failure prints two numbers where the content
        // check only says false.
        QCOMPARE(arrived.size(), up.size());
        QVERIFY(arrived == up);
        // Sends what is left of the device's bytes under the same deadline. A write that takes
        // nothing is tried again after 5 ms, with the event loop running meanwhile.
        while (written < down.size() && !deadline.hasExpired()) {
            const ssize_t put = ::write(line.get(), down.constData() + written,
                                        std::min<qsizetype>(down.size() - written, 4096));
            if (put > 0)
                written += put;
            else
                QTest::qWait(5);
        }
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 180000);
        QVERIFY2(finish(client).endsWith(QStringLiteral("received 102400\n")), qPrintable(said));
        QFile out(outPath);
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QByteArray received = out.readAll();
        QCOMPARE(received.size(), down.size());
        QVERIFY(received == down);
    }

    // One client at a time: a second one is refused at once while the first goes on; when the
    // first leaves, the device keeps forwarding and the next client is served.
    void oneClientAtATimeAndTheNextAfterIt() {
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd line = openDeviceLine();
        QVERIFY(line);
        // One line each way: "ping" typed to the client must appear at the device as the five
        // bytes "ping\n", and "pong\n" written there must make the client print "got pong". It
        // stops at the first leg that fails.
        const auto roundTrip = [&](QProcess& client, QString& said, const QByteArray& out,
                                   const QByteArray& back) {
            client.write(out + '\n');
            if (readFrom(line.get(), out.size() + 1) != out + '\n')
                return false;
            const QByteArray reply = back + '\n';
            if (::write(line.get(), reply.constData(), static_cast<std::size_t>(reply.size())) !=
                reply.size())
                return false;
            return says(client, said, QStringLiteral("got ") + QString::fromLatin1(back));
        };

        QProcess first;
        startClient(first, {QStringLiteral("keep")});
        QString firstSaid;
        QVERIFY2(says(first, firstSaid, QStringLiteral("open\n")), qPrintable(firstSaid));

        QProcess second;
        startClient(second, {QStringLiteral("open")});
        // Starting with "failed: " also means the client ended with status 0, since finish would
        // otherwise put its own prefix in front.
        QVERIFY2(finish(second).startsWith(QStringLiteral("failed: ")), qPrintable(events));
        QTRY_VERIFY2_WITH_TIMEOUT(readEvents().contains(QStringLiteral(" refused: ")),
                                  qPrintable(events), kEventWait);
        // The first client's connection still carries data both ways after the refusal.
        QVERIFY(roundTrip(first, firstSaid, "ping", "pong"));

        // The end of its input is what makes the keep scenario close the port.
        first.closeWriteChannel();
        QVERIFY(finish(first).endsWith(QStringLiteral("closed\n")));
        QTRY_VERIFY2_WITH_TIMEOUT(readEvents().contains(QStringLiteral(" left")),
                                  qPrintable(events), kEventWait);
        QVERIFY(keldora.state() == QProcess::Running);

        QProcess next;
        startClient(next, {QStringLiteral("keep")});
        QString nextSaid;
        QVERIFY2(says(next, nextSaid, QStringLiteral("open\n")), qPrintable(nextSaid));
        QVERIFY(roundTrip(next, nextSaid, "again", "welcome back"));
        next.closeWriteChannel();
        QVERIFY(finish(next).endsWith(QStringLiteral("closed\n")));
        // Three clients tried, but the refused one is not logged as connected, so two lines are
        // expected.
        int connections = 0;
        for (auto match = QRegularExpression(QStringLiteral("client [0-9.:]+ connected\n"))
                              .globalMatch(readEvents());
             match.hasNext(); match.next())
            ++connections;
        QVERIFY2(connections == 2, qPrintable(events));
        // Both logs reach back to the start of the test, so the device was not stopped when the
        // first client left or when the next one opened.
        QVERIFY(!events.contains(QStringLiteral("Stop")));
        QVERIFY(!readSimulator().contains(QStringLiteral("(Stop)")));
    }

    // An open while the device does not answer fails in a way that names the device: the line
    // it asks for is answered with the one in force, after a note that says why, and the log
    // names the device and why.
    void anOpenWhileTheDeviceIsDownSaysSo() {
        // Waiting for the end makes sure the device's port is closed before the client opens, so
        // that the reason in the log is a refused connection.
        simulator.terminate();
        QVERIFY(simulator.waitForFinished(10000));
        QProcess client;
        startClient(client, {QStringLiteral("open-at"), QStringLiteral("9600")});
        // The scenario reports the failed open as text and ends with status 0, so finish returns
        // it without a prefix.
        const QString said = finish(client);
        QVERIFY2(said.contains(QStringLiteral("Keldora: the device did not acknowledge the line "
                                              "9600 8N1; the line stays 115200 8N1")),
                 qPrintable(said));
        // The client asked for 9600 and was answered with 115200, which pyserial reports as a
        // rejected baud rate.
        QVERIFY2(said.endsWith(QStringLiteral("failed: remote rejected value for option "
                                              "'baudrate'\n")),
                 qPrintable(said));
        QTRY_VERIFY2_WITH_TIMEOUT(
            readEvents().contains(QStringLiteral(
                "the device did not acknowledge Stop for the line 9600 8N1; the line "
                "stays 115200 8N1 (the device at 127.0.0.2: connection refused)")),
            qPrintable(events), kEventWait);
    }

    // A client whose network goes away without a word (its packets dropped, as when a laptop
    // sleeps) is given up by TCP keepalive, and the next client is served.
    void aVanishedClientIsLetGo() {
        // Declared before the client processes, so it is destroyed after them.
        Namespaces namespaces;
        if (!namespaces.ready())
            QSKIP(qPrintable(QStringLiteral("network namespaces: ") + namespaces.why()));
        // The server listens on its end of the veth pair, because its loopback cannot be reached
        // from the client's namespace.
        restart({}, namespaces.inServer(), QStringLiteral("192.0.2.1:0"));
        QVERIFY2(url.startsWith(QStringLiteral("rfc2217://192.0.2.1:")), qPrintable(url));

        QProcess vanishing;
        startClient(vanishing, {QStringLiteral("keep")}, namespaces.inClient());
        QString said;
        QVERIFY2(says(vanishing, said, QStringLiteral("open\n")), qPrintable(said));
        // The connection must be established before the packets are dropped, or there would be
        // nothing for keepalive to give up.
        QTRY_VERIFY2_WITH_TIMEOUT(readEvents().contains(QStringLiteral("client 192.0.2.2:")),
                                  qPrintable(events), kEventWait);
        QVERIFY(namespaces.dropClientsPackets());
        QElapsedTimer sinceDrop;
        sinceDrop.start();

        // The log line speaks of 25 s without an answer; waiting up to 60 s leaves room for a slow
        // machine.
        QTRY_VERIFY2_WITH_TIMEOUT(
            readEvents().contains(QRegularExpression(
                QStringLiteral("RFC 2217 client 192\\.0\\.2\\.2:\\d+ gone: no answer for 25 s"))),
            qPrintable(events), 60000);
        QProcess next;
        // The next client runs beside the server, as nothing gets out of the client's namespace
        // any more.
        startClient(next, {QStringLiteral("open")}, namespaces.inServer());
        QCOMPARE(finish(next), QStringLiteral("opened\n"));
        // The limit covers the whole way from the drop until the next client has been served.
        QVERIFY2(sinceDrop.elapsed() < 60000, qPrintable(QString::number(sinceDrop.elapsed())));
        qInfo("let go and the next client served %.1f s after the network went",
              static_cast<double>(sinceDrop.elapsed()) / 1000.0);
        // This client still waits for input that the test never closes, so it has to be killed.
        vanishing.kill();
        vanishing.waitForFinished(5000);
        // Both programs run inside the server's namespace, so they are stopped here, before the
        // namespaces are deleted at the end of the function.
        cleanup();
    }

    // A client that holds the flow, asks the same question 200 times and closes never wedges
    // the port: its close is seen and the next client is served.
    void aSuspendedClientThatAsksAndClosesLetsTheNextIn() {
        TcpSocket wedging = TcpSocket::open(false);
        QVERIFY(wedging && wedging.startConnect(*Ipv4Address::fromText("127.0.0.1"), servedPort()));
        QVERIFY(wedging.isConnected());
        // The negotiation takes 15 bytes, the request to hold the flow 6, and the 200 questions
        // 1200, together 1221 bytes. The test never reads an answer from this socket.
        QByteArray request = QByteArray::fromHex("fffd00 fffd03 fffb00 fffb03 fffb2c") +
                             QByteArray::fromHex("fffa2c08fff0");
        for (int i = 0; i < 200; ++i)
            request += QByteArray::fromHex("fffa2c06fff0");
        QVERIFY(wedging.sendAll(asBytes(request)));
        // Waiting for the log line makes sure that Keldora has accepted the connection before it
        // is closed.
        QTRY_VERIFY2_WITH_TIMEOUT(readEvents().contains(QStringLiteral(" connected")),
                                  qPrintable(events), kEventWait);
        wedging.close();
        QElapsedTimer sinceClose;
        sinceClose.start();
        // Keldora has to notice the close although this client held the flow and took none of its
        // answers.
        QTRY_VERIFY2_WITH_TIMEOUT(readEvents().contains(QStringLiteral(" left")),
                                  qPrintable(events), kEventWait);
        QProcess next;
        startClient(next, {QStringLiteral("open")});
        QCOMPARE(finish(next), QStringLiteral("opened\n"));
        qInfo("the next client served %.1f s after the close",
              static_cast<double>(sinceClose.elapsed()) / 1000.0);
        // The next client came after the first was logged as gone, so it must not have been turned
        // away.
        QVERIFY2(!readEvents().contains(QStringLiteral("refused")), qPrintable(events));
    }

    // A client that writes 1 MiB and closes: all of it reaches the device, in order, while the
    // next client is served at once (its line, the one in force, is answered without waiting for
    // the device) and its bytes follow.
    void aDepartedClientsBytesGoOnWhileTheNextIsServed() {
        // A device a little slower than loopback, so that 1 MiB takes a while to pass.
        restart({}, {}, QStringLiteral("127.0.0.1:0"),
                {QStringLiteral("--latency"), QStringLiteral("2")});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(prefix + QStringLiteral("DEV")), 10000);
        const UniqueFd line = openDeviceLine();
        QVERIFY(line);
        // 1048576 bytes.
        const QByteArray bytes = randomBytes(1 << 20, 11);
        TcpSocket first = TcpSocket::open(false);
        QVERIFY(first && first.startConnect(*Ipv4Address::fromText("127.0.0.1"), servedPort()));
        QVERIFY(first.isConnected());
        // The server undoes the doubling, so the device must receive the original bytes; sent
        // plainly, a 0xFF in the data would be read as the start of a Telnet command.
        QVERIFY(first.sendAll(asBytes(doubled(bytes))));
        // A plain close, with the socket kept until the end: nothing is reset.
        first.shutdown();
        // Logged when the connection ends, which may be well before its last bytes reach the
        // device.
        QTRY_VERIFY2_WITH_TIMEOUT(readEvents().contains(QStringLiteral(" left")),
                                  qPrintable(events), kEventWait);

        QProcess next;
        startClient(next, {QStringLiteral("keep")});
        QByteArray arrived;
        QString said;
        // How many bytes had reached the device when the next client's open was first seen; -1
        // until then.
        qsizetype arrivedAtOpen = -1;
        QDeadlineTimer deadline(180000);
        // The 6 extra bytes are "after\n" from the next client, so the loop runs until both
        // clients' data has come.
        while (arrived.size() < bytes.size() + 6 && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            said += QString::fromUtf8(next.readAllStandardOutput());
            // The sign check makes this happen once, although said keeps the line from then on.
            if (arrivedAtOpen < 0 && said.contains(QStringLiteral("open\n"))) {
                arrivedAtOpen = arrived.size();
                next.write("after\n");
            }
            // The short timeout keeps the loop returning to the client's output even while nothing
            // arrives at the device.
            pollfd fds{line.get(), POLLIN, 0};
            if (::poll(&fds, 1, 20) <= 0)
                continue;
            char buffer[65536];
            const ssize_t got = ::read(line.get(), buffer, sizeof buffer);
            if (got > 0)
                arrived.append(buffer, got);
        }
        QVERIFY2(arrivedAtOpen >= 0, qPrintable(said));
        qInfo("the next client was open with %lld of %lld bytes at the device",
              static_cast<long long>(arrivedAtOpen), static_cast<long long>(bytes.size()));
        // Shows that the open did not wait for the first client's data: some of the 1 MiB was
        // still on its way.
        QVERIFY2(arrivedAtOpen < bytes.size(), qPrintable(QString::number(arrivedAtOpen)));
        QCOMPARE(arrived.size(), bytes.size() + 6);
        // Also proves the order, with no byte of the second client among those of the first.
        QVERIFY(arrived == bytes + "after\n");
        next.closeWriteChannel();
        next.waitForFinished(30000);
        QVERIFY2(!readEvents().contains(QStringLiteral("refused")), qPrintable(events));
    }

    // --rfc2217-takeover: a new client takes the port; the old one is closed and the log names
    // both.
    void aNewClientTakesOverWhenAsked() {
        restart({QStringLiteral("--rfc2217-takeover")});
        // startKeldora has already fetched the log up to the serving line, so no new read is
        // needed.
        QVERIFY2(events.contains(QStringLiteral("(a new client takes over)")), qPrintable(events));
        QProcess first;
        startClient(first, {QStringLiteral("keep")});
        QString firstSaid;
        QVERIFY2(says(first, firstSaid, QStringLiteral("open\n")), qPrintable(firstSaid));
        QProcess second;
        startClient(second, {QStringLiteral("open")});
        // The first client has not closed, so this open succeeds only because the port is taken
        // over.
        QCOMPARE(finish(second), QStringLiteral("opened\n"));
        QTRY_VERIFY2_WITH_TIMEOUT(
            readEvents().contains(QRegularExpression(QStringLiteral(
                "client 127\\.0\\.0\\.1:\\d+ took the port from 127\\.0\\.0\\.1:\\d+, "
                "which is closed"))),
            qPrintable(events), kEventWait);
        QVERIFY(!events.contains(QStringLiteral("refused")));
        // Its connection is closed, but its input is still open, so the process is ended by force.
        first.kill();
        first.waitForFinished(5000);
    }
};

// A main without a GUI application, so the test itself needs no display. The moc file below is
// included because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_Rfc2217)
#include "tst_rfc2217.moc"
