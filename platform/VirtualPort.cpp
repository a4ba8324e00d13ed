#include "platform/VirtualPort.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/RawLine.h"
#include "platform/SerialPort.h"
#include "platform/SystemError.h"
#include "platform/Termios2.h"
#include "platform/UniqueFd.h"
#include "platform/VirtualPortLink.h"

namespace keldora {

namespace {

constexpr char kDefaultLinkStem[] = "/tmp/ttyKeldora-";

// What the program on the link asked for, as far as a pseudo-terminal keeps it: it keeps the
// rate, the stop bits and the flags for mark or space parity and hardware flow control, but
// always holds 8 data bits and no parity.
struct AskedLine {
    std::uint32_t baudRate = 0;
    int stopBits = 1;
    bool markOrSpace = false;  // CMSPAR
    bool hardwareFlow = false; // CRTSCTS

    friend bool operator==(const AskedLine&, const AskedLine&) = default;
};

std::optional<AskedLine> readAsked(int fd) {
    termios tio{};
    AskedLine asked;
    if (::tcgetattr(fd, &tio) < 0 || termios2::baudRate(fd, asked.baudRate) != 0)
        return std::nullopt;
    asked.stopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
    asked.markOrSpace = (tio.c_cflag & CMSPAR) != 0;
    asked.hardwareFlow = (tio.c_cflag & CRTSCTS) != 0;
    return asked;
}

// The settings that the device has no frame for, each told once.
enum Uncarried : unsigned {
    kNoRate = 1,       // a baud rate of 0, which hangs a modem line up
    kMarkOrSpace = 2,  // the device takes none, odd or even parity
    kHardwareFlow = 4, // the device's line has no RTS and CTS
};

unsigned uncarried(const AskedLine& asked) {
    return (asked.baudRate == 0 ? kNoRate : 0U) | (asked.markOrSpace ? kMarkOrSpace : 0U) |
           (asked.hardwareFlow ? kHardwareFlow : 0U);
}

std::string uncarriedText(unsigned kinds) {
    std::vector<std::string> names;
    if ((kinds & kNoRate) != 0)
        names.emplace_back("a baud rate of 0 (a hang-up)");
    if ((kinds & kMarkOrSpace) != 0)
        names.emplace_back("mark or space parity");
    if ((kinds & kHardwareFlow) != 0)
        names.emplace_back("hardware flow control");
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

bool isPlainName(const std::string& name) {
    return !name.empty() &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") == std::string::npos;
}

class VirtualPort final : public LocalPort {
public:
    VirtualPort(const std::string& link, const LineSettings& line);
    ~VirtualPort() override;
    VirtualPort(const VirtualPort&) = delete;
    VirtualPort& operator=(const VirtualPort&) = delete;

    bool isOpen() const override { return master_.isOpen(); }
    NativeHandle nativeHandle() const override { return master_.nativeHandle(); }
    std::size_t bytesWaiting() override { return master_.bytesWaiting(); }
    std::size_t read(std::span<std::uint8_t> buffer) override { return master_.read(buffer); }
    WriteResult write(std::span<const std::uint8_t> bytes, std::size_t* taken) override {
        return master_.write(bytes, taken);
    }
    void close() override;
    bool followsLine() const override { return true; }
    std::optional<LineSettings> takeLineRequest() override;
    void lineInForce(const LineSettings& line) override;
    std::optional<std::string> takeLineRefusal() override;

private:
    // Puts the line in force back on the pseudo-terminal, for the program to see.
    void setBack();

    // The master side, with the serial port's reads, write turns and close.
    SerialPort master_;
    std::mutex mutex_; // the rest, for the session's thread and the close
    UniqueFd userSide_;
    const std::string link_;
    std::string userPath_;
    bool linked_ = false;
    LineSettings inForce_;
    // The pseudo-terminal's line as last looked at, and the request that the session is
    // setting on the device.
    AskedLine seen_;
    std::optional<AskedLine> asked_;
    unsigned toldUncarried_ = 0;
    std::optional<std::string> refusal_;
};

VirtualPort::VirtualPort(const std::string& link, const LineSettings& line)
    : link_(link), inForce_(line) {
    const auto fail = [&link](const std::string& what, int error) {
        throw SerialPortError(link + ": " + what + ": " + systemErrorText(error));
    };
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        fail("no pseudo-terminal", errno);
    std::array<char, 128> name{};
    if (const int error = ::ptsname_r(master.get(), name.data(), name.size()))
        fail("no pseudo-terminal", error);
    userPath_ = name.data();
    UniqueFd user(::open(userPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!user)
        fail(userPath_, errno);
    // Terminals let their group write to them, for messages to the user; bytes of a message
    // would go to the device.
    if (::fchmod(user.get(), S_IRUSR | S_IWUSR) != 0)
        fail(userPath_, errno);
    if (const int error = setRawLine(user.get(), line))
        fail(userPath_, error);
    const std::optional<AskedLine> held = readAsked(user.get());
    if (!held)
        fail(userPath_, errno);
    seen_ = *held;
    master_.adopt(std::move(master));
    // Last, so that a failure before leaves nothing behind; master_ closes the pseudo-terminal
    // when this throws.
    makeVirtualPortLink(link, userPath_);
    userSide_ = std::move(user);
    linked_ = true;
}

VirtualPort::~VirtualPort() {
    try {
        close();
    } catch (const SerialPortError&) {
        // The pseudo-terminal is released whatever its close reported.
    }
}

void VirtualPort::close() {
    {
        const std::lock_guard lock(mutex_);
        // First, so that no program opens a port that is going away.
        if (std::exchange(linked_, false))
            removeVirtualPortLink(link_, userPath_);
    }
    std::exception_ptr failure;
    try {
        master_.close();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        const std::lock_guard lock(mutex_);
        userSide_.reset();
    }
    if (failure)
        std::rethrow_exception(failure);
}

std::optional<LineSettings> VirtualPort::takeLineRequest() {
    const std::lock_guard lock(mutex_);
    if (!userSide_)
        return std::nullopt;
    const std::optional<AskedLine> now = readAsked(userSide_.get());
    if (!now || *now == seen_)
        return std::nullopt;
    seen_ = *now;
    if (const unsigned kinds = uncarried(*now)) {
        if (const unsigned untold = kinds & ~toldUncarried_) {
            toldUncarried_ |= untold;
            refusal_ = link_ + ": the program on it asked for " + uncarriedText(untold) +
                       ", which the device has no setting for";
        }
        setBack();
        return std::nullopt;
    }
    asked_ = *now;
    // Data bits and parity never reach a pseudo-terminal: they stay as they are.
    return LineSettings{now->baudRate, inForce_.dataBits, now->stopBits, inForce_.parity};
}

void VirtualPort::lineInForce(const LineSettings& line) {
    const std::lock_guard lock(mutex_);
    inForce_ = line;
    const std::optional<AskedLine> asked = std::exchange(asked_, std::nullopt);
    if (!asked || !userSide_ ||
        (asked->baudRate == line.baudRate && asked->stopBits == line.stopBits))
        return;
    // The device did not take what the program asked for. Unless the program has asked for
    // something else meanwhile, which the next look takes up, it sees the line in force again.
    if (readAsked(userSide_.get()) == asked)
        setBack();
}

void VirtualPort::setBack() {
    setLineFormat(userSide_.get(), inForce_);
    if (const std::optional<AskedLine> held = readAsked(userSide_.get()))
        seen_ = *held;
}

std::optional<std::string> VirtualPort::takeLineRefusal() {
    const std::lock_guard lock(mutex_);
    return std::exchange(refusal_, std::nullopt);
}

} // namespace

bool virtualPortAvailable() {
    return true;
}

std::string defaultVirtualPortLink() {
    const uid_t user = ::geteuid();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    std::string name;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        name = found->pw_name;
    // A name that could make a path of its own, or none, gives way to the user's number.
    if (!isPlainName(name) || name == "." || name == "..")
        name = std::to_string(user);
    return kDefaultLinkStem + name;
}

std::unique_ptr<LocalPort> openVirtualPort(const std::string& link, const LineSettings& line) {
    return std::make_unique<VirtualPort>(link, line);
}

} // namespace keldora
