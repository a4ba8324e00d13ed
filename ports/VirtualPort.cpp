#include "ports/VirtualPort.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/RawLine.h"
#include "platform/SerialPort.h"
#include "platform/SystemError.h"
#include "platform/Termios2.h"
#include "platform/UniqueFd.h"
#include "ports/VirtualPortLink.h"

namespace keldora {

namespace {

// The window's link: in this user's own runtime folder, else in /tmp after the user's name.
constexpr char kRuntimeSubfolder[] = "/keldora";
constexpr char kRuntimeLinkName[] = "/ttyKeldora";
constexpr char kSharedLinkStem[] = "/ttyKeldora-";
// Where another user's file stands at the shared name, the next free one of -2 ... -9.
constexpr int kSharedLinkTries = 9;

// A folder of this user's that nobody else may write to.
bool isPrivateFolder(const std::string& path, bool followLink) {
    struct stat st {};
    if (path.empty() || path.front() != '/' ||
        (followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether a link of this user's may be made at `path`: nothing stands there, or something of
// this user's (the link rule decides about it at Connect).
bool isFreeForThisUser(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    return st.st_uid == ::geteuid();
}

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
    // Clears the exclusive flag (TIOCEXCL) once the program that set it has closed the link:
    // Keldora keeps the user side open, so the flag would outlive it.
    void releaseExclusive();

    // The master side, with the serial port's reads, write turns and close.
    SerialPort master_;
    std::mutex mutex_; // the rest, for the session's thread and the close
    UniqueFd userSide_;
    // Opens and closes of the user side by others than Keldora, told by the system.
    UniqueFd opensWatch_;
    int opens_ = 0;
    bool opensKnown_ = true;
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
    // From here on every open of the user side but Keldora's own is counted.
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch || ::inotify_add_watch(watch.get(), userPath_.c_str(),
                                      IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        fail(userPath_ + ": no watch on its opens", errno);
    master_.adopt(std::move(master));
    // Last, so that a failure before leaves nothing behind; master_ closes the pseudo-terminal
    // when this throws.
    makeVirtualPortLink(link, userPath_);
    userSide_ = std::move(user);
    opensWatch_ = std::move(watch);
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
        opensWatch_.reset();
    }
    if (failure)
        std::rethrow_exception(failure);
}

std::optional<LineSettings> VirtualPort::takeLineRequest() {
    const std::lock_guard lock(mutex_);
    if (!userSide_)
        return std::nullopt;
    releaseExclusive();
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

void VirtualPort::releaseExclusive() {
    std::array<char, 4096> events{};
    bool closed = false;
    for (;;) {
        const ssize_t got = ::read(opensWatch_.get(), events.data(), events.size());
        if (got <= 0)
            break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event{};
            std::memcpy(&event, events.data() + at, sizeof event);
            if ((event.mask & IN_OPEN) != 0)
                ++opens_;
            if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
                --opens_;
                closed = true;
            }
            // Lost events leave the count unknown: the flag then stays until Disconnect.
            if ((event.mask & IN_Q_OVERFLOW) != 0)
                opensKnown_ = false;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    // As on a real port, the flag holds only while the program that set it has the port open.
    if (closed && opensKnown_ && opens_ <= 0)
        ::ioctl(userSide_.get(), TIOCNXCL);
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
    // Read where no thread sets the environment.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR"); // NOLINT(concurrency-mt-unsafe)
    return chooseVirtualPortLink(runtime != nullptr ? runtime : "", "/tmp");
}

std::string chooseVirtualPortLink(const std::string& runtimeFolder,
                                  const std::string& sharedFolder) {
    // A folder that only this user can write to: nobody else can take the name there.
    if (isPrivateFolder(runtimeFolder, true)) {
        const std::string folder = runtimeFolder + kRuntimeSubfolder;
        if ((::mkdir(folder.c_str(), S_IRWXU) == 0 || errno == EEXIST) &&
            isPrivateFolder(folder, false))
            return folder + kRuntimeLinkName;
    }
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
    // The name is known to every user of the computer: another user's file there gives way
    // to the next free name.
    std::string stem = sharedFolder + kSharedLinkStem + name;
    if (isFreeForThisUser(stem))
        return stem;
    for (int n = 2; n <= kSharedLinkTries; ++n) {
        std::string next = stem + '-' + std::to_string(n);
        if (isFreeForThisUser(next))
            return next;
    }
    return stem;
}

std::unique_ptr<LocalPort> openVirtualPort(const std::string& link, const LineSettings& line) {
    return std::make_unique<VirtualPort>(link, line);
}

} // namespace keldora
