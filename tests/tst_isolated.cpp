// The real window in a process of its own, where the test can change what a process normally
// cannot: a private network and mount namespace in which the host name maps to 127.0.1.1 (as
// Debian and Ubuntu map it) and the device sits on another network, and a lowered descriptor
// limit under a flood of return connections. The test runs its own executable again for each,
// with a role as the first argument.
#include <QApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device/ReturnChannel.h"
#include "platform/HostName.h"
#include "platform/UniqueFd.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestBytes.h"
#include "tests/support/WindowFixture.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

constexpr char kPrivateNetworkRole[] = "--in-private-network";
constexpr char kFloodRole[] = "--under-connection-flood";
// With the flood role: the flood's connections send nothing at all.
constexpr char kSilentFlood[] = "--silent";
constexpr int kSkipExitCode = 77;
constexpr int kChildWaitMs = 120000;
constexpr int kWait = 10000;

// Inside the private network only: this computer's host name and its address there, the
// device's address and a stranger's (192.0.2.0/24 is reserved for documentation).
constexpr char kHostName[] = "keldora-field-test";
constexpr char kComputerAddress[] = "192.0.2.11";
constexpr char kDeviceAddress[] = "192.0.2.12";
constexpr char kStrangerAddress[] = "192.0.2.13";

// Far below the usual 1,024, and a quarter of the flood.
constexpr rlim_t kDescriptorLimit = 256;
constexpr int kFloodConnections = 1000;
constexpr char kListeningLine[] = "listening on port ";
constexpr char kFloodedLine[] = "flooded";

std::vector<std::uint8_t> dataFrame(const QByteArray& payload) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(payload.size()) + 2);
    frame[0] = 0x03;
    frame[1] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + 2);
    return frame;
}

std::string failed(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

// Puts `contents` over `target` for this mount namespace only.
std::string replaceFile(const char* target, const std::string& contents) {
    char path[] = "/tmp/keldora-isolated-XXXXXX";
    const UniqueFd file(::mkstemp(path));
    if (!file)
        return failed("mkstemp");
    const bool written = ::write(file.get(), contents.data(), contents.size()) ==
                         static_cast<ssize_t>(contents.size());
    const bool mounted = written && ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
    const std::string why = mounted ? std::string() : failed(written ? "mount" : "write");
    // The bind mount keeps the file alive; nothing is left behind in /tmp.
    ::unlink(path);
    return why;
}

// Brings the loopback interface up and gives it `addresses` as /32 aliases.
std::string setUpLoopback(const std::vector<const char*>& addresses) {
    const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control)
        return failed("socket");
    ifreq up{};
    std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &up) != 0)
        return failed("SIOCGIFFLAGS");
    up.ifr_flags |= IFF_UP;
    if (::ioctl(control.get(), SIOCSIFFLAGS, &up) != 0)
        return failed("SIOCSIFFLAGS");
    int alias = 0;
    for (const char* address : addresses) {
        ifreq request{};
        std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", ++alias);
        auto* endpoint = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        endpoint->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &endpoint->sin_addr);
        if (::ioctl(control.get(), SIOCSIFADDR, &request) != 0)
            return failed("SIOCSIFADDR");
        auto* mask = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
        mask->sin_family = AF_INET;
        mask->sin_addr.s_addr = INADDR_NONE;
        if (::ioctl(control.get(), SIOCSIFNETMASK, &request) != 0)
            return failed("SIOCSIFNETMASK");
    }
    return {};
}

// Moves this process, still single-threaded, into a network, mount and host name namespace of
// its own; empty when that worked, otherwise why not.
std::string enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0)
        return failed("unshare");
    // Before anything is mounted: nothing of it may reach the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making the mounts private");
    if (::sethostname(kHostName, std::strlen(kHostName)) != 0)
        return failed("sethostname");
    std::string why = replaceFile("/etc/hosts", std::string("127.0.0.1 localhost\n127.0.1.1 ") +
                                                    kHostName + "\n");
    if (why.empty() && std::filesystem::exists("/etc/nsswitch.conf"))
        why = replaceFile("/etc/nsswitch.conf", "hosts: files\n");
    if (why.empty())
        why = setUpLoopback({kComputerAddress, kDeviceAddress, kStrangerAddress});
    return why;
}

// In the flood's child: whether the flood's connections send nothing.
bool silentFlood = false;

struct ChildRun {
    int exitCode = -1;
    QByteArray output;
};

// Starts this executable in `role`; `whileRunning` gets the child while it runs.
ChildRun runChild(const char* role, const std::function<void(QProcess&)>& whileRunning = {},
                  const QStringList& more = {}) {
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments(QStringList{QString::fromLatin1(role)} + more);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start();
    ChildRun run;
    if (!child.waitForStarted()) {
        run.output = child.errorString().toLocal8Bit();
        return run;
    }
    if (whileRunning)
        whileRunning(child);
    if (!child.waitForFinished(kChildWaitMs))
        child.kill();
    child.waitForFinished();
    run.output += child.readAll();
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return run;
}

QString textOf(std::optional<Ipv4Address> address) {
    return address ? QString::fromStdString(address->toText()) : QStringLiteral("none");
}

} // namespace

// Runs inside the private network.
class tst_PrivateNetwork : public QObject {
    Q_OBJECT

private slots:
    // The device is on the network while the host name maps to a loopback address: the
    // listener takes every local address, the device's return connection to this computer's
    // network address arrives, and a stranger on the network is turned away.
    void deviceOnTheNetworkReachesTheListener() {
        QCOMPARE(textOf(hostNameAddress()), QStringLiteral("127.0.1.1"));
        FakeDevice device(kDeviceAddress);
        auto prompts = std::make_shared<RecordingPrompts>();
        QTemporaryDir settingsDir;
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [] { return QStringList(); };
        seams.settingsFile = settingsDir.filePath(QStringLiteral("Keldora.conf"));
        seams.devicePort = device.port();
        seams.timings = {1000ms, 1000ms};
        TMainFrm frm(seams);
        frm.findChild<QLineEdit*>(QStringLiteral("IpEdt"))
            ->setText(QString::fromLatin1(kDeviceAddress));
        frm.ConBtnClick();
        QVERIFY(frm.isWorking());
        QCOMPARE(prompts->texts(), QStringList());
        QCOMPARE(frm.session().state().listenPort, kListenPort);

        PeerConnection back = PeerConnection::open(kDeviceAddress, kComputerAddress, kListenPort);
        QVERIFY2(back.isOpen(), std::strerror(back.error()));
        QVERIFY(back.send(asBytes(QByteArrayLiteral("from the field"))));
        auto* received = frm.findChild<TrafficView*>(QStringLiteral("RecAMem"));
        QTRY_COMPARE_WITH_TIMEOUT(received->text(), QStringLiteral("from the field"), kWait);

        PeerConnection stranger =
            PeerConnection::open(kStrangerAddress, kComputerAddress, kListenPort);
        QVERIFY(stranger.isOpen());
        stranger.send(asBytes(QByteArrayLiteral("intruder")));
        QVERIFY(stranger.waitForPeerClose(5000ms));
        QVERIFY(back.send(asBytes(QByteArrayLiteral("!"))));
        QTRY_COMPARE_WITH_TIMEOUT(received->text(), QStringLiteral("from the field!"), kWait);
    }
};

// Runs with the lowered descriptor limit; the flood comes from the parent test.
class tst_ConnectionFlood : public QObject {
    Q_OBJECT

private slots:
    // A thousand connections from the device's address, each left open after its byte, or
    // open and silent: the program keeps the descriptors it needs, a burst that the device sends
    // behind a silent flood reaches the port, and a manual send and both directions of
    // forwarding still work.
    void forwardingOutlastsTheFlood() {
        PtyPair pty;
        WindowFixture f({pty.slaveName()});
        f.selectPort(pty.slaveName());
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        const std::uint16_t port = f.frm->session().state().listenPort;
        std::cout << kListeningLine << port << std::endl;
        std::string line;
        std::getline(std::cin, line);
        QCOMPARE(QString::fromStdString(line), QString::fromLatin1(kFloodedLine));
        QString burstShown;
        if (silentFlood) {
            // Behind the flood in the system's queue.
            const auto flooded = std::chrono::steady_clock::now();
            PeerConnection burst = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", port);
            QVERIFY2(burst.isOpen(), std::strerror(burst.error()));
            QVERIFY(burst.send(asBytes(QByteArrayLiteral("burst"))));
            QCOMPARE(pty.readExactly(5, std::chrono::milliseconds(kWait)),
                     QByteArrayLiteral("burst"));
            std::cout << "the burst reached the port "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - flooded)
                             .count()
                      << " ms after the flood" << std::endl;
            burstShown = QStringLiteral("burst");
            // Silent connections wait within what the descriptor limit leaves.
            QVERIFY(f.frm->session().state().returnConnections <= kDescriptorLimit / 2);
        } else {
            // A thousand connections to end a second apart in batches: a loaded machine takes a
            // while.
            QTRY_VERIFY_WITH_TIMEOUT(
                f.frm->session().state().returnConnections <= kMaxReturnConnections, 6 * kWait);
        }

        f.edit(QStringLiteral("SendEdt"))->setText(QStringLiteral("ping"));
        f.combo(QStringLiteral("ApendCmb"))->setCurrentIndex(0);
        f.button(QStringLiteral("ASCIIBtn"))->click();
        QCOMPARE(f.dataFrames(),
                 std::vector<std::vector<std::uint8_t>>{dataFrame(QByteArrayLiteral("ping"))});

        QVERIFY(pty.writeAll(QByteArrayLiteral("up")));
        QTRY_COMPARE_WITH_TIMEOUT(f.view(QStringLiteral("SendAMem"))->text(),
                                  QStringLiteral("pingup"), kWait);
        QCOMPARE(f.dataFrames().back(), dataFrame(QByteArrayLiteral("up")));

        PeerConnection back = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", port);
        QVERIFY2(back.isOpen(), std::strerror(back.error()));
        QVERIFY(back.send(asBytes(QByteArrayLiteral("down"))));
        // Every byte of the flood reaches the port too, none lost to make room.
        const int dots = silentFlood ? 0 : kFloodConnections;
        QByteArray atPort = pty.readExactly(dots + 4, std::chrono::milliseconds(kWait));
        QCOMPARE(atPort.count('.'), qsizetype{dots});
        QCOMPARE(atPort.replace('.', QByteArray()), QByteArrayLiteral("down"));
        QTRY_COMPARE_WITH_TIMEOUT(
            f.view(QStringLiteral("RecAMem"))->text().remove(QLatin1Char('.')),
            burstShown + QStringLiteral("down"), kWait);
        QCOMPARE(f.prompts->texts(), QStringList());
    }
};

class tst_Isolated : public QObject {
    Q_OBJECT

private slots:
    void deviceOnAnotherNetwork() {
        const ChildRun run = runChild(kPrivateNetworkRole);
        if (run.exitCode == kSkipExitCode)
            QSKIP(qPrintable(QStringLiteral("needs a private network and mount namespace, which "
                                            "this system does not give (%1)")
                                 .arg(QString::fromLocal8Bit(run.output.trimmed()))));
        QVERIFY2(run.exitCode == 0, run.output.constData());
    }

    void floodOfIdleConnections_data() {
        QTest::addColumn<bool>("silent");
        QTest::addRow("each sends a byte and stays open") << false;
        QTest::addRow("each stays open without sending") << true;
    }
    void floodOfIdleConnections() {
        QFETCH(bool, silent);
        // Room in this process for the flood's own ends.
        rlimit before{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
        const rlim_t needed = kFloodConnections + 256;
        if (before.rlim_max != RLIM_INFINITY && before.rlim_max < needed)
            QSKIP("the descriptor limit leaves no room for a thousand connections");
        rlimit raised = before;
        raised.rlim_cur = std::max(before.rlim_cur, needed);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &raised), 0);
        const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });

        std::vector<PeerConnection> flood;
        QString trouble;
        const ChildRun run = runChild(
            kFloodRole,
            [&](QProcess& child) {
                QByteArray output;
                std::optional<std::uint16_t> port;
                QDeadlineTimer deadline(kWait);
                while (!port && !deadline.hasExpired() && child.waitForReadyRead(kWait)) {
                    output += child.readAll();
                    const qsizetype at = output.indexOf(kListeningLine);
                    const qsizetype end = output.indexOf('\n', at);
                    if (at >= 0 && end > at)
                        port = static_cast<std::uint16_t>(
                            output
                                .mid(at + qsizetype(std::strlen(kListeningLine)),
                                     end - at - qsizetype(std::strlen(kListeningLine)))
                                .toUInt());
                }
                if (!port) {
                    trouble = QStringLiteral("the child never listened: ") +
                              QString::fromLocal8Bit(output);
                    child.kill();
                    return;
                }
                for (int i = 0; i < kFloodConnections; ++i) {
                    flood.push_back(PeerConnection::open(kFakeDeviceHost, "127.0.0.1", *port));
                    if (!flood.back().isOpen() ||
                        (!silent && !flood.back().send(asBytes(QByteArrayLiteral("."))))) {
                        trouble =
                            QStringLiteral("connection %1 of the flood failed: %2")
                                .arg(i)
                                .arg(QString::fromLocal8Bit(std::strerror(flood.back().error())));
                        break;
                    }
                }
                child.write(QByteArray(kFloodedLine) + '\n');
            },
            silent ? QStringList{QString::fromLatin1(kSilentFlood)} : QStringList{});
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
        QVERIFY2(run.exitCode == 0, run.output.constData());
        if (const qsizetype at = run.output.indexOf("the burst reached"); at >= 0)
            qInfo("%s", run.output.mid(at, run.output.indexOf('\n', at) - at).constData());
    }
};

namespace {

// Runs one test class in this process, as a child started by the main test.
template <typename Test> int runAsChild(char* program) {
    int argc = 1;
    char* argv[] = {program, nullptr};
    QApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kPrivateNetworkRole) == 0) {
        if (const std::string why = enterPrivateNetwork(); !why.empty()) {
            std::printf("%s\n", why.c_str());
            return kSkipExitCode;
        }
        return runAsChild<tst_PrivateNetwork>(argv[0]);
    }
    if (argc > 1 && std::strcmp(argv[1], kFloodRole) == 0) {
        silentFlood = argc > 2 && std::strcmp(argv[2], kSilentFlood) == 0;
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min(limit.rlim_cur, kDescriptorLimit);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return EXIT_FAILURE;
        }
        return runAsChild<tst_ConnectionFlood>(argv[0]);
    }
    QApplication app(argc, argv);
    tst_Isolated test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_isolated.moc"
