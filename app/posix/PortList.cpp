// Serial ports on Linux: the devices the system knows and socat's pseudo-terminal links.
#include "app/PortList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace keldora {

namespace {

// Unix98 pseudo-terminal slaves use these character device majors on Linux.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
// The device simulator's process name, as /proc/<pid>/comm shows it.
constexpr QLatin1String kSimulatorName{"keldora-devsim"};

bool isPtySlave(const struct stat& st) {
    const unsigned major = major(st.st_rdev);
    return S_ISCHR(st.st_mode) && major >= kPtySlaveMajorFirst && major <= kPtySlaveMajorLast;
}

// A link to a pseudo-terminal is offered only when it is this user's: the pseudo-terminal
// belongs to this user, and the link to this user or to root (as the links in /dev do). A
// link that another user made in /tmp could hand our traffic to a terminal of theirs.
bool belongsToThisUser(const struct stat& link, const struct stat& terminal) {
    const uid_t me = ::geteuid();
    return terminal.st_uid == me && (link.st_uid == me || link.st_uid == 0);
}

// The pseudo-terminals that running simulators made as their own serial line, whatever their
// links are called: those whose master side a keldora-devsim process holds (the kernel tells
// the pseudo-terminal's number in the master's fdinfo). A terminal it merely inherited holds no
// master. Only processes whose descriptors we may look at count: this user's, which are the
// only ones whose links are offered anyway.
std::vector<dev_t> simulatorLines() {
    std::vector<dev_t> lines;
    const QStringList processes =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : processes) {
        bool numeric = false;
        pid.toUInt(&numeric);
        if (!numeric)
            continue;
        const QString base = QStringLiteral("/proc/") + pid;
        QFile comm(base + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) ||
            QLatin1String(comm.read(64).trimmed()) != kSimulatorName)
            continue;
        const QStringList descriptors =
            QDir(base + QStringLiteral("/fd")).entryList(QDir::System | QDir::NoDotAndDotDot);
        for (const QString& fd : descriptors) {
            const QString target = QFile::symLinkTarget(base + QStringLiteral("/fd/") + fd);
            if (target != QStringLiteral("/dev/ptmx") && target != QStringLiteral("/dev/pts/ptmx"))
                continue;
            QFile info(base + QStringLiteral("/fdinfo/") + fd);
            if (!info.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& line : info.readAll().split('\n')) {
                if (!line.startsWith("tty-index:"))
                    continue;
                struct stat st {};
                const QByteArray slave = "/dev/pts/" + line.mid(10).trimmed();
                if (::stat(slave.constData(), &st) == 0 && isPtySlave(st))
                    lines.push_back(st.st_rdev);
            }
        }
    }
    return lines;
}

struct PtyLink {
    QString name;
    dev_t terminal = 0;
};

} // namespace

QStringList fallbackPortNames() {
    QStringList names;
    for (int i = 0; i < kFallbackPortCount; ++i)
        names << QStringLiteral("ttyS%1").arg(i);
    return names;
}

QStringList systemPortNames(const QStringList& linkFolders) {
    QStringList names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names << info.portName();

    std::vector<PtyLink> links;
    for (const QString& folder : linkFolders) {
        const bool underDev = QDir::cleanPath(folder) == QStringLiteral("/dev");
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            // Only links straight to a pts device: /dev/stdin and friends reach one through /proc.
            if (!entry.isSymLink() ||
                !entry.symLinkTarget().startsWith(QStringLiteral("/dev/pts/")))
                continue;
            const QByteArray path = QFile::encodeName(entry.absoluteFilePath());
            struct stat link {};
            struct stat terminal {};
            if (::lstat(path.constData(), &link) != 0 || ::stat(path.constData(), &terminal) != 0 ||
                !isPtySlave(terminal) || !belongsToThisUser(link, terminal))
                continue;
            links.push_back(
                {underDev ? entry.fileName() : entry.absoluteFilePath(), terminal.st_rdev});
        }
    }
    if (links.empty())
        return names;

    // The simulator's own line end is its device's side, never a port to forward.
    const std::vector<dev_t> simulators = simulatorLines();
    for (const PtyLink& link : links) {
        if (std::find(simulators.begin(), simulators.end(), link.terminal) != simulators.end() ||
            names.contains(link.name))
            continue;
        names << link.name;
    }
    return names;
}

QString portDevicePath(const QString& entry) {
    return entry.startsWith(QLatin1Char('/')) ? entry : QStringLiteral("/dev/") + entry;
}

} // namespace keldora
