// How long a flood of return connections that never send holds up a real burst: 1,000 silent
// connections from the device's address to the return channel of a process whose descriptor
// limit is 256, then one connection with a 5-byte burst; the time from the flood's end until the
// burst reaches the channel's sink. Anchor: the same burst with no flood before it, same run.
// The channel runs in a child process (this program again, with --channel), so that only it has
// the low limit and the flood's own ends fit in this one.
#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "device/ReturnChannel.h"
#include "platform/Ipv4Address.h"
#include "platform/SerialPort.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/TestBytes.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

constexpr char kChannelRole[] = "--channel";
constexpr rlim_t kChannelLimit = 256;
constexpr int kFloodConnections = 1000;
constexpr int kDefaultRounds = 3;
constexpr int kWaitMs = 60000;
constexpr char kBurst[] = "burst";

// The child: a return channel with no port, which says "got" once the burst has reached it.
int channelMain() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(limit.rlim_cur, kChannelLimit);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    SerialPort port;
    ReturnChannel channel(port);
    std::atomic<std::size_t> shown{0};
    channel.setSink([&shown](std::span<const std::uint8_t> bytes) {
        if ((shown += bytes.size()) == std::strlen(kBurst)) {
            std::printf("got\n");
            std::fflush(stdout);
        }
    });
    channel.setLocalAddress("127.0.0.1");
    channel.setLocalPort(0);
    channel.setAllowedPeer(Ipv4Address::fromText(kFakeDeviceHost));
    if (!channel.start()) {
        std::fprintf(stderr, "%s\n", channel.errorString().c_str());
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(channel.boundPort()));
    std::fflush(stdout);
    // Ends when the parent closes its end.
    std::string line;
    std::getline(std::cin, line);
    channel.stop();
    channel.endConnections();
    return 0;
}

// Milliseconds from the end of a flood of `flood` silent connections until the burst behind
// it reached the channel; negative when something failed.
double measure(int flood) {
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QString::fromLatin1(kChannelRole)});
    child.start();
    if (!child.waitForStarted() || !child.waitForReadyRead(kWaitMs))
        return -1;
    const QByteArray first = child.readLine();
    if (!first.startsWith("port "))
        return -1;
    const auto listenPort = static_cast<std::uint16_t>(first.mid(5).trimmed().toUInt());

    std::vector<PeerConnection> silent;
    silent.reserve(static_cast<std::size_t>(flood));
    for (int i = 0; i < flood; ++i) {
        silent.push_back(PeerConnection::open(kFakeDeviceHost, "127.0.0.1", listenPort));
        if (!silent.back().isOpen())
            return -1;
    }
    const auto began = std::chrono::steady_clock::now();
    PeerConnection burst = PeerConnection::open(kFakeDeviceHost, "127.0.0.1", listenPort);
    if (!burst.isOpen() || !burst.send(asBytes(QByteArray(kBurst))))
        return -1;
    QByteArray said;
    while (!said.contains("got") && child.waitForReadyRead(kWaitMs))
        said += child.readAll();
    const auto elapsed = std::chrono::steady_clock::now() - began;
    child.closeWriteChannel();
    if (!child.waitForFinished(kWaitMs))
        child.kill();
    if (!said.contains("got"))
        return -1;
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kChannelRole) == 0)
        return channelMain();
    QCoreApplication app(argc, argv);
    int rounds = kDefaultRounds;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    // Room here for the flood's own ends.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<double> behind;
    std::vector<double> alone;
    for (int round = 0; round < rounds; ++round) {
        const double flooded = measure(kFloodConnections);
        const double single = measure(0);
        if (flooded < 0 || single < 0) {
            std::printf("RESULT-FAILED idleflood round %d: a connection or the channel failed\n",
                        round + 1);
            return 1;
        }
        std::printf("round %d: burst behind the flood %.1f ms, alone %.1f ms\n", round + 1, flooded,
                    single);
        behind.push_back(flooded);
        alone.push_back(single);
    }
    std::printf("RESULT idleflood.burst %.1f ms\n", median(behind));
    std::printf("RESULT idleflood.alone %.2f ms\n", median(alone));
    return 0;
}
