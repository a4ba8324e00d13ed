// Web addresses on Linux: xdg-open, run as a child of ours and watched through a process
// descriptor, so that its exit status says whether anything could open the address.
#include "app/UrlOpener.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/UniqueFd.h"

namespace keldora {

namespace {

// How often a child is looked at where the system has no process descriptors (before
// Linux 5.3).
constexpr std::chrono::milliseconds kReapPoll{100};

// Starts xdg-open on `address`, found on PATH: its input is /dev/null, it inherits none of our
// descriptors beyond the standard three (no listener of ours stays open in a browser) and it
// starts with the default signal handling. -1 when it cannot be started.
pid_t spawnOpener(const QByteArray& address) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, signal);
    pid_t pid = -1;
    char program[] = "xdg-open";
    QByteArray argument = address;
    char* arguments[] = {program, argument.data(), nullptr};
    if (::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
        ::posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
            0) {
        if (::posix_spawnp(&pid, program, &actions, &attributes, arguments, environ) != 0)
            pid = -1;
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

UniqueFd processDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    return UniqueFd();
#endif
}

// Whether the child opened the address, once it has ended; none while it runs.
std::optional<bool> reap(pid_t pid) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR))
        return std::nullopt;
    // Reaped elsewhere (SIGCHLD ignored): nothing says that it failed.
    if (done < 0)
        return true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

struct UrlOpener::Watch {
    pid_t pid = -1;
    UniqueFd descriptor;
    // One of the two wakes this object when the child has ended.
    QSocketNotifier* endNotifier = nullptr;
    QTimer* reapTimer = nullptr;
    QTimer* deadline = nullptr;
    Told told; // empty once told
};

UrlOpener::UrlOpener(QObject* parent) : QObject(parent) {}

UrlOpener::~UrlOpener() {
    // The notifiers go while their descriptors are still open.
    for (const std::unique_ptr<Watch>& watch : watches_)
        delete watch->endNotifier;
}

void UrlOpener::open(const QString& address, quintptr /*window*/, Told told) {
    ++untold_;
    if (watches_.size() >= kMaxWatched) {
        tellLater(std::move(told), false);
        return;
    }
    const pid_t pid = spawnOpener(encodedAddress(address));
    if (pid < 0) {
        tellLater(std::move(told), false);
        return;
    }

    auto watch = std::make_unique<Watch>();
    Watch* const w = watch.get();
    w->pid = pid;
    w->told = std::move(told);
    w->descriptor = processDescriptor(pid);
    if (w->descriptor) {
        w->endNotifier = new QSocketNotifier(w->descriptor.get(), QSocketNotifier::Read, this);
        connect(w->endNotifier, &QSocketNotifier::activated, this, [this, w] { ended(w); });
    } else {
        w->reapTimer = new QTimer(this);
        w->reapTimer->setInterval(kReapPoll);
        connect(w->reapTimer, &QTimer::timeout, this, [this, w] { ended(w); });
        w->reapTimer->start();
    }
    w->deadline = new QTimer(this);
    w->deadline->setSingleShot(true);
    connect(w->deadline, &QTimer::timeout, this, [this, w] {
        // Still running: it found something to open the address with. It stays watched, so
        // that it is reaped when it ends.
        if (w->told)
            tell(std::exchange(w->told, {}), true);
    });
    w->deadline->start(kResultWait);
    watches_.push_back(std::move(watch));
}

void UrlOpener::ended(Watch* watch) {
    const std::optional<bool> opened = reap(watch->pid);
    if (!opened)
        return;
    Told told = std::exchange(watch->told, {});
    for (QObject* helper :
         {static_cast<QObject*>(watch->endNotifier), static_cast<QObject*>(watch->reapTimer),
          static_cast<QObject*>(watch->deadline)}) {
        if (helper == nullptr)
            continue;
        // Signals of these may be on their way: they go once those have been handled.
        helper->disconnect(this);
        helper->deleteLater();
    }
    if (watch->endNotifier)
        watch->endNotifier->setEnabled(false);
    std::erase_if(watches_, [watch](const std::unique_ptr<Watch>& w) { return w.get() == watch; });
    if (told)
        tell(told, *opened);
}

} // namespace keldora
