// Throughput of the return direction: one connection from the device streams 10 MB through the
// window (listener, worker, serial port, queued hand-over, received views) to the far end of a
// pseudo-terminal pair; socat relays the same stream the same way, with its own buffer and with
// a 250-byte one, in the same run.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/EndToEnd.h"
#include "device/ReturnChannel.h"
#include "platform/SerialPort.h"
#include "platform/Socket.h"
#include "tests/support/PtyPair.h"
#include "tests/support/WindowFixture.h"
#include "views/TrafficFormat.h"

extern char** environ;

using namespace keldora;
using namespace keldora::bench;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kStreamBytes = 10'000'000;
constexpr double kMegabyte = 1e6;
constexpr int kDefaultRounds = 3;
constexpr std::chrono::seconds kRunLimit{20};
constexpr std::chrono::seconds kSocatStartLimit{5};
constexpr std::chrono::milliseconds kCheckInterval{1};
constexpr char kLoopback[] = "127.0.0.1";

// Reads what the port writes at the master end of a pty pair, on a thread of its own, and
// notes when the expected count has arrived.
class MasterReader {
public:
    MasterReader(int masterFd, std::size_t expected) : fd_(masterFd), bytes_(expected) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~MasterReader() { finish(); }

    bool done() const { return done_.load(); }
    bool waitDone(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return done_.load(); });
    }
    // Stops the thread; after it the counts and bytes may be read.
    void finish() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }
    Clock::time_point finishedAt() const { return finishedAt_; }
    // Processor time of the reading thread until the expected count arrived.
    double cpuSeconds() const { return cpuSeconds_; }
    std::size_t count() const { return got_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // Bytes beyond the expected count, looked for once the count has arrived.
    std::size_t surplus() const { return surplus_; }

private:
    void run(std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "pty-reader");
        while (got_ < bytes_.size() && !stop.stop_requested()) {
            const ssize_t n = ::read(fd_, bytes_.data() + got_, bytes_.size() - got_);
            if (n > 0) {
                got_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        finishedAt_ = Clock::now();
        cpuSeconds_ = threadCpuSeconds();
        {
            std::lock_guard lock(mutex_);
            done_ = got_ == bytes_.size();
        }
        changed_.notify_all();
        if (got_ == bytes_.size()) {
            std::uint8_t extra[4096];
            pollfd p{fd_, POLLIN, 0};
            while (::poll(&p, 1, 20) > 0) {
                const ssize_t n = ::read(fd_, extra, sizeof extra);
                if (n <= 0)
                    break;
                surplus_ += static_cast<std::size_t>(n);
            }
        }
    }

    int fd_;
    std::vector<std::uint8_t> bytes_;
    std::size_t got_ = 0;
    std::size_t surplus_ = 0;
    Clock::time_point finishedAt_;
    double cpuSeconds_ = 0;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::jthread thread_; // last, so it starts after everything it uses exists
};

// A program started with posix_spawn; ended by its id and reaped when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (const int error =
                ::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ))
            throw std::runtime_error(arguments[0] + ": " + std::strerror(error));
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True when the program ended with status 0 before the deadline.
    bool waitExit(Clock::time_point deadline) {
        while (!exited_) {
            int status = 0;
            rusage usage{};
            const pid_t rc = ::wait4(pid_, &status, WNOHANG, &usage);
            if (rc == pid_) {
                cpuSeconds_ = seconds(usage.ru_utime) + seconds(usage.ru_stime);
                exited_ = true;
                status_ = status;
                break;
            }
            if (rc < 0 || Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    // Processor time the program used, known once it has exited.
    double cpuSeconds() const { return cpuSeconds_; }

private:
    static double seconds(timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    double cpuSeconds_ = 0;
};

// A port on the loopback address that was free a moment ago.
std::uint16_t freeLoopbackPort() {
    UniqueFd fd = openTcpSocket(false);
    in_addr loopback{};
    ::inet_pton(AF_INET, kLoopback, &loopback);
    const sockaddr_in local = ipv4Endpoint(loopback, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        throw std::runtime_error("no free loopback port");
    return ntohs(bound.sin_port);
}

struct RunResult {
    double toPortSeconds = 0;   // first byte sent until the last byte read at the far end
    double wholeSeconds = 0;    // until the received views hold every byte as well
    double uiCpuSeconds = 0;    // processor time of the user-interface thread meanwhile
    double relayCpuSeconds = 0; // of the relay: the window's other threads, or socat
    std::string failure;        // empty when every byte arrived exactly

    double portMBps() const { return kStreamBytes / kMegabyte / toPortSeconds; }
    double wholeMBps() const { return kStreamBytes / kMegabyte / wholeSeconds; }
};

std::string checkReceived(const MasterReader& reader, const std::vector<std::uint8_t>& data) {
    if (reader.count() != data.size())
        return "only " + std::to_string(reader.count()) + " bytes reached the far end";
    if (reader.bytes() != data)
        return "the far end read different bytes";
    if (reader.surplus() != 0)
        return std::to_string(reader.surplus()) + " bytes too many at the far end";
    return {};
}

// The stream through the real window, with the user-interface thread running its event loop.
RunResult runKeldora(const std::vector<std::uint8_t>& data) {
    RunResult result;
    PtyPair pty;
    WindowFixture f{{pty.slaveName()}};
    f.selectPort(pty.slaveName());
    f.frm->show();
    f.clickConnect();
    if (!f.frm->isWorking() || !f.frm->serialPort().isOpen()) {
        result.failure = "the window did not connect";
        return result;
    }
    ReturnChannel& listener = f.frm->listener();
    PeerConnection device = PeerConnection::open(kFakeDeviceHost, kLoopback, listener.boundPort());
    if (!device.isOpen()) {
        result.failure = "the device could not connect back";
        return result;
    }

    MasterReader reader(pty.masterFd(), data.size());
    std::atomic<bool> sent{false};
    bool sendOk = false;
    double senderCpu = 0;
    double processCpu = 0;
    const auto start = Clock::now();
    const auto deadline = start + kRunLimit;
    const double uiCpuStart = threadCpuSeconds();
    const double processCpuStart = processCpuSeconds();
    std::jthread sender([&] {
        ::pthread_setname_np(::pthread_self(), "device-send");
        sendOk = device.send(data);
        device.close();
        senderCpu = threadCpuSeconds();
        sent = true;
    });

    std::optional<Clock::time_point> wholeDone;
    QEventLoop loop;
    QTimer check;
    check.setInterval(kCheckInterval);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (Clock::now() > deadline) {
            loop.quit();
            return;
        }
        // A finished worker has queued its last chunk; the views have it once that is delivered.
        if (!reader.done() || !sent || listener.connectionCount() != 0)
            return;
        QCoreApplication::sendPostedEvents(f.frm.get(), QEvent::MetaCall);
        wholeDone = Clock::now();
        result.uiCpuSeconds = threadCpuSeconds() - uiCpuStart;
        processCpu = processCpuSeconds() - processCpuStart;
        loop.quit();
    });
    check.start();
    loop.exec();
    check.stop();
    sender.join();
    reader.finish();

    if (!sendOk)
        result.failure = "the device could not send the stream";
    else if (!wholeDone)
        result.failure = "not done within the time limit";
    else
        result.failure = checkReceived(reader, data);
    if (!result.failure.empty())
        return result;
    result.toPortSeconds = secondsBetween(start, reader.finishedAt());
    result.wholeSeconds = secondsBetween(start, *wholeDone);
    result.relayCpuSeconds = processCpu - result.uiCpuSeconds - senderCpu - reader.cpuSeconds();

    const TrafficPieces expected = formatTraffic(data);
    if (f.view(QStringLiteral("RecHMem"))->text() != expected.hex ||
        f.view(QStringLiteral("RecDMem"))->text() != expected.dec)
        result.failure = "the received views differ from the stream";
    return result;
}

// The same stream relayed by socat from a TCP listener to the slave of a pty pair.
RunResult runSocat(const std::vector<std::uint8_t>& data, std::optional<int> buffer) {
    RunResult result;
    PtyPair pty;
    const std::uint16_t port = freeLoopbackPort();
    std::vector<std::string> arguments{"socat", "-u"};
    if (buffer) {
        arguments.push_back("-b");
        arguments.push_back(std::to_string(*buffer));
    }
    arguments.push_back("TCP-LISTEN:" + std::to_string(port) + ",bind=" + kLoopback + ",reuseaddr");
    arguments.push_back("OPEN:" + pty.slavePath() + ",rawer");
    ChildProcess socat(arguments);

    PeerConnection device;
    const auto startLimit = Clock::now() + kSocatStartLimit;
    while (!device.isOpen() && Clock::now() < startLimit) {
        device = PeerConnection::open(kFakeDeviceHost, kLoopback, port);
        if (!device.isOpen())
            std::this_thread::sleep_for(2ms);
    }
    if (!device.isOpen()) {
        result.failure = "socat did not listen";
        return result;
    }

    MasterReader reader(pty.masterFd(), data.size());
    bool sendOk = false;
    const auto start = Clock::now();
    const auto deadline = start + kRunLimit;
    std::jthread sender([&] {
        ::pthread_setname_np(::pthread_self(), "device-send");
        sendOk = device.send(data);
        device.close();
    });
    reader.waitDone(deadline);
    sender.join();
    reader.finish();
    const bool exited = socat.waitExit(Clock::now() + 5s);

    if (!sendOk)
        result.failure = "the device could not send the stream";
    else
        result.failure = checkReceived(reader, data);
    if (result.failure.empty() && !exited)
        result.failure = "socat did not end cleanly";
    result.toPortSeconds = secondsBetween(start, reader.finishedAt());
    result.wholeSeconds = result.toPortSeconds;
    result.relayCpuSeconds = socat.cpuSeconds();
    return result;
}

// The user-interface thread's own cost: the stream shown in runs as a backlog delivers them,
// with nothing else running.
double showTrafficNsPerByte(const std::vector<std::uint8_t>& data) {
    constexpr std::size_t kBacklogRun = 64 * 1024;
    WindowFixture f;
    f.frm->show();
    QCoreApplication::processEvents();
    const double cpuStart = threadCpuSeconds();
    for (std::size_t at = 0; at < data.size(); at += kBacklogRun) {
        const std::size_t size = std::min(kBacklogRun, data.size() - at);
        f.frm->ShowTraffic(std::span(data).subspan(at, size), 0, static_cast<int>(size) - 1, true);
    }
    QCoreApplication::processEvents();
    return 1e9 * (threadCpuSeconds() - cpuStart) / static_cast<double>(data.size());
}

} // namespace

int main(int argc, char** argv) {
    useOffscreenPlatform();
    QApplication app(argc, argv);
    const int rounds = roundsFromArguments(argc, argv, kDefaultRounds);
    // "--only keldora", "--only socat" or "--only views" (ShowTraffic alone) for profiling.
    const std::string only = optionValue(argc, argv, "--only");
    const std::vector<std::uint8_t> data = randomBytes(kStreamBytes, 4);
    const std::string loadBefore = loadAverage();

    struct Series {
        std::vector<double> port, whole, relayNs, uiNs, uiBusy;
    };
    Series keldora, socatOwn, socat250;
    std::vector<double> showAlone;
    std::vector<std::string> failures;
    const auto note = [&](const char* what, const RunResult& r, Series& series) {
        if (!r.failure.empty()) {
            failures.push_back(std::string(what) + ": " + r.failure);
            return;
        }
        series.port.push_back(r.portMBps());
        series.whole.push_back(r.wholeMBps());
        series.relayNs.push_back(1e9 * r.relayCpuSeconds / kStreamBytes);
        series.uiNs.push_back(1e9 * r.uiCpuSeconds / kStreamBytes);
        series.uiBusy.push_back(100.0 * r.uiCpuSeconds / r.wholeSeconds);
    };
    for (int round = 0; round < rounds; ++round) {
        if (only.empty() || only == "keldora")
            note("Keldora", runKeldora(data), keldora);
        if (only.empty() || only == "keldora" || only == "views")
            showAlone.push_back(showTrafficNsPerByte(data));
        if (only.empty() || only == "socat") {
            note("socat", runSocat(data, std::nullopt), socatOwn);
            note("socat -b 250", runSocat(data, 250), socat250);
        }
    }

    std::printf("\nReturn direction: %.0f MB over one TCP connection from 127.0.0.2 into a pty "
                "pair, read byte-exact\nat the master; median of %d rounds (MB = 10^6 bytes); "
                "load average %s before, %s after\n\n",
                kStreamBytes / kMegabyte, rounds, loadBefore.c_str(), loadAverage().c_str());
    std::printf("  %-54s %10s %-7s %s\n", "throughput", "median", "", "rounds");
    printRow("Keldora window: whole path (port and views)", keldora.whole, "MB/s");
    printRow("Keldora window: at the far end of the pty", keldora.port, "MB/s");
    printRow("socat -u, own buffer (8192 bytes)", socatOwn.port, "MB/s");
    printRow("socat -u -b 250", socat250.port, "MB/s");
    std::printf("\n  processor time per byte\n");
    printRow("Keldora relay (worker, listener; no UI thread)", keldora.relayNs, "ns");
    printRow("Keldora user-interface thread (views)", keldora.uiNs, "ns");
    printRow("Keldora user-interface thread busy", keldora.uiBusy, "% time");
    printRow("ShowTraffic alone, 64 KB runs, nothing else running", showAlone, "ns");
    printRow("socat, own buffer", socatOwn.relayNs, "ns");
    printRow("socat -b 250", socat250.relayNs, "ns");

    // Each round's ratio compares runs made a moment apart, on a machine whose speed varies.
    const auto roundRatios = [](const std::vector<double>& keldoraRuns,
                                const std::vector<double>& socatRuns) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < std::min(keldoraRuns.size(), socatRuns.size()); ++i)
            ratios.push_back(keldoraRuns[i] / socatRuns[i]);
        return ratios;
    };
    std::printf("\n  ratios per round\n");
    const std::vector<double> wholeTo250 = roundRatios(keldora.whole, socat250.port);
    const std::vector<double> wholeToOwn = roundRatios(keldora.whole, socatOwn.port);
    const std::vector<double> portTo250 = roundRatios(keldora.port, socat250.port);
    const std::vector<double> portToOwn = roundRatios(keldora.port, socatOwn.port);
    printRow("whole path / socat -b 250", wholeTo250, "", "%.2f");
    printRow("whole path / socat (own buffer)", wholeToOwn, "", "%.2f");
    printRow("far end only / socat -b 250", portTo250, "", "%.2f");
    printRow("far end only / socat (own buffer)", portToOwn, "", "%.2f");
    std::printf("\n");

    const bool ok = failures.empty() && !wholeTo250.empty() && !wholeToOwn.empty();
    const auto target = [ok](const char* name, const std::vector<double>& ratios, double least) {
        char measured[64];
        std::snprintf(measured, sizeof measured, "ratio %.2f (needs %.2f)", median(ratios), least);
        printTarget(name, measured, ok && median(ratios) >= least);
    };
    target("whole path at least socat -b 250", wholeTo250, 1.0);
    target("whole path at least half of socat (own buffer)", wholeToOwn, 0.5);
    target("far end only: at least socat -b 250", portTo250, 1.0);
    target("far end only: at least half of socat (own buffer)", portToOwn, 0.5);
    for (const std::string& failure : failures)
        std::printf("  FAILED %s\n", failure.c_str());
    std::printf("\n");
    return 0;
}
