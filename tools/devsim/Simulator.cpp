#include "tools/devsim/Simulator.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/HostName.h"
#include "platform/Socket.h"
#include "tools/devsim/Frames.h"

namespace keldora::devsim {

namespace {

// At the stop: how long the program may take to acknowledge what return connections carry,
// and the far end to read what the line holds for it.
constexpr std::chrono::milliseconds kStopWait{2000};
// The line counts as drained once it has brought nothing for this long.
constexpr std::chrono::milliseconds kDrainQuiet{100};

bool isLoopback(in_addr address) {
    return (ntohl(address.s_addr) >> 24) == 127;
}

std::string endpointText(const sockaddr_in& endpoint) {
    return ipv4Text(endpoint.sin_addr) + ':' + std::to_string(ntohs(endpoint.sin_port));
}

std::string targetsText(const std::vector<sockaddr_in>& targets) {
    std::string text;
    for (const sockaddr_in& target : targets)
        text +=
            text.empty() ? endpointText(target) : " (then " + endpointText(target) + " if refused)";
    return text;
}

// The address that keldora binds its return-channel listener to for a device on loopback.
std::optional<in_addr> listenerAddress() {
    const std::optional<Ipv4Address> address = hostNameAddress();
    if (!address)
        return std::nullopt;
    in_addr raw{};
    raw.s_addr = htonl(address->toHostOrder());
    return raw;
}

UniqueFd signalFd() {
    sigset_t stopSignals;
    ::sigemptyset(&stopSignals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaddset(&stopSignals, signal);
    UniqueFd fd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd)
        throw std::runtime_error("signalfd: " + systemErrorText(errno));
    return fd;
}

std::string misbehaviourText(const Options& options) {
    const Misbehaviour& m = options.misbehaviour;
    std::string text;
    const auto add = [&text](bool on, const std::string& flag) {
        if (on)
            text += (text.empty() ? "" : " ") + flag;
    };
    add(m.refuse, "--refuse");
    add(m.silent, "--silent");
    add(m.wrongReply, "--wrong-reply");
    add(m.keepOpen, "--keep-open");
    add(m.reset, "--reset");
    add(m.delay.count() > 0, "--slow " + std::to_string(m.delay.count()));
    if (text.empty() || options.only.empty())
        return text;
    text += " for";
    for (const std::uint8_t code : options.only)
        text += ' ' + commandName(code);
    return text;
}

} // namespace

std::vector<sockaddr_in> returnTargets(in_addr sender, const Options& options,
                                       std::optional<in_addr> hostAddress) {
    if (options.returnTo)
        return {ipv4Endpoint(*options.returnTo, options.returnPort)};
    std::vector<sockaddr_in> targets{ipv4Endpoint(sender, options.returnPort)};
    // Never a fallback that would take traffic off this computer.
    if (hostAddress && isLoopback(sender) && isLoopback(*hostAddress) &&
        hostAddress->s_addr != sender.s_addr)
        targets.push_back(ipv4Endpoint(*hostAddress, options.returnPort));
    return targets;
}

Simulator::Simulator(const Options& options)
    : options_(options), log_(options.stdio ? STDERR_FILENO : STDOUT_FILENO, options.quiet),
      signals_(signalFd()), hostNameAddress_(listenerAddress()), line_(options.stdio, options.link),
      commands_(options, *this, log_),
      link_(log_, options.address,
            ReturnLink::Settings{options.returnIdle, options.latency, options.returnParallel}) {}

Simulator::~Simulator() = default;

void Simulator::logStart() {
    log_.info("serial line " + line_.name() +
              (line_.linkPath().empty() ? std::string() : " (link " + line_.linkPath() + ")"));
    log_.info(line_.settingsText());
    if (options_.returnTo) {
        log_.info("return connections go to " +
                  endpointText(ipv4Endpoint(*options_.returnTo, options_.returnPort)) +
                  " (--return-to)");
    } else {
        const std::string fallback =
            hostNameAddress_ && isLoopback(*hostNameAddress_)
                ? ipv4Text(*hostNameAddress_) + " (this computer's host name) when it refuses"
                : "nowhere else (this computer's host name has no loopback address)";
        log_.info("return connections go to the sender of Start, port " +
                  std::to_string(options_.returnPort) + ", or, for a loopback sender, to " +
                  fallback);
    }
    if (options_.latency.count() > 0)
        log_.info("playing a link with " + std::to_string(options_.latency.count()) +
                  " ms one way (--latency)");
    if (options_.returnParallel)
        log_.info("return connections open without waiting for the last to close "
                  "(--return-parallel)");
    if (const std::string misbehaviour = misbehaviourText(options_); !misbehaviour.empty())
        log_.info("misbehaving on purpose: " + misbehaviour);
    log_.info("listening for commands on " + ipv4Text(options_.address) + ':' +
              std::to_string(commands_.port()));
}

int Simulator::run() {
    logStart();
    for (;;) {
        PollSet set;
        const std::size_t signalSlot = set.add(signals_.get(), POLLIN);
        std::size_t inputSlot = PollSet::kNoSlot;
        std::size_t outputSlot = PollSet::kNoSlot;
        // While the way back is full the line is left unread, as the device's buffer would be.
        if (!inputEnded_ && (!forwarding_ || link_.wantsMore()))
            inputSlot = set.add(line_.inputFd(), POLLIN);
        if (serialQueued_ > serialWritten_)
            outputSlot = set.add(line_.outputFd(), POLLOUT);
        commands_.prepare(set);
        link_.prepare(set);
        if (!set.wait()) {
            log_.info("poll failed: " + systemErrorText(errno));
            return 1;
        }
        if (set.revents(signalSlot) != 0) {
            signalfd_siginfo info{};
            const ssize_t got = ::read(signals_.get(), &info, sizeof info);
            const int signal = got == sizeof info ? static_cast<int>(info.ssi_signo) : SIGTERM;
            log_.info(std::string("stopped by ") + (signal == SIGINT   ? "SIGINT"
                                                    : signal == SIGHUP ? "SIGHUP"
                                                                       : "SIGTERM"));
            break;
        }
        const auto now = Clock::now();
        if (set.revents(outputSlot) != 0)
            writeSerial();
        if (set.revents(inputSlot) != 0)
            readSerial(now);
        link_.dispatch(set, now);
        commands_.dispatch(set, now);
    }
    finish();
    return 0;
}

// A stop is a device switched off: what it holds is lost, but counted, so that whoever
// compares both ends can tell every missing byte.
void Simulator::finish() {
    const auto deadline = Clock::now() + kStopWait;
    // Bytes the far end had written but the loop had not read yet: read now, never returned.
    line_.holdFarEnd();
    std::uint64_t leftInLine = 0;
    if (!inputEnded_) {
        std::array<std::uint8_t, ReturnLink::kChunkSize> buffer{};
        while (Clock::now() < deadline) {
            pollfd entry{line_.inputFd(), POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(kDrainQuiet.count())) <= 0)
                break;
            const auto got = line_.read(buffer);
            if (!got)
                break;
            leftInLine += *got;
        }
    }
    lineRead_ += leftInLine;
    link_.stop(deadline);
    // What the line took from Data payloads, the far end may still be reading.
    while (line_.unreadByFarEnd() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t unread = line_.unreadByFarEnd();
    const std::uint64_t queued = link_.pendingBytes();
    const std::uint64_t notBack =
        lineDropped_ + link_.givenUpBytes() + link_.lostBytes() + queued + leftInLine;
    const std::uint64_t unwritten = serialQueued_ - serialWritten_;
    const std::uint64_t dropped = payloadDropped_ + payloadFailed_;
    const std::uint64_t written = serialWritten_ - payloadFailed_;
    const auto n = [](std::uint64_t count) { return std::to_string(count); };
    log_.info("totals: from the serial line " + n(lineRead_) + " bytes read, " +
              n(lineRead_ - notBack) + " sent back, " + n(notBack) + " not (" + n(lineDropped_) +
              " while not forwarding, " + n(link_.givenUpBytes()) +
              " when no connection could be made, " + n(link_.lostBytes()) +
              " not acknowledged by the program, " + n(queued) + " still queued, " + n(leftInLine) +
              " left in the line); Data payloads " + n(serialQueued_ + payloadDropped_) +
              " bytes taken, " + n(written - std::min(written, unread)) + " read by the far end, " +
              n(dropped + unwritten + unread) + " not (" + n(dropped) + " dropped, " +
              n(unwritten) + " not written to the line, " + n(unread) + " left unread in it)");
}

void Simulator::readSerial(Clock::time_point now) {
    std::array<std::uint8_t, ReturnLink::kChunkSize> buffer{};
    const auto got = line_.read(buffer);
    if (!got) {
        log_.info("serial line input ended" +
                  (errno != 0 ? std::string(": ") + systemErrorText(errno) : std::string()));
        inputEnded_ = true;
        return;
    }
    if (*got == 0)
        return;
    lineRead_ += *got;
    if (!forwarding_) {
        lineDropped_ += *got;
        log_.detail("not forwarding: " + std::to_string(*got) +
                    " bytes from the serial line dropped");
        return;
    }
    link_.send(std::span(buffer).first(*got), now);
}

void Simulator::writeSerial() {
    const auto put = line_.write(std::span(serialOut_).subspan(serialOutHead_));
    if (!put) {
        log_.info("serial line output failed: " + systemErrorText(errno) +
                  "; Data payloads are dropped from now on");
        outputFailed_ = true;
        payloadFailed_ = serialQueued_ - serialWritten_;
        serialWritten_ = serialQueued_;
        serialOut_.clear();
        serialOutHead_ = 0;
        return;
    }
    serialOutHead_ += *put;
    serialWritten_ += *put;
    if (serialOutHead_ == serialOut_.size()) {
        serialOut_.clear();
        serialOutHead_ = 0;
    }
}

void Simulator::configure(std::span<const std::uint8_t> frame) {
    const ConfigureValues values = configureValues(frame);
    if (const auto settings = lineSettings(values))
        log_.info(line_.apply(*settings));
    else
        log_.info("line " +
                  lineText(values.baudRate, values.dataBits, values.stopBits, values.parity) +
                  " not applied: no serial line runs with it");
}

void Simulator::start(in_addr sender) {
    const std::vector<sockaddr_in> targets = returnTargets(sender, options_, hostNameAddress_);
    link_.setTargets(targets);
    log_.info(std::string(forwarding_ ? "Start again" : "Start") + " from " + ipv4Text(sender) +
              ": forwarding; return connections to " + targetsText(targets));
    forwarding_ = true;
}

void Simulator::stop() {
    log_.info(forwarding_ ? "Stop: forwarding ended" : "Stop: was not forwarding");
    forwarding_ = false;
}

std::uint64_t Simulator::data(std::span<const std::uint8_t> payload) {
    if (!forwarding_ || outputFailed_) {
        payloadDropped_ += payload.size();
        log_.detail(std::string(forwarding_ ? "serial line output failed" : "not forwarding") +
                    ": Data payload of " + std::to_string(payload.size()) + " bytes dropped");
        return serialWritten_;
    }
    serialOut_.insert(serialOut_.end(), payload.begin(), payload.end());
    serialQueued_ += payload.size();
    return serialQueued_;
}

} // namespace keldora::devsim
