// Many devices from one Keldora: the real `keldora --headless --config FILE` against one
// keldora-devsim per device (127.0.0.2 .. 127.0.0.9), each bridge with Keldora's virtual port.
//
// - Eight devices at once, each fed at the rate of a 115,200-baud line (11,520 bytes a second)
//   both ways: the slowest direction of any device against the rate fed, and Keldora's
//   processor time (all its threads) in per cent of one core, against one device fed alike.
// - Eight devices at full speed, forward alone and then return alone: the sum of their rates
//   against eight times one device's rate in the same run, or as many times as the machine has
//   room for: its cores over the cores that one device's chain kept busy (the simulator, Keldora
//   and the bench's own reader and writer) where that is fewer than eight.
// - Seven devices at full speed beside an eighth that answers every command after 3 s: the
//   forward rate of each of the seven against one device's alone, and against each of eight
//   that all answer (the same contention without the slow one).
// - One device at full speed through the file (and its shared listener) against the same
//   device with the single-device command line (--virtual-port, --device ...), same run.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "bench/EndToEnd.h"
#include "bench/Simulator.h"
#include "bench/Streams.h"

using namespace keldora;
using namespace keldora::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kDefaultRounds = 3;
constexpr int kDevices = 8;
constexpr double kLineRate = 115200.0 / 10; // bytes a second of a 115,200-baud 8N1 line
constexpr double kWarmSeconds = 0.5;
constexpr double kFullSeconds = 3;
constexpr double kPacedSeconds = 8;
constexpr double kMegabyte = 1e6;
constexpr std::size_t kPiece = 16384;
// A paced feed writes every 10 ms: 115 bytes at a time at 115,200 baud.
constexpr double kTickSeconds = 0.010;

// Processor time of a process, all its threads, in seconds.
double processSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command's name, which is in brackets and may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble(); // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

QString readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The processor time of the whole machine so far: busy and all, in clock ticks.
std::pair<double, double> machineTicks() {
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return {0, 0};
    const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
    double busy = 0;
    double all = 0;
    for (qsizetype i = 1; i < fields.size(); ++i) {
        all += fields.at(i).toDouble();
        if (i != 4 && i != 5) // idle, iowait
            busy += fields.at(i).toDouble();
    }
    return {busy, all};
}

// Waits until `ready` holds, up to `limit`; false when it did not.
template <typename Ready> bool waitUntil(Ready&& ready, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A started program that ends with its owner: SIGTERM, then SIGKILL when it lingers.
struct OwnedProcess {
    QProcess process;
    OwnedProcess() { endWithParent(process); }
    ~OwnedProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(kStopLimitMs))
                process.kill();
            process.waitForFinished(kStopLimitMs);
        }
    }
    OwnedProcess(const OwnedProcess&) = delete;
    OwnedProcess& operator=(const OwnedProcess&) = delete;
    // Whether it still runs; serves its state change first.
    bool runs() {
        process.waitForFinished(0);
        return process.state() == QProcess::Running;
    }
};

struct Device {
    OwnedProcess simulator;
    QString address;
    std::uint16_t port = 0;
    QString line; // the far end of its serial line
    QString link; // Keldora's virtual port for it
    QString log;
};

// The simulators and one Keldora that serves them, from a bridges file or (one device) from
// the single-device command line.
class Fleet {
public:
    enum class Form { File, CommandLine };

    // With `stuck`, the first device misbehaves so (keldora-devsim's options) and is not
    // waited for.
    Fleet(int count, Form form, const QStringList& stuck = {}) {
        if (!dir_.isValid())
            throw std::runtime_error("no temporary folder");
        listenPort_ = freeLoopbackPort();
        for (int i = 0; i < count; ++i)
            startDevice(2 + i, i == 0 ? stuck : QStringList());
        QStringList arguments{QStringLiteral("--headless")};
        if (form == Form::File) {
            QString text =
                QStringLiteral("[listen]\naddress = \"127.0.0.1\"\nport = %1\n").arg(listenPort_);
            for (std::size_t i = 0; i < devices_.size(); ++i)
                text += QStringLiteral("\n[bridge.bench-%1]\ndevice = \"%2\"\nport = \"pty:%3\"\n"
                                       "device-port = %4\n")
                            .arg(i + 1)
                            .arg(devices_[i]->address, devices_[i]->link)
                            .arg(devices_[i]->port);
            const QString file = dir_.filePath(QStringLiteral("bridges.toml"));
            QFile out(file);
            if (!out.open(QIODevice::WriteOnly) || out.write(text.toUtf8()) != text.toUtf8().size())
                throw std::runtime_error("cannot write the bridges file");
            arguments << QStringLiteral("--config") << file;
        } else {
            const Device& device = *devices_.front();
            arguments << QStringLiteral("--virtual-port") << device.link
                      << QStringLiteral("--device") << device.address
                      << QStringLiteral("--device-port") << QString::number(device.port)
                      << QStringLiteral("--listen-port") << QString::number(listenPort_)
                      << QStringLiteral("--listen-address") << QStringLiteral("127.0.0.1")
                      << QStringLiteral("--rate") << QStringLiteral("115200")
                      << QStringLiteral("--bits") << QStringLiteral("8")
                      << QStringLiteral("--stop-bits") << QStringLiteral("1")
                      << QStringLiteral("--parity") << QStringLiteral("none");
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           dir_.filePath(QStringLiteral("config")));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        keldora_.process.setProcessEnvironment(environment);
        keldora_.process.setStandardOutputFile(QProcess::nullDevice());
        keldora_.process.setStandardErrorFile(eventsPath());
        keldora_.process.start(QStringLiteral(KELDORA_PATH), arguments);
        if (!keldora_.process.waitForStarted(kStartLimitMs))
            throw std::runtime_error("keldora did not start");
        for (const auto& device : devices_) {
            if (!stuck.isEmpty() && device == devices_.front())
                continue;
            const bool started = waitUntil(
                [&] {
                    return !keldora_.runs() ||
                           (readFile(device->log).contains(QStringLiteral("Start from ")) &&
                            QFileInfo::exists(device->link));
                },
                30s);
            if (!started || !keldora_.runs())
                throw std::runtime_error(
                    "keldora did not start forwarding for " + device->address.toStdString() + ": " +
                    readFile(eventsPath()).simplified().left(400).toStdString());
        }
    }
    ~Fleet() = default;
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
    qint64 keldoraPid() const { return keldora_.process.processId(); }
    bool keldoraRuns() { return keldora_.runs(); }

private:
    QString eventsPath() const { return dir_.filePath(QStringLiteral("keldora.log")); }

    void startDevice(int octet, const QStringList& misbehaviour) {
        auto device = std::make_unique<Device>();
        device->address = QStringLiteral("127.0.0.%1").arg(octet);
        device->line = dir_.filePath(QStringLiteral("line%1").arg(octet));
        device->link = dir_.filePath(QStringLiteral("port%1").arg(octet));
        device->log = dir_.filePath(QStringLiteral("devsim%1.log").arg(octet));
        device->simulator.process.setStandardOutputFile(device->log);
        device->simulator.process.start(
            QStringLiteral(KELDORA_DEVSIM_PATH),
            QStringList{QStringLiteral("--address"), device->address, QStringLiteral("--port"),
                        QStringLiteral("0"), QStringLiteral("--link"), device->line,
                        QStringLiteral("--return-to"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--return-port"), QString::number(listenPort_),
                        QStringLiteral("--quiet")} +
                misbehaviour);
        if (!device->simulator.process.waitForStarted(kStartLimitMs))
            throw std::runtime_error("keldora-devsim did not start");
        const QRegularExpression listening(QStringLiteral("listening for commands on %1:(\\d+)")
                                               .arg(QRegularExpression::escape(device->address)));
        QRegularExpressionMatch match;
        if (!waitUntil([&] { return (match = listening.match(readFile(device->log))).hasMatch(); },
                       std::chrono::milliseconds(kStartLimitMs)))
            throw std::runtime_error("keldora-devsim did not listen on " +
                                     device->address.toStdString());
        device->port = static_cast<std::uint16_t>(match.captured(1).toUInt());
        devices_.push_back(std::move(device));
    }

    QTemporaryDir dir_;
    std::uint16_t listenPort_ = 0;
    std::vector<std::unique_ptr<Device>> devices_;
    OwnedProcess keldora_;
};

// One direction of one device: what is written at `to` arrives at `from`, on a thread of its
// own, at `pace` bytes a second (0: as fast as it is taken).
class Flow {
public:
    Flow(const QString& to, const QString& from, double pace)
        : to_(openRaw(to)), from_(openRaw(from)), pace_(pace) {
        if (!to_ || !from_)
            throw std::runtime_error("cannot open a line's end");
    }
    ~Flow() { stop(); }
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    void start() {
        thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    }
    void stop() {
        thread_.request_stop();
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t read() const { return read_.load(); }

private:
    void run(const std::stop_token& stop) {
        const std::vector<std::uint8_t> data = randomBytes(kPiece, 7);
        std::vector<std::uint8_t> sink(65536);
        std::uint64_t written = 0;
        const auto began = Clock::now();
        while (!stop.stop_requested()) {
            // Paced, a tick's bytes at a time, as a line's reader gets them.
            const double allowed = pace_ * secondsBetween(began, Clock::now());
            const bool due =
                pace_ == 0 || allowed - static_cast<double>(written) >= pace_ * kTickSeconds;
            std::array<pollfd, 2> fds{
                {{from_.get(), POLLIN, 0}, {to_.get(), short(due ? POLLOUT : 0), 0}}};
            if (::poll(fds.data(), fds.size(), pace_ == 0 ? 20 : 1) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const ssize_t got = ::read(from_.get(), sink.data(), sink.size());
                if (got > 0)
                    read_ += static_cast<std::uint64_t>(got);
            }
            if (fds[1].revents & POLLOUT) {
                std::size_t want = kPiece;
                if (pace_ != 0)
                    want = std::min<std::size_t>(
                        want, static_cast<std::size_t>(allowed - static_cast<double>(written)));
                const ssize_t put = want == 0 ? 0 : ::write(to_.get(), data.data(), want);
                if (put > 0)
                    written += static_cast<std::uint64_t>(put);
            }
        }
    }

    UniqueFd to_;
    UniqueFd from_;
    double pace_;
    std::atomic<std::uint64_t> read_{0};
    std::jthread thread_;
};

struct Measured {
    std::vector<double> bytesPerSecond; // per flow, over the measured window
    double cpuPercent = 0;              // Keldora's processor time in per cent of one core
    double machineCores = 0;            // the cores that the whole machine kept busy meanwhile
    double sum() const {
        double total = 0;
        for (const double rate : bytesPerSecond)
            total += rate;
        return total;
    }
};

enum class Way { Forward, Return, Both };

// Feeds every device of `fleet` the way(s) given, at `pace` bytes a second per flow (0: as
// fast as it takes them), for a warm-up and then `seconds` measured; the devices before
// `first` are left alone.
Measured measure(Fleet& fleet, Way way, double pace, double seconds, std::size_t first = 0) {
    std::vector<std::unique_ptr<Flow>> flows;
    for (std::size_t i = first; i < fleet.devices().size(); ++i) {
        const auto& device = fleet.devices()[i];
        if (way != Way::Return)
            flows.push_back(std::make_unique<Flow>(device->link, device->line, pace));
        if (way != Way::Forward)
            flows.push_back(std::make_unique<Flow>(device->line, device->link, pace));
    }
    for (const auto& flow : flows)
        flow->start();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmSeconds));
    std::vector<std::uint64_t> atStart;
    for (const auto& flow : flows)
        atStart.push_back(flow->read());
    const double cpuAtStart = processSeconds(fleet.keldoraPid());
    const auto machineAtStart = machineTicks();
    const auto began = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpuAtEnd = processSeconds(fleet.keldoraPid());
    const auto machineAtEnd = machineTicks();
    const double measured = secondsBetween(began, Clock::now());
    Measured result;
    for (std::size_t i = 0; i < flows.size(); ++i)
        result.bytesPerSecond.push_back(static_cast<double>(flows[i]->read() - atStart[i]) /
                                        measured);
    result.cpuPercent = 100 * (cpuAtEnd - cpuAtStart) / measured;
    const double allTicks = machineAtEnd.second - machineAtStart.second;
    if (allTicks > 0)
        result.machineCores = (machineAtEnd.first - machineAtStart.first) / allTicks *
                              std::max(1u, std::thread::hardware_concurrency());
    flows.clear();
    if (!fleet.keldoraRuns())
        throw std::runtime_error("keldora ended while it was measured");
    return result;
}

struct Series {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    double median() const { return bench::median(values); }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = roundsFromArguments(argc, argv, kDefaultRounds);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // How many devices' chains at full speed the machine has room for, at most eight.
    const auto room = [&](double chainCores) {
        return chainCores > 0 ? std::min<double>(kDevices, cores / chainCores) : kDevices;
    };
    const std::string loadBefore = loadAverage();

    Series singleForward, singleReturn, fileForward, fileReturn;
    Series eightForward, eightReturn, forwardRatio, returnRatio, configForwardRatio,
        configReturnRatio;
    Series pacedMin, pacedCpu, pacedSoloCpu, stuckEach, stuckRatio, stuckEightRatio;
    Series forwardRoom, returnRoom, forwardAnchor, returnAnchor;
    std::vector<std::string> failures;
    const auto attempt = [&](const char* what, auto&& work) {
        try {
            work();
        } catch (const std::exception& error) {
            failures.push_back(std::string(what) + ": " + error.what());
        }
    };

    for (int round = 0; round < rounds; ++round) {
        double singleF = 0, singleR = 0, soloF = 0, soloR = 0, roomF = 0, roomR = 0, eightF = 0;
        attempt("one device, command line", [&] {
            Fleet fleet(1, Fleet::Form::CommandLine);
            singleF = measure(fleet, Way::Forward, 0, kFullSeconds).sum();
            singleR = measure(fleet, Way::Return, 0, kFullSeconds).sum();
            singleForward.add(singleF / kMegabyte);
            singleReturn.add(singleR / kMegabyte);
        });
        attempt("one device, bridges file", [&] {
            Fleet fleet(1, Fleet::Form::File);
            const Measured forward = measure(fleet, Way::Forward, 0, kFullSeconds);
            const Measured back = measure(fleet, Way::Return, 0, kFullSeconds);
            soloF = forward.sum();
            soloR = back.sum();
            roomF = room(forward.machineCores);
            roomR = room(back.machineCores);
            forwardRoom.add(roomF);
            returnRoom.add(roomR);
            fileForward.add(soloF / kMegabyte);
            fileReturn.add(soloR / kMegabyte);
            if (singleF > 0 && singleR > 0) {
                configForwardRatio.add(soloF / singleF);
                configReturnRatio.add(soloR / singleR);
            }
            pacedSoloCpu.add(measure(fleet, Way::Both, kLineRate, kPacedSeconds).cpuPercent);
        });
        attempt("eight devices, bridges file", [&] {
            Fleet fleet(kDevices, Fleet::Form::File);
            const double f = measure(fleet, Way::Forward, 0, kFullSeconds).sum();
            eightF = f;
            const double r = measure(fleet, Way::Return, 0, kFullSeconds).sum();
            eightForward.add(f / kMegabyte);
            eightReturn.add(r / kMegabyte);
            if (soloF > 0 && soloR > 0) {
                forwardRatio.add(f / (roomF * soloF));
                returnRatio.add(r / (roomR * soloR));
                forwardAnchor.add(roomF * soloF / kMegabyte);
                returnAnchor.add(roomR * soloR / kMegabyte);
            }
            const Measured paced = measure(fleet, Way::Both, kLineRate, kPacedSeconds);
            pacedMin.add(
                *std::min_element(paced.bytesPerSecond.begin(), paced.bytesPerSecond.end()) / 1000);
            pacedCpu.add(paced.cpuPercent);
        });
        attempt("seven devices beside one that answers after 3 s", [&] {
            Fleet fleet(kDevices, Fleet::Form::File,
                        {QStringLiteral("--slow"), QStringLiteral("3000")});
            const double each =
                measure(fleet, Way::Forward, 0, kFullSeconds, 1).sum() / (kDevices - 1);
            stuckEach.add(each / kMegabyte);
            if (soloF > 0)
                stuckRatio.add(each / soloF);
            if (eightF > 0)
                stuckEightRatio.add(each / (eightF / kDevices));
        });
    }

    std::printf("Many devices from one Keldora: %d rounds, %d cores, load %s before, %s after\n",
                rounds, cores, loadBefore.c_str(), loadAverage().c_str());
    printRow("one device, command line, forward (MB/s)", singleForward.values, "MB/s", "%.2f");
    printRow("one device, command line, return (MB/s)", singleReturn.values, "MB/s", "%.2f");
    printRow("one device, bridges file, forward (MB/s)", fileForward.values, "MB/s", "%.2f");
    printRow("one device, bridges file, return (MB/s)", fileReturn.values, "MB/s", "%.2f");
    printRow("eight devices, forward, sum (MB/s)", eightForward.values, "MB/s", "%.2f");
    printRow("eight devices, return, sum (MB/s)", eightReturn.values, "MB/s", "%.2f");
    printRow("room for devices at full speed, forward", forwardRoom.values, "", "%.2f");
    printRow("room for devices at full speed, return", returnRoom.values, "", "%.2f");
    printRow("eight at 11.52 KB/s both ways: slowest (KB/s)", pacedMin.values, "KB/s", "%.2f");
    printRow("eight at 11.52 KB/s both ways: CPU (% core)", pacedCpu.values, "%", "%.2f");
    printRow("one at 11.52 KB/s both ways: CPU (% core)", pacedSoloCpu.values, "%", "%.2f");
    printRow("seven beside a slow one, forward each (MB/s)", stuckEach.values, "MB/s", "%.2f");

    const auto result = [](const char* key, const Series& series, const char* unit) {
        if (!series.values.empty())
            printResult(key, series.median(), unit);
    };
    result("fleet.single_forward", singleForward, "MB/s");
    result("fleet.single_return", singleReturn, "MB/s");
    result("fleet.config_forward", fileForward, "MB/s");
    result("fleet.config_return", fileReturn, "MB/s");
    result("fleet.config_forward_ratio", configForwardRatio, "x");
    result("fleet.config_return_ratio", configReturnRatio, "x");
    result("fleet.forward8", eightForward, "MB/s");
    result("fleet.return8", eightReturn, "MB/s");
    result("fleet.forward8_anchor", forwardAnchor, "MB/s");
    result("fleet.return8_anchor", returnAnchor, "MB/s");
    result("fleet.forward8_ratio", forwardRatio, "x");
    result("fleet.return8_ratio", returnRatio, "x");
    result("fleet.paced_min", pacedMin, "KB/s");
    if (!pacedMin.values.empty())
        printResult("fleet.paced_fed", kLineRate / 1000, "KB/s");
    result("fleet.paced_cpu", pacedCpu, "%");
    result("fleet.paced_solo_cpu", pacedSoloCpu, "%");
    result("fleet.stuck_each", stuckEach, "MB/s");
    result("fleet.stuck_ratio", stuckRatio, "x");
    result("fleet.stuck_eight_ratio", stuckEightRatio, "x");
    if (!eightForward.values.empty())
        printResult("fleet.forward8_each", eightForward.median() / kDevices, "MB/s");
    for (const std::string& failure : failures)
        std::printf("RESULT-FAILED fleet %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}
