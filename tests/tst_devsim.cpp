// keldora-devsim, run as a separate process and worked through real loopback sockets and its
// real pseudo-terminal (or its standard input and output).
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "platform/Socket.h"
#include "platform/Termios2.h"
#include "platform/UniqueFd.h"

using namespace keldora;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

using Clock = std::chrono::steady_clock;

// The same ten seconds stands here twice: as a chrono duration for the poll-based helpers and as a
// plain int for the Qt calls, which take milliseconds. Change both together, or the two kinds of
// wait drift apart.
constexpr std::chrono::milliseconds kWait{10000};
constexpr int kWaitMs = 10000;
// How long a connection that must stay open is watched once the simulator says it has
// finished with it.
constexpr std::chrono::milliseconds kHoldCheck{200};

constexpr char kDeviceHost[] = "127.0.0.2";
constexpr char kProgramHost[] = "127.0.0.1";
constexpr char kOtherHost[] = "127.0.0.3";

// Command 01, then the baud rate as four bytes with the highest first, data bits, stop bits and
// parity: 00 01 C2 00 is 0x0001C200, which is 115200, and 08 01 00 is 8N1. fromHex() skips the
// spaces, so their grouping means nothing.
const QByteArray kConfigure = QByteArray::fromHex("0100 01C2 00 08 01 00");
const QByteArray kStart = QByteArray::fromHex("04");
const QByteArray kStop = QByteArray::fromHex("02");

// The length travels in one byte, so a payload may hold at most 255 bytes; "abc" becomes 03 03 61
// 62 63 and an empty payload 03 00.
QByteArray dataFrame(const QByteArray& payload) {
    return QByteArray(1, char(0x03)) + char(payload.size()) + payload;
}

// The contents differ on every run and cover all 256 values, zero and control characters included,
// so a line that altered or swallowed special bytes would show in the comparison.
QByteArray randomBytes(qsizetype count) {
    QByteArray bytes(count, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Expects a valid dotted address, since the result of inet_pton() is not looked at.
in_addr ipv4(const char* dotted) {
    in_addr address{};
    ::inet_pton(AF_INET, dotted, &address);
    return address;
}

// Rounds up, because 0.4 ms left cut down to 0 would make poll() return at once and its caller
// spin until the deadline. A deadline already past gives 0 and not a negative number, which poll()
// would take as waiting without end.
int leftMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// A TCP socket bound to host:port (0: the system's choice); invalid when that fails.
UniqueFd boundSocket(const char* host, std::uint16_t port = 0) {
    // The socket blocks, so connect() and send() on it finish their work before they return.
    // Callers that read from it poll first in order to keep their deadlines.
    UniqueFd fd = openTcpSocket(/*nonBlocking=*/false);
    const sockaddr_in local = ipv4Endpoint(ipv4(host), port);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return {};
    return fd;
}

// Reads back the port the system chose for port 0, in host byte order. It is known as soon as the
// socket is bound, before it listens.
std::uint16_t boundPort(int fd) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

// The first IPv4 address of this computer's host name, as keldora binds its listener to it.
std::optional<in_addr> hostNameAddress() {
    // The array starts zeroed and gethostname() is told one byte less than its size, so the name
    // ends in a zero byte even when it had to be cut.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0)
        return std::nullopt;
    // Asking for AF_INET only is what makes the cast of ai_addr to sockaddr_in further down valid.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.data(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    // The address is copied out before freeaddrinfo() releases the list it lives in.
    const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

// Ends the simulator with the test, should the test die before its cleanup; a non-zero
// `descriptorLimit` caps the descriptors it may have open.
void endWithTheTest(QProcess& process, rlim_t descriptorLimit = 0) {
    // The modifier runs in the child between fork and exec, so neither setting touches the test
    // process itself. It must be installed before the process is started, and may only make calls
    // that are allowed after a fork. The limit is captured by value because the lambda runs after
    // this function has returned.
    process.setChildProcessModifier([descriptorLimit] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (descriptorLimit != 0) {
            // Soft and hard limit are set to the same number, so the simulator cannot simply raise
            // its limit again.
            const rlimit limit{descriptorLimit, descriptorLimit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

// keldora-devsim on 127.0.0.2 with a command port of the system's choice, its log in a file.
class Simulator {
public:
    Simulator() = default;
    ~Simulator() {
        if (process_.state() != QProcess::NotRunning) {
            // Asks with SIGTERM first and kills only when ten seconds were not enough. The wait
            // after that collects a killed process, and returns at once when the process has
            // already ended.
            process_.terminate();
            if (!process_.waitForFinished(kWaitMs))
                process_.kill();
            process_.waitForFinished(kWaitMs);
        }
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Starts it and waits until it listens; false, with the reason in error(), when it does not.
    bool start(const QStringList& arguments = {}, rlim_t descriptorLimit = 0) {
        if (!dir_.isValid())
            return fail(QStringLiteral("no temporary folder"));
        // With --stdio the simulator's standard output is the serial line itself, so its log is
        // taken from standard error instead. FarEnd asks stdio() to choose its way to the line.
        stdio_ = arguments.contains(QStringLiteral("--stdio"));
        logPath_ = dir_.filePath(QStringLiteral("devsim.log"));
        // A file, not a pipe: a log that nobody reads must never hold the simulator up.
        if (stdio_)
            process_.setStandardErrorFile(logPath_);
        else
            process_.setStandardOutputFile(logPath_);
        endWithTheTest(process_, descriptorLimit);
        // The address and port come first and the caller's arguments after them. Port 0 lets the
        // system choose a free port, so runs side by side do not collide; the real number is then
        // read from the log.
        process_.start(QStringLiteral(KELDORA_DEVSIM_PATH),
                       QStringList{QStringLiteral("--address"), QLatin1String(kDeviceHost),
                                   QStringLiteral("--port"), QStringLiteral("0")} +
                           arguments);
        if (!process_.waitForStarted(kWaitMs))
            return fail(process_.errorString());
        static const QRegularExpression listening(
            QStringLiteral("listening for commands on 127\\.0\\.0\\.2:(\\d+)"));
        QRegularExpressionMatch match;
        // Also stops waiting when the process has ended, so a simulator that fails at startup is
        // reported at once and not after ten seconds. For that reason a true result alone does not
        // mean that it listens, and the match is checked again below.
        const bool up = QTest::qWaitFor(
            [&] {
                match = listening.match(log());
                return match.hasMatch() || process_.state() == QProcess::NotRunning;
            },
            kWaitMs);
        if (!up || !match.hasMatch())
            return fail(QStringLiteral("it did not come up; log:\n") + log());
        port_ = static_cast<std::uint16_t>(match.captured(1).toUInt());
        static const QRegularExpression serial(QStringLiteral("serial line (/\\S+)"));
        // The log is read afresh once the listening line is there, so the path has to be logged no
        // later than that line. Without a match the path stays empty.
        serialPath_ = serial.match(log()).captured(1);
        return true;
    }

    std::uint16_t port() const { return port_; }
    const QString& serialPath() const { return serialPath_; }
    bool stdio() const { return stdio_; }
    QProcess& process() { return process_; }
    const QString& error() const { return error_; }
    QString folder() const { return dir_.path(); }

    // Reads the whole file on each call, so the result is everything logged so far. A file that
    // cannot be opened gives an empty string, which callers that wait simply try again.
    QString log() const {
        QFile file(logPath_);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Counts occurrences in the whole log, including those from before the call. To wait for a
    // repeat of a message, pass the total expected and not 1.
    bool waitForLog(const QString& text, int count = 1) const {
        return QTest::qWaitFor([&] { return log().count(text) >= count; }, kWaitMs);
    }

private:
    // Returns false whatever the reason, so that start() can record it and give up in one
    // statement.
    bool fail(const QString& why) {
        error_ = why;
        return false;
    }

    // Declared before process_ and therefore destroyed after it: the folder holding the log is
    // removed only when the process object is gone.
    QTemporaryDir dir_;
    QProcess process_;
    QString logPath_;
    QString serialPath_;
    QString error_;
    // Stays 0 until start() has found the listening line, so it means nothing before start() has
    // returned true.
    std::uint16_t port_ = 0;
    bool stdio_ = false;
};

// How a command connection ended, as the client saw it.
enum class Ending { Open, Closed, Reset };

// One command connection to the simulator, made the way keldora makes it.
class CommandConnection {
public:
    // Connects from `from` to the simulator's command port.
    bool open(std::uint16_t port, const char* from = kProgramHost) {
        // Binding before connecting fixes the address the simulator sees as the sender. That
        // matters beyond the command itself: unless told otherwise, the simulator opens its return
        // connection to the sender's address.
        fd_ = boundSocket(from);
        const sockaddr_in remote = ipv4Endpoint(ipv4(kDeviceHost), port);
        return fd_ &&
               ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
    }
    bool send(const QByteArray& bytes) {
        // True only when the whole frame went out in one call. MSG_NOSIGNAL turns writing to a
        // connection the simulator has already closed into an error; without it SIGPIPE would end
        // the test program.
        return ::send(fd_.get(), bytes.constData(), static_cast<std::size_t>(bytes.size()),
                      MSG_NOSIGNAL) == bytes.size();
    }
    // Reads until the simulator ends the connection or `timeout` passes (Open then).
    Ending readUntilEnd(std::chrono::milliseconds timeout = kWait) {
        // The deadline is fixed once, so neither interruptions nor arriving bytes can stretch the
        // wait. With a timeout of 0 the method takes what is already there and reports the state
        // at this moment.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // poll() reports a hang-up or an error as well, although only POLLIN is asked for. The
            // recv() below then tells the two endings apart.
            pollfd entry{fd_.get(), POLLIN, 0};
            const int ready = ::poll(&entry, 1, leftMs(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return Ending::Open;
            std::array<char, 256> buffer{};
            // Zero bytes mean that the simulator closed in the normal way; a failing recv() is
            // taken as a reset. Bytes are appended to what earlier calls received, so a test may
            // look twice and still compare the whole reply.
            const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (got > 0)
                received_.append(buffer.data(), got);
            else
                return got == 0 ? Ending::Closed : Ending::Reset;
        }
    }
    const QByteArray& received() const { return received_; }
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    QByteArray received_;
};

// The defaults describe a failed attempt: when connecting or sending fails, the caller sees an
// empty reply and Open, which a comparison with Closed rejects.
struct Exchange {
    QByteArray reply;
    Ending ending = Ending::Open;
};

// One command per connection, and it returns only when the simulator has ended that connection.
// Against a simulator that holds it open this takes the full ten seconds, so such tests use
// CommandConnection directly.
Exchange exchange(std::uint16_t port, const QByteArray& frame, const char* from = kProgramHost) {
    CommandConnection connection;
    if (!connection.open(port, from) || !connection.send(frame))
        return {};
    const Ending ending = connection.readUntilEnd();
    return {connection.received(), ending};
}

// Stands in for keldora's return-channel listener: reads every connection to its end and
// closes it, as keldora's workers do, on a thread of its own as keldora does.
class ReturnListener {
public:
    // How it treats the simulator's connections, on purpose otherwise than keldora for some tests.
    struct Manner {
        bool holdOpen = false;     // never closes a connection the simulator has finished
        // -1 switches the reset off. Any other value also limits how much is read before it, so
        // that the cut falls exactly there.
        qsizetype resetAfter = -1; // resets the first connection once this many bytes are in
        QByteArray endMarker;      // expect() also ends once the bytes received end with it
    };

    ReturnListener() = default;
    explicit ReturnListener(Manner manner) : manner_(manner) {}
    // Waits for the thread, which may last until the deadline given to expect() when the expected
    // bytes do not come.
    ~ReturnListener() { finish(); }

    bool listen(const char* host) {
        fd_ = boundSocket(host);
        return fd_ && ::listen(fd_.get(), 16) == 0;
    }
    // Binds now and listens only on listen(): until then connections are refused.
    bool reserve(const char* host) {
        // A port that is bound but not listening is held for this test, and the system refuses
        // connections to it. The simulator can thus be given the number before anyone listens
        // there.
        fd_ = boundSocket(host);
        return fd_.valid();
    }
    bool listen() { return ::listen(fd_.get(), 16) == 0; }
    std::uint16_t port() const { return boundPort(fd_.get()); }

    // Starts taking connections until `count` bytes are in or `timeout` has passed.
    void expect(qsizetype count, std::chrono::milliseconds timeout = kWait) {
        // The deadline is worked out in the capture, on the caller's thread, so the time starts
        // with expect() and not whenever the new thread gets to run. The lambda uses this object,
        // which the destructor keeps alive until the thread has ended.
        thread_ = std::jthread(
            [this, count, deadline = Clock::now() + timeout] { serve(count, deadline); });
    }
    // Everything received on all connections, in order, once expect() has ended.
    QByteArray received() {
        // Joining the thread first is what makes reading received_ without a lock sound; peers()
        // does the same for peers_. The call therefore blocks until serve() has returned.
        finish();
        return received_;
    }
    // Source addresses of the connections accepted.
    QStringList peers() {
        finish();
        return peers_;
    }
    // Connections accepted and not closed by either side yet; read while expect() runs.
    int openConnections() const { return open_.load(); }

private:
    // May be called any number of times: after the first join the thread is no longer joinable, so
    // received() followed by peers() and the destructor works.
    void finish() {
        if (thread_.joinable())
            thread_.join();
    }

    void serve(qsizetype count, Clock::time_point deadline) {
        std::vector<UniqueFd> connections;
        std::vector<UniqueFd> held; // finished by the simulator, kept open on purpose
        bool resetDone = false;
        // Runs until enough bytes are in or, when a marker is set, until the bytes received end
        // with it. The marker is for floods where an unknown part gets lost and the count may
        // never be reached.
        while (received_.size() < count &&
               (manner_.endMarker.isEmpty() || !received_.endsWith(manner_.endMarker))) {
            // Entry 0 is the listener and entry i belongs to connections[i - 1]. The list is built
            // anew each round because connections come and go, and the code below must keep the
            // two in step until it is done with the entries.
            std::vector<pollfd> watched{{fd_.get(), POLLIN, 0}};
            for (const UniqueFd& c : connections)
                watched.push_back({c.get(), POLLIN, 0});
            const int ready = ::poll(watched.data(), watched.size(), leftMs(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            // Out of time, or poll() failed: whatever has arrived so far stays in received_, and
            // the test's comparison shows what is missing.
            if (ready <= 0)
                return;
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if (watched[i].revents == 0)
                    continue;
                std::array<char, 4096> buffer{};
                std::size_t wanted = buffer.size();
                // Never reads past the reset point. With 100000 and full reads of 4096, 24 reads
                // make 98304 bytes and the next one asks for just 1696, so the test knows exactly
                // which bytes arrived before the reset.
                if (manner_.resetAfter >= 0 && !resetDone)
                    wanted = std::min<std::size_t>(wanted, manner_.resetAfter - received_.size());
                const ssize_t got = ::recv(watched[i].fd, buffer.data(), wanted, 0);
                if (got > 0)
                    received_.append(buffer.data(), got);
                if (manner_.resetAfter >= 0 && !resetDone &&
                    received_.size() >= manner_.resetAfter) {
                    // Lingering switched on with a time of zero makes the close send a reset in
                    // place of the normal end, and discards data not yet read.
                    const linger abort{1, 0};
                    ::setsockopt(watched[i].fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                    // Only empties the slot. Erasing it here would shift the later connections
                    // away from their entries in watched.
                    connections[i - 1].reset();
                    --open_;
                    // One reset per listener: connections that come later are read to their end as
                    // usual, without the cap.
                    resetDone = true;
                } else if (got <= 0) {
                    // With holdOpen a connection the simulator has finished moves to held, where
                    // it stays open until serve() returns. It still counts in open_. A connection
                    // that failed is closed in either manner.
                    if (manner_.holdOpen && got == 0)
                        held.push_back(std::move(connections[i - 1]));
                    else
                        --open_;
                    connections[i - 1].reset();
                }
            }
            // Drops the emptied slots only now that no entry of watched is needed for them any
            // more.
            std::erase_if(connections, [](const UniqueFd& c) { return !c; });
            // Takes one connection per round, after the existing ones were served, so a new one
            // never upsets the pairing of the indices. Others wait in the backlog and keep the
            // listener readable for the next poll().
            if (watched[0].revents & POLLIN) {
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                UniqueFd accepted(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                            SOCK_CLOEXEC));
                if (accepted) {
                    peers_.append(QString::fromStdString(ipv4Text(peer.sin_addr)));
                    connections.push_back(std::move(accepted));
                    ++open_;
                }
            }
        }
    }

    Manner manner_;
    UniqueFd fd_;
    QByteArray received_; // written by the thread only until finish()
    QStringList peers_;
    // Atomic because the test reads it through openConnections() while the thread is changing it;
    // the other results are read only after the thread has been joined.
    std::atomic<int> open_{0};
    // Declared last so that it is destroyed first, before the members serve() works on.
    std::jthread thread_;
};

// Whatever is attached to the simulator's serial line: the pseudo-terminal's slave, or the
// process's standard input and output.
class FarEnd {
public:
    // The serial path is read here, so the simulator must already have started, and it must
    // outlive this object. O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling
    // terminal, and O_NONBLOCK lets write() and read() keep to a deadline.
    explicit FarEnd(Simulator& simulator) : simulator_(simulator) {
        if (!simulator.stdio())
            fd_ = UniqueFd(::open(simulator.serialPath().toLocal8Bit().constData(),
                                  O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    }
    // With --stdio no descriptor is opened, so fd_ stays invalid and fd() must not be used; the
    // process's pipes serve instead.
    bool isOpen() const { return simulator_.stdio() || fd_.valid(); }
    int fd() const { return fd_.get(); }

    bool write(const QByteArray& bytes) {
        if (simulator_.stdio()) {
            QProcess& process = simulator_.process();
            return process.write(bytes) == bytes.size() && process.waitForBytesWritten(kWaitMs);
        }
        const auto deadline = Clock::now() + kWait;
        // The line takes only as much as it has room for, so a large block goes out in pieces,
        // with `done` marking how far it has come.
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::write(fd_.get(), bytes.constData() + done,
                                        static_cast<std::size_t>(bytes.size() - done));
            if (put > 0) {
                done += put;
                continue;
            }
            // A full line (EAGAIN) or an interruption is no failure: the loop waits for room and
            // tries again. Only another error, or reaching the deadline while waiting, gives up.
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd entry{fd_.get(), POLLOUT, 0};
            if (::poll(&entry, 1, leftMs(deadline)) == 0)
                return false;
        }
        return true;
    }

    // What the simulator wrote to its line, once `count` bytes are in or `timeout` passed.
    QByteArray read(qsizetype count, std::chrono::milliseconds timeout = kWait) {
        // May return fewer than `count` bytes when time runs out; callers compare the result and
        // notice. Asking for one byte with a short timeout and getting none shows that nothing
        // more was written.
        const auto deadline = Clock::now() + timeout;
        QByteArray bytes;
        while (bytes.size() < count && Clock::now() < deadline) {
            if (simulator_.stdio()) {
                QProcess& process = simulator_.process();
                // Waits only when nothing is buffered, because waitForReadyRead() waits for new
                // data and would pass over bytes that are already there.
                if (process.bytesAvailable() == 0)
                    process.waitForReadyRead(leftMs(deadline));
                bytes += process.read(count - bytes.size());
                continue;
            }
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, leftMs(deadline)) <= 0)
                continue;
            std::array<char, 4096> buffer{};
            // Takes no more than is still asked for, so surplus bytes stay in the line for the
            // next read() to find.
            const auto wanted = std::min<std::size_t>(buffer.size(), count - bytes.size());
            const ssize_t got = ::read(fd_.get(), buffer.data(), wanted);
            if (got > 0)
                bytes.append(buffer.data(), got);
        }
        return bytes;
    }

private:
    Simulator& simulator_;
    UniqueFd fd_;
};

} // namespace

// The tests share no state: each starts its own simulator process, so they can run singly and in
// any order. Qt Test runs a slot once per row of the slot with the same name and `_data` at its
// end.
class tst_DevSim : public QObject {
    Q_OBJECT

private slots:
    void repliesToEachCommand_data();
    void repliesToEachCommand();
    void waitsForTheWholeFrame();
    void oneClientDoesNotHoldUpAnother();
    void misbehavesOnRequest_data();
    void misbehavesOnRequest();
    void slowRepliesLate();
    void appliesLineSettings_data();
    void appliesLineSettings();
    void forwardsDataOnlyWhileStarted_data();
    void forwardsDataOnlyWhileStarted();
    void returnsSerialBytes_data();
    void returnsSerialBytes();
    void returnConnectionsInParallel_data();
    void returnConnectionsInParallel();
    void bytesAConnectionTookAreNotSentAgain();
    void latencyDelaysRepliesAndReturns();
    void retriesARefusedReturnConnection();
    void givesUpAfterRepeatedRefusals();
    void returnToOverridesTheSender();
    void fallsBackToTheHostNameAddress();
    void endsCleanlyOnSignal_data();
    void endsCleanlyOnSignal();
    void countsWhatItHeldAtTheStop_data();
    void countsWhatItHeldAtTheStop();
    void helpMentionsEveryFlag();
    void rejectsWrongOptions_data();
    void rejectsWrongOptions();
    void failsWhenThePortIsTaken();
    void backsOffWhenOutOfDescriptors();
};

void tst_DevSim::repliesToEachCommand_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("logged");

    // Start is answered with 2C, the other known commands with 01. The spaced frame in the log is
    // what the simulator took off the connection, so these rows check its reading of the frame as
    // well as its reply.
    QTest::addRow("Configure") << kConfigure << QByteArray::fromHex("01")
                               << u"frame 01 00 01 C2 00 08 01 00 (Configure 115200 8N1)"_s;
    QTest::addRow("Start") << kStart << QByteArray::fromHex("2C") << u"frame 04 (Start)"_s;
    QTest::addRow("Stop") << kStop << QByteArray::fromHex("01") << u"frame 02 (Stop)"_s;
    QTest::addRow("Data, 3 bytes") << dataFrame("abc") << QByteArray::fromHex("01")
                                   << u"frame 03 03 61 62 63 (Data, 3 bytes)"_s;
    QTest::addRow("Data, empty") << dataFrame({}) << QByteArray::fromHex("01")
                                 << u"frame 03 00 (Data, 0 bytes)"_s;
    // 255 is the most the one-byte length can express. Only the end of the log line is compared,
    // so the row does not have to spell out the whole frame.
    QTest::addRow("Data, 255 bytes")
        << dataFrame(QByteArray(255, 'x')) << QByteArray::fromHex("01") << u"(Data, 255 bytes)"_s;
    // No reply, but a normal close. This sets it apart from the simulator's resets on request
    // further down.
    QTest::addRow("unknown command 07") << QByteArray::fromHex("07") << QByteArray()
                                        << u"closed without a reply: unknown command"_s;
}

void tst_DevSim::repliesToEachCommand() {
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    QFETCH(QString, logged);
    Simulator simulator;
    QVERIFY2(simulator.start(), qPrintable(simulator.error()));

    const Exchange result = exchange(simulator.port(), frame);

    // Compared as hex text so that a failure prints readable bytes.
    QCOMPARE(result.reply.toHex(' '), reply.toHex(' '));
    QCOMPARE(result.ending, Ending::Closed);
    // Waits for the line instead of looking once, since the log is a file written by another
    // process.
    QVERIFY2(simulator.waitForLog(logged), qPrintable(simulator.log()));
}

void tst_DevSim::waitsForTheWholeFrame() {
    Simulator simulator;
    QVERIFY2(simulator.start(), qPrintable(simulator.error()));
    CommandConnection connection;
    QVERIFY(connection.open(simulator.port()));
    const QByteArray frame = dataFrame("hello");

    // The frame is 03 05 68 65 6C 6C 6F. The first four bytes carry the command, the length 5 and
    // "he", so the simulator knows that three more bytes must follow.
    QVERIFY(connection.send(frame.first(4)));
    // Nothing may come back while the payload is incomplete: neither a reply nor an end within the
    // 200 ms.
    QCOMPARE(connection.readUntilEnd(kHoldCheck), Ending::Open);
    QVERIFY(connection.received().isEmpty());
    QVERIFY(connection.send(frame.sliced(4)));

    QCOMPARE(connection.readUntilEnd(), Ending::Closed);
    QCOMPARE(connection.received().toHex(), QByteArray("01"));
    // Looked up without waiting, so the simulator must have logged the frame before it ended the
    // connection.
    QVERIFY(simulator.log().contains(u"frame 03 05 68 65 6C 6C 6F (Data, 5 bytes)"_s));
}

void tst_DevSim::oneClientDoesNotHoldUpAnother() {
    Simulator simulator;
    // --only start limits the silence to Start, so Configure and Stop are still answered and can
    // show whether the simulator keeps serving others.
    QVERIFY2(simulator.start({u"--silent"_s, u"--only"_s, u"start"_s}),
             qPrintable(simulator.error()));
    CommandConnection silentStart;
    QVERIFY(silentStart.open(simulator.port()));
    QVERIFY(silentStart.send(kStart));
    // #1 is the simulator's number for its first connection. Waiting for this line makes sure that
    // it is already holding that connection when the next ones arrive.
    QVERIFY(simulator.waitForLog(u"#1 no reply (silent); held open"_s));
    CommandConnection halfFrame;
    QVERIFY(halfFrame.open(simulator.port()));
    // Three of the eight bytes of Configure, so the simulator has to go on waiting for the rest of
    // this frame.
    QVERIFY(halfFrame.send(kConfigure.first(3)));

    const Exchange configure = exchange(simulator.port(), kConfigure);
    const Exchange stop = exchange(simulator.port(), kStop);

    QCOMPARE(configure.reply.toHex(), QByteArray("01"));
    QCOMPARE(configure.ending, Ending::Closed);
    QCOMPARE(stop.reply.toHex(), QByteArray("01"));
    // A look without waiting: the two full exchanges must have completed while both earlier
    // connections were still open.
    QCOMPARE(silentStart.readUntilEnd(0ms), Ending::Open);
    QVERIFY(silentStart.received().isEmpty());
    QCOMPARE(halfFrame.readUntilEnd(0ms), Ending::Open);
}

void tst_DevSim::misbehavesOnRequest_data() {
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply");
    // A list, because for some rows more than one ending is right. A row whose only ending is Open
    // is also what makes the test use the short watch.
    QTest::addColumn<QList<Ending>>("endings");
    QTest::addColumn<QString>("done"); // logged once the simulator is through with the frame

    const QList<Ending> closed{Ending::Closed};
    const QList<Ending> reset{Ending::Reset};
    const QList<Ending> open{Ending::Open};
    // The client's frame may still be unread when the simulator closes, which makes a reset.
    const QList<Ending> closedOrReset{Ending::Closed, Ending::Reset};
    const QStringList onlyData{u"--only"_s, u"data"_s};

    QTest::addRow("wrong reply to Start")
        << QStringList{u"--wrong-reply"_s} << kStart << QByteArray::fromHex("00") << closed
        << u"reply 00 (wrong on purpose), closed"_s;
    // This row and the next share their flags: the command named by --only gets the wrong reply
    // 00, and any other keeps its correct one.
    QTest::addRow("wrong reply for data only, Configure")
        << (QStringList{u"--wrong-reply"_s} + onlyData) << kConfigure << QByteArray::fromHex("01")
        << closed << u"reply 01, closed"_s;
    QTest::addRow("wrong reply for data only, Data")
        << (QStringList{u"--wrong-reply"_s} + onlyData) << dataFrame("a")
        << QByteArray::fromHex("00") << closed << u"reply 00 (wrong on purpose), closed"_s;
    QTest::addRow("refuse") << QStringList{u"--refuse"_s} << kStart << QByteArray() << closedOrReset
                            << u"refused: closed at once"_s;
    // Limited to one command, a refusal depends on which command arrives, yet the frame is logged
    // as not read. Closing with unread bytes makes the system send a reset, hence both endings are
    // accepted.
    QTest::addRow("refuse for stop only, Stop")
        << QStringList{u"--refuse"_s, u"--only"_s, u"stop"_s} << kStop << QByteArray()
        << closedOrReset << u"refused: closed without reading the frame"_s;
    QTest::addRow("refuse for stop only, Start")
        << QStringList{u"--refuse"_s, u"--only"_s, u"stop"_s} << kStart << QByteArray::fromHex("2C")
        << closed << u"reply 2C, closed"_s;
    QTest::addRow("reset") << QStringList{u"--reset"_s} << kConfigure << QByteArray() << reset
                           << u"reset instead of the reply"_s;
    QTest::addRow("keep open") << QStringList{u"--keep-open"_s} << kStop
                               << QByteArray::fromHex("01") << open << u"reply 01; held open"_s;
    // Shows that two flags work together: the byte is wrong and the connection stays open.
    QTest::addRow("keep open with a wrong reply")
        << QStringList{u"--keep-open"_s, u"--wrong-reply"_s} << kStart << QByteArray::fromHex("00")
        << open << u"reply 00 (wrong on purpose); held open"_s;
    QTest::addRow("silent") << QStringList{u"--silent"_s} << dataFrame("ab") << QByteArray() << open
                            << u"no reply (silent); held open"_s;
}

void tst_DevSim::misbehavesOnRequest() {
    QFETCH(QStringList, flags);
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    QFETCH(QList<Ending>, endings);
    QFETCH(QString, done);
    Simulator simulator;
    QVERIFY2(simulator.start(flags), qPrintable(simulator.error()));
    CommandConnection connection;
    QVERIFY(connection.open(simulator.port()));
    // A refusing simulator may have closed before the frame goes out.
    connection.send(frame);

    // The log line comes before the reading, so that for a connection held open the 200 ms start
    // only after the simulator has finished with the frame.
    QVERIFY2(simulator.waitForLog(done), qPrintable(simulator.log()));
    const Ending ending =
        connection.readUntilEnd(endings == QList<Ending>{Ending::Open} ? kHoldCheck : kWait);

    QCOMPARE(connection.received().toHex(' '), reply.toHex(' '));
    // On failure the ending is printed as its number: 0 is Open, 1 Closed and 2 Reset.
    QVERIFY2(endings.contains(ending), qPrintable(QString::number(int(ending))));
    // Closing from this side must be noticed, which shows that the simulator still watches a
    // connection it merely holds open.
    if (ending == Ending::Open) {
        connection.close();
        QVERIFY2(simulator.waitForLog(u"closed by the client"_s), qPrintable(simulator.log()));
    }
}

void tst_DevSim::slowRepliesLate() {
    constexpr int kSlowMs = 300;
    Simulator simulator;
    QVERIFY2(simulator.start({u"--slow"_s, QString::number(kSlowMs)}),
             qPrintable(simulator.error()));
    QElapsedTimer timer;
    // Started before the connection is made, so the time measured covers the whole exchange and
    // can only be longer than the delay, never shorter. Only the lower bound is checked, so a busy
    // computer does not fail the test.
    timer.start();

    const Exchange result = exchange(simulator.port(), kStart);

    QVERIFY(timer.elapsed() >= kSlowMs);
    QCOMPARE(result.reply.toHex(), QByteArray("2c"));
    QCOMPARE(result.ending, Ending::Closed);
}

void tst_DevSim::appliesLineSettings_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<std::uint32_t>("baudRate");
    QTest::addColumn<bool>("twoStopBits");

    // 0x0000E100 is 57600, followed by data bits, stop bits and parity. The line break at the end
    // of the expected text matters: it rules out a note that the pty kept something else.
    QTest::addRow("57600 8N1") << QByteArray::fromHex("01 0000E100 08 01 00")
                               << u"line 57600 8N1\n"_s << 57600u << false;
    QTest::addRow("9600 8N2") << QByteArray::fromHex("01 00002580 08 02 00") << u"line 9600 8N2\n"_s
                              << 9600u << true;
    // 0x0003D090 is 250000, which has no speed constant of its own, so the rate has to be set, and
    // read back, as a plain number.
    QTest::addRow("250000 8N1, no standard rate") << QByteArray::fromHex("01 0003D090 08 01 00")
                                                  << u"line 250000 8N1\n"_s << 250000u << false;
    // Parity 02 is even and 01 in the next row odd. A pseudo-terminal stays at eight data bits
    // without parity, but still takes the rate and the stop bits, so the simulator logs both what
    // was asked for and what holds.
    QTest::addRow("19200 7E1, a pty keeps 8N1")
        << QByteArray::fromHex("01 00004B00 07 01 02")
        << u"line 19200 7E1 (the pty keeps 19200 8N1)"_s << 19200u << false;
    QTest::addRow("4800 5O2, a pty keeps 8N2")
        << QByteArray::fromHex("01 000012C0 05 02 01")
        << u"line 4800 5O2 (the pty keeps 4800 8N2)"_s << 4800u << true;
}

void tst_DevSim::appliesLineSettings() {
    QFETCH(QByteArray, frame);
    QFETCH(QString, logged);
    QFETCH(std::uint32_t, baudRate);
    QFETCH(bool, twoStopBits);
    Simulator simulator;
    QVERIFY2(simulator.start(), qPrintable(simulator.error()));

    QCOMPARE(exchange(simulator.port(), frame).reply.toHex(), QByteArray("01"));

    QVERIFY2(simulator.waitForLog(logged), qPrintable(simulator.log()));
    // Opened only after Configure was applied. Both ends of a pseudo-terminal share one set of
    // line settings, so reading them at the slave shows what the simulator has set.
    FarEnd far(simulator);
    QVERIFY(far.isOpen());
    std::uint32_t rate = 0;
    // Goes through termios2 because the classic interface names speeds by constants and could not
    // report 250000. The call returns 0 on success and puts the rate into its second argument.
    QCOMPARE(termios2::baudRate(far.fd(), rate), 0);
    QCOMPARE(rate, baudRate);
    termios tio{};
    QCOMPARE(::tcgetattr(far.fd(), &tio), 0);
    // CSTOPB set means two stop bits, clear means one.
    QCOMPARE((tio.c_cflag & CSTOPB) != 0, twoStopBits);
}

void tst_DevSim::forwardsDataOnlyWhileStarted_data() {
    QTest::addColumn<QStringList>("flags");
    QTest::addRow("pseudo-terminal") << QStringList();
    QTest::addRow("standard input and output") << QStringList{u"--stdio"_s};
}

void tst_DevSim::forwardsDataOnlyWhileStarted() {
    QFETCH(QStringList, flags);
    Simulator simulator;
    QVERIFY2(simulator.start(flags), qPrintable(simulator.error()));
    FarEnd far(simulator);
    QVERIFY(far.isOpen());
    const auto ack = [&](const QByteArray& frame) {
        return exchange(simulator.port(), frame).reply;
    };

    // The order of these commands is the test: Data is acknowledged with 01 each time, but only
    // what falls between a Start and the following Stop may reach the line. "early" comes before
    // any Start and "late" after the Stop, while "!" shows that a second Start opens the way
    // again.
    QCOMPARE(ack(dataFrame("early")), QByteArray::fromHex("01"));
    QCOMPARE(ack(kStart), QByteArray::fromHex("2C"));
    QCOMPARE(ack(dataFrame("hello")), QByteArray::fromHex("01"));
    const QByteArray full = randomBytes(255);
    QCOMPARE(ack(dataFrame(full)), QByteArray::fromHex("01"));
    QCOMPARE(ack(kStop), QByteArray::fromHex("01"));
    QCOMPARE(ack(dataFrame("late")), QByteArray::fromHex("01"));
    QCOMPARE(ack(kStart), QByteArray::fromHex("2C"));
    QCOMPARE(ack(dataFrame("!")), QByteArray::fromHex("01"));

    // Payloads dropped outside forwarding would show up ahead of the ones that follow them.
    const QByteArray expected = "hello" + full + "!";
    // 5 + 255 + 1 = 261 bytes. A dropped payload that got through would shift everything behind it
    // and spoil the comparison.
    QCOMPARE(far.read(expected.size()).toHex(' '), expected.toHex(' '));
    // Nothing may follow the expected bytes, so this read has to run out of time empty.
    QCOMPARE(far.read(1, kHoldCheck), QByteArray());
    QVERIFY(simulator.log().contains(u"not forwarding: Data payload of 5 bytes dropped"_s));
}

void tst_DevSim::returnsSerialBytes_data() {
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<qsizetype>("size");
    QTest::addRow("pseudo-terminal") << QStringList() << qsizetype{1 << 20};
    QTest::addRow("standard input and output") << QStringList{u"--stdio"_s} << qsizetype{50'000};
    // With --return-idle 0 the simulator ends its connection after each burst, so the bytes are
    // spread over several connections and must still arrive in order.
    QTest::addRow("a connection per burst")
        << QStringList{u"--return-idle"_s, u"0"_s} << qsizetype{200'000};
}

void tst_DevSim::returnsSerialBytes() {
    QFETCH(QStringList, flags);
    QFETCH(qsizetype, size);
    ReturnListener program;
    // The listener comes first because its port has to be known for the simulator's command line.
    QVERIFY(program.listen(kProgramHost));
    Simulator simulator;
    QVERIFY2(
        simulator.start(flags + QStringList{u"--return-port"_s, QString::number(program.port())}),
        qPrintable(simulator.error()));
    FarEnd far(simulator);
    QVERIFY(far.isOpen());
    // Start must come before anything is written: it opens forwarding, and the address it is sent
    // from is where the simulator takes the bytes back to.
    QCOMPARE(exchange(simulator.port(), kStart).reply, QByteArray::fromHex("2C"));
    const QByteArray sent = randomBytes(size);
    // Reading has to begin before the write. With nobody reading, the way back would fill up, the
    // line would stop taking bytes, and far.write() would run into its deadline.
    program.expect(sent.size());

    QVERIFY(far.write(sent));

    const QByteArray received = program.received();
    // The sizes are compared first for a telling message; the contents only as equal or not, which
    // spares the output a dump of up to a megabyte.
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
    QVERIFY(!program.peers().isEmpty());
    QCOMPARE(program.peers().count(QLatin1String(kDeviceHost)), program.peers().size());
    QVERIFY(simulator.log().contains(u"return connection 127.0.0.2:"_s));
}

void tst_DevSim::returnConnectionsInParallel_data() {
    QTest::addColumn<bool>("parallel");
    QTest::addRow("by default the next waits for the last to close") << false;
    QTest::addRow("--return-parallel opens it at once") << true;
}

// The program holds every connection open after reading it: the next burst goes out on a
// second connection only when the simulator does not wait for the program's close.
void tst_DevSim::returnConnectionsInParallel() {
    QFETCH(bool, parallel);
    ReturnListener program(
        ReturnListener::Manner{.holdOpen = true, .resetAfter = -1, .endMarker = {}});
    QVERIFY(program.listen(kProgramHost));
    Simulator simulator;
    QStringList flags{u"--return-idle"_s, u"0"_s, u"--return-port"_s,
                      QString::number(program.port())};
    if (parallel)
        flags << u"--return-parallel"_s;
    QVERIFY2(simulator.start(flags), qPrintable(simulator.error()));
    FarEnd far(simulator);
    QVERIFY(far.isOpen());
    QCOMPARE(exchange(simulator.port(), kStart).reply, QByteArray::fromHex("2C"));
    // "first!" is six bytes. Without --return-parallel only five may arrive and the thread has to
    // run out of time, so that case gets one second (5 × 200 ms) in place of ten.
    program.expect(6, parallel ? kWait : kHoldCheck * 5);

    QVERIFY(far.write("first"));
    QVERIFY(simulator.waitForLog(u"return connection 127.0.0.2:"_s));
    // The first connection must have been accepted before "!" is written, so that the test knows
    // which connection the second burst is measured against.
    QVERIFY(QTest::qWaitFor([&] { return program.openConnections() == 1; }, kWaitMs));
    QVERIFY(far.write("!"));

    if (parallel) {
        // Both bursts arrive, on two connections, although the first was never closed by the
        // program.
        QCOMPARE(program.received(), QByteArray("first!"));
        QCOMPARE(program.peers().size(), 2);
    } else {
        // "!" must still be waiting in the simulator, since the program has not closed the first
        // connection.
        QCOMPARE(program.received(), QByteArray("first"));
        QCOMPARE(program.peers().size(), 1);
    }
}

// The program resets a connection after reading part of a flood: what that connection did not
// deliver is lost and said so, never sent again, so no byte reaches the program twice.
void tst_DevSim::bytesAConnectionTookAreNotSentAgain() {
    // 4 MiB, which makes 1048576 numbered words; the reset after 100000 bytes falls exactly before
    // word 25000.
    constexpr qsizetype kFlood = 4 << 20;
    constexpr qsizetype kTakenBeforeReset = 100'000;
    const QByteArray end = "-- the end --";
    ReturnListener program(
        ReturnListener::Manner{.resetAfter = kTakenBeforeReset, .endMarker = end});
    QVERIFY(program.listen(kProgramHost));
    Simulator simulator;
    QVERIFY2(simulator.start({u"--return-port"_s, QString::number(program.port())}),
             qPrintable(simulator.error()));
    FarEnd far(simulator);
    QVERIFY(far.isOpen());
    QCOMPARE(exchange(simulator.port(), kStart).reply, QByteArray::fromHex("2C"));
    // Numbered 32-bit words: any byte seen twice, or out of order, shows.
    QByteArray sent(kFlood, Qt::Uninitialized);
    for (qsizetype i = 0; i < kFlood / 4; ++i)
        qToBigEndian(static_cast<quint32>(i), sent.data() + 4 * i);
    // The count is only an upper bound. Once the reset has cost some bytes it cannot be reached,
    // and the marker is what ends the reading.
    program.expect(kFlood + end.size(), kWait);

    QVERIFY2(far.write(sent), qPrintable(simulator.log()));
    // Everything before it has been sent or lost by the time it arrives.
    QVERIFY(far.write(end));

    QByteArray received = program.received();
    QVERIFY2(received.endsWith(end), qPrintable(simulator.log()));
    received.chop(end.size());
    QVERIFY(received.size() >= kTakenBeforeReset);
    // Up to the reset every byte must be there, since the listener had read those itself.
    QCOMPARE(received.left(kTakenBeforeReset), sent.left(kTakenBeforeReset));
    // Whatever follows the reset is a later stretch of the flood, each word once, in order.
    const qsizetype resumed = sent.indexOf(received.mid(kTakenBeforeReset, 64), kTakenBeforeReset);
    // When the marker follows the first stretch directly, there is nothing more to compare.
    if (received.size() > kTakenBeforeReset) {
        // The search starts behind the part already delivered, so a stretch sent again is not
        // found there and gives -1.
        QVERIFY(resumed >= kTakenBeforeReset);
        // Everything after the reset must be one unbroken stretch: the flood may have a single gap
        // and nothing else.
        QCOMPARE(received.mid(kTakenBeforeReset),
                 sent.mid(resumed, received.size() - kTakenBeforeReset));
    }
}

// With --latency MS a command is answered no sooner than a round trip after its frame, and
// a byte of the serial line reaches the program no sooner than MS after it was read.
void tst_DevSim::latencyDelaysRepliesAndReturns() {
    constexpr int kLatencyMs = 150;
    ReturnListener program;
    QVERIFY(program.listen(kProgramHost));
    Simulator simulator;
    QVERIFY2(simulator.start({u"--latency"_s, QString::number(kLatencyMs), u"--return-port"_s,
                              QString::number(program.port())}),
             qPrintable(simulator.error()));
    QVERIFY(simulator.log().contains(u"playing a link with 150 ms one way"_s));
    FarEnd far(simulator);
    QVERIFY(far.isOpen());

    QElapsedTimer exchangeTime;
    exchangeTime.start();
    const Exchange start = exchange(simulator.port(), kStart);
    QCOMPARE(start.reply, QByteArray::fromHex("2C"));
    QCOMPARE(start.ending, Ending::Closed);
    // One way for the frame and one for the reply: 2 × 150 = 300 ms at least.
    QVERIFY2(exchangeTime.elapsed() >= 2 * kLatencyMs,
             qPrintable(QString::number(exchangeTime.elapsed())));

    program.expect(5);
    QElapsedTimer returnTime;
    // Started before the write, so the time covers the whole way. received() returns once the five
    // bytes are in, and the bound is a single trip of 150 ms.
    returnTime.start();
    QVERIFY(far.write("hello"));
    QCOMPARE(program.received(), QByteArray("hello"));
    QVERIFY2(returnTime.elapsed() >= kLatencyMs, qPrintable(QString::number(returnTime.elapsed())));
}

void tst_DevSim::retriesARefusedReturnConnection() {
    ReturnListener program;
    // The port is bound but not listening, so the simulator's first attempt is refused.
    QVERIFY(program.reserve(kProgramHost));
    Simulator simulator;
    QVERIFY2(simulator.start({u"--return-port"_s, QString::number(program.port())}),
             qPrintable(simulator.error()));
    FarEnd far(simulator);
    QVERIFY(far.isOpen());
    QCOMPARE(exchange(simulator.port(), kStart).reply, QByteArray::fromHex("2C"));
    const QByteArray sent = randomBytes(3000);

    QVERIFY(far.write(sent));
    // Two pieces, because the number of bytes between them is not fixed: the simulator may have
    // read only part of the 3000 when it first tries.
    QVERIFY2(simulator.waitForLog(u"Connection refused; "_s) &&
                 simulator.waitForLog(u" bytes to send, trying again in 200 ms"_s),
             qPrintable(simulator.log()));
    // Listening starts while the simulator pauses before its next attempt, so a retry has to find
    // the port open and deliver everything.
    QVERIFY(program.listen());
    program.expect(sent.size());

    QVERIFY(program.received() == sent);
    QVERIFY(!simulator.log().contains(u"dropped"_s));
}

void tst_DevSim::givesUpAfterRepeatedRefusals() {
    ReturnListener program;
    // Reserved and never listening, so each attempt is refused until the simulator gives up.
    QVERIFY(program.reserve(kProgramHost));
    Simulator simulator;
    QVERIFY2(simulator.start({u"--return-port"_s, QString::number(program.port())}),
             qPrintable(simulator.error()));
    FarEnd far(simulator);
    QVERIFY(far.isOpen());
    QCOMPARE(exchange(simulator.port(), kStart).reply, QByteArray::fromHex("2C"));

    QVERIFY(far.write("abc"));

    QVERIFY2(simulator.waitForLog(u"gave up after 5 attempts, 3 bytes dropped"_s),
             qPrintable(simulator.log()));
}

void tst_DevSim::returnToOverridesTheSender() {
    ReturnListener elsewhere;
    QVERIFY(elsewhere.listen(kOtherHost));
    Simulator simulator;
    QVERIFY2(simulator.start({u"--return-to"_s, QLatin1String(kOtherHost), u"--return-port"_s,
                              QString::number(elsewhere.port())}),
             qPrintable(simulator.error()));
    FarEnd far(simulator);
    QVERIFY(far.isOpen());
    QCOMPARE(exchange(simulator.port(), kStart).reply, QByteArray::fromHex("2C"));

    elsewhere.expect(16);

    QVERIFY(far.write("to the other one"));

    QCOMPARE(elsewhere.received(), QByteArray("to the other one"));
    // Compares the whole list, so there must have been exactly one connection, from the
    // simulator's address.
    QCOMPARE(elsewhere.peers(), QStringList{QLatin1String(kDeviceHost)});
}

void tst_DevSim::fallsBackToTheHostNameAddress() {
    // As on a desktop where keldora listens on the host name's address (127.0.1.1) while its
    // commands leave from another loopback address.
    const std::optional<in_addr> hostAddress = hostNameAddress();
    if (!hostAddress || (ntohl(hostAddress->s_addr) >> 24) != 127)
        QSKIP("this computer's host name has no loopback address");
    const std::string hostText = ipv4Text(*hostAddress);
    // The sender must differ from the host name's address, or the first try would succeed and no
    // fallback would take place.
    const char* sender = hostText == kOtherHost ? "127.0.0.4" : kOtherHost;
    ReturnListener program;
    QVERIFY(program.listen(hostText.c_str()));
    // Keeps the port at the sender's address closed, so that the first try is refused.
    const UniqueFd closedAtSender = boundSocket(sender, program.port());
    if (!closedAtSender)
        QSKIP("the return port is taken at the sender's address");
    Simulator simulator;
    QVERIFY2(simulator.start({u"--return-port"_s, QString::number(program.port())}),
             qPrintable(simulator.error()));
    FarEnd far(simulator);
    QVERIFY(far.isOpen());
    QCOMPARE(exchange(simulator.port(), kStart, sender).reply, QByteArray::fromHex("2C"));

    program.expect(17);

    QVERIFY(far.write("via the host name"));

    QCOMPARE(program.received(), QByteArray("via the host name"));
    QCOMPARE(program.peers(), QStringList{QLatin1String(kDeviceHost)});
    // The log must show that the sender's address was tried first and refused; the arrival alone
    // would not prove the order.
    QVERIFY2(simulator.log().contains(u" refused; trying "_s + QString::fromStdString(hostText)),
             qPrintable(simulator.log()));
}

void tst_DevSim::endsCleanlyOnSignal_data() {
    QTest::addColumn<int>("signal");
    QTest::addRow("Ctrl-C (SIGINT)") << SIGINT;
    QTest::addRow("SIGTERM") << SIGTERM;
}

void tst_DevSim::endsCleanlyOnSignal() {
    QFETCH(int, signal);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString link = folder.filePath(u"ttyDEV"_s);
    Simulator simulator;
    QVERIFY2(simulator.start({u"--link"_s, link}), qPrintable(simulator.error()));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), simulator.serialPath());
    // A connection held open must not keep it from ending.
    CommandConnection held;
    QVERIFY(held.open(simulator.port()));
    // Two of eight bytes, so the simulator is still waiting for the rest of the frame when the
    // signal comes.
    QVERIFY(held.send(kConfigure.first(2)));
    QVERIFY(simulator.waitForLog(u"#1 command connection"_s));

    // Sent directly with kill(), because QProcess::terminate() sends SIGTERM only and one row
    // needs SIGINT.
    QCOMPARE(::kill(static_cast<pid_t>(simulator.process().processId()), signal), 0);

    QVERIFY(simulator.process().waitForFinished(kWaitMs));
    // Dying from the signal would count as a crash; a normal exit with code 0 means that the
    // simulator handled it and shut down by itself.
    QCOMPARE(simulator.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulator.process().exitCode(), 0);
    // Both checks are needed: exists() follows a link, so it would also be false for a leftover
    // link whose target has gone.
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(link));
    QVERIFY(held.readUntilEnd() != Ending::Open);
}

void tst_DevSim::countsWhatItHeldAtTheStop_data() {
    QTest::addColumn<int>("signal");
    QTest::addRow("SIGTERM") << SIGTERM;
    QTest::addRow("Ctrl-C (SIGINT)") << SIGINT;
}

// Stopped with bytes on their way both ways, the simulator says how many it read from its line
// and did not send back and how many Data bytes it took that the far end did not read, and
// those are exactly the ones missing at either end.
void tst_DevSim::countsWhatItHeldAtTheStop() {
    QFETCH(int, signal);
    // Accepts the return connection but reads nothing until the simulator has stopped: the
    // way back fills up to the line.
    const UniqueFd program = boundSocket(kProgramHost);
    // A bare listening socket and not a ReturnListener, whose thread would read the bytes. The
    // system completes the simulator's connection in the backlog without any accept().
    QVERIFY(program && ::listen(program.get(), 4) == 0);
    Simulator simulator;
    QVERIFY2(simulator.start(
                 {u"--quiet"_s, u"--return-port"_s, QString::number(boundPort(program.get()))}),
             qPrintable(simulator.error()));
    FarEnd far(simulator);
    QVERIFY(far.isOpen());
    QCOMPARE(exchange(simulator.port(), kStart).reply, QByteArray::fromHex("2C"));
    qint64 written = 0;
    const QByteArray block(4096, 'x');
    // Writes until the line has had no room for three waits of 200 ms in a row. Any progress
    // starts the count again, because the simulator may still be moving bytes on and making room.
    // Partial writes are added up as they are, so `written` is exact.
    for (int quiet = 0; quiet < 3;) {
        const ssize_t put = ::write(far.fd(), block.constData(), block.size());
        if (put > 0) {
            written += put;
            quiet = 0;
            continue;
        }
        pollfd entry{far.fd(), POLLOUT, 0};
        if (::poll(&entry, 1, 200) == 0)
            ++quiet;
    }
    // Taken by the line, never read by the far end.
    QCOMPARE(exchange(simulator.port(), dataFrame("hello")).reply, QByteArray::fromHex("01"));

    QCOMPARE(::kill(static_cast<pid_t>(simulator.process().processId()), signal), 0);
    QVERIFY(simulator.process().waitForFinished(kWaitMs));
    QCOMPARE(simulator.process().exitCode(), 0);

    // The connection and the bytes delivered to it outlive the simulator in the listener's
    // backlog, so both can still be collected now.
    const UniqueFd connection(::accept4(program.get(), nullptr, nullptr, SOCK_CLOEXEC));
    QVERIFY(connection);
    qint64 received = 0;
    for (;;) {
        std::array<char, 65536> buffer{};
        const ssize_t got = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
        // A normal end and an error both end the count; what matters is how many bytes could be
        // read.
        if (got <= 0)
            break;
        received += got;
    }
    // The dot does not match a line break, so both halves must stand on one log line. The groups
    // are, in order: read, sent back and not sent back for the serial line, then taken, read, not
    // read and left unread for the Data payloads.
    static const QRegularExpression totals(
        u"totals: from the serial line (\\d+) bytes read, (\\d+) sent back, (\\d+) not .*"
        "Data payloads (\\d+) bytes taken, (\\d+) read by the far end, (\\d+) not "
        "\\(0 dropped, 0 not written to the line, (\\d+) left unread in it\\)"_s);
    const QRegularExpressionMatch match = totals.match(simulator.log());
    QVERIFY2(match.hasMatch(), qPrintable(simulator.log()));
    QCOMPARE(match.captured(1).toLongLong(), written);
    QCOMPARE(match.captured(2).toLongLong(), received);
    QCOMPARE(match.captured(3).toLongLong(), written - received);
    // Without this the test could pass with nothing held back, and the count of missing bytes
    // would have proved nothing.
    QVERIFY(written > received);
    // "hello" is five bytes: all were taken, none read by the far end, and all five are still in
    // the line, with none dropped or unwritten.
    QCOMPARE(match.captured(4).toLongLong(), 5);
    QCOMPARE(match.captured(5).toLongLong(), 0);
    QCOMPARE(match.captured(6).toLongLong(), 5);
    QCOMPARE(match.captured(7).toLongLong(), 5);
}

void tst_DevSim::helpMentionsEveryFlag() {
    QProcess help;
    endWithTheTest(help);
    help.start(QStringLiteral(KELDORA_DEVSIM_PATH), {u"--help"_s});
    QVERIFY(help.waitForFinished(kWaitMs));
    QCOMPARE(help.exitStatus(), QProcess::NormalExit);
    QCOMPARE(help.exitCode(), 0);
    const QString text = QString::fromUtf8(help.readAllStandardOutput());
    for (const char* flag :
         {"--address", "--port", "--return-port", "--return-to", "--return-idle",
          "--return-parallel", "--latency", "--link", "--stdio", "--quiet", "--help", "--silent",
          "--refuse", "--wrong-reply", "--keep-open", "--slow", "--reset", "--only", "--version"}) {
        // The space after the flag asks for the whole flag, so a longer one that merely begins the
        // same way does not count. A failure names the missing flag.
        QVERIFY2(text.contains(QLatin1String(flag) + u' '), flag);
    }
}

void tst_DevSim::rejectsWrongOptions_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addRow("unknown flag") << QStringList{u"--bogus"_s};
    QTest::addRow("address not dotted") << QStringList{u"--address"_s, u"localhost"_s};
    QTest::addRow("port out of range") << QStringList{u"--port"_s, u"70000"_s};
    QTest::addRow("silent with reset") << QStringList{u"--silent"_s, u"--reset"_s};
    QTest::addRow("unknown command in --only") << QStringList{u"--only"_s, u"start,go"_s};
    // One millisecond above the limit, so the row checks the boundary itself.
    QTest::addRow("latency beyond a second") << QStringList{u"--latency"_s, u"1001"_s};
    QTest::addRow("latency not a number") << QStringList{u"--latency"_s, u"fast"_s};
}

void tst_DevSim::rejectsWrongOptions() {
    QFETCH(QStringList, arguments);
    QProcess process;
    endWithTheTest(process);
    // Started as a plain process and not through Simulator, which waits for a listening line that
    // must not come here.
    process.start(QStringLiteral(KELDORA_DEVSIM_PATH), arguments);
    QVERIFY(process.waitForFinished(kWaitMs));
    // Exit code 2 stands for wrong options, as against 1 when the port cannot be had, so a script
    // can tell the two apart.
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardError().contains("--help"));
}

void tst_DevSim::failsWhenThePortIsTaken() {
    const UniqueFd taken = boundSocket(kDeviceHost);
    QVERIFY(taken);
    QCOMPARE(::listen(taken.get(), 1), 0);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString link = folder.filePath(u"ttyDEV"_s);
    QProcess process;
    endWithTheTest(process);
    process.start(QStringLiteral(KELDORA_DEVSIM_PATH),
                  {u"--port"_s, QString::number(boundPort(taken.get())), u"--link"_s, link});
    QVERIFY(process.waitForFinished(kWaitMs));

    QCOMPARE(process.exitCode(), 1);
    QVERIFY(process.readAllStandardError().contains("cannot listen on 127.0.0.2:"));
    // A start that fails must leave no link behind.
    QVERIFY(!QFileInfo(link).isSymLink());
}

void tst_DevSim::backsOffWhenOutOfDescriptors() {
    // Room for a few connections besides its own descriptors; the rest wait in its backlog,
    // which keeps its listener readable while accept() fails.
    constexpr rlim_t kDescriptorLimit = 32;
    // More connections than the simulator may have descriptors at all, so some must stay in the
    // backlog. Opening them still succeeds on this side, since the system completes them before
    // the simulator accepts.
    constexpr int kIdleConnections = 48;
    Simulator simulator;
    QVERIFY2(simulator.start({}, kDescriptorLimit), qPrintable(simulator.error()));
    std::vector<CommandConnection> idle(kIdleConnections);
    for (CommandConnection& connection : idle)
        QVERIFY(connection.open(simulator.port()));

    // Two reports, the second a second after the first: the failures in between are counted
    // in it, not logged one by one.
    const QString failure = u"accepting a command connection failed: "_s;
    QVERIFY2(simulator.waitForLog(failure, 2), qPrintable(simulator.log()));
    // One snapshot for all the checks below, as the simulator goes on logging while they run.
    const QString log = simulator.log();
    static const QRegularExpression counted(u"\\((\\d+) times? since the last report\\)"_s);
    int reports = 0;
    for (auto match = counted.globalMatch(log); match.hasNext(); ++reports) {
        // A pause after each failure leaves a handful of attempts a second, not thousands.
        QVERIFY2(match.next().captured(1).toInt() <= 20, qPrintable(log));
    }
    // Each report has to carry its count; a failure logged without one makes the two numbers
    // differ.
    QCOMPARE(reports, log.count(failure));
    QVERIFY2(log.size() < 16 * 1024, qPrintable(log));

    // Closing lets the simulator give its descriptors back, after which accepting works again and
    // must be reported.
    for (CommandConnection& connection : idle)
        connection.close();
    QVERIFY2(simulator.waitForLog(u"accepting command connections again"_s),
             qPrintable(simulator.log()));
    // A last full exchange shows that it really serves new clients again and has not merely logged
    // so.
    const Exchange stop = exchange(simulator.port(), kStop);
    QCOMPARE(stop.reply.toHex(), QByteArray("01"));
    QCOMPARE(stop.ending, Ending::Closed);
}

QTEST_GUILESS_MAIN(tst_DevSim)
#include "tst_devsim.moc"
