// Serial ports on Linux: the devices the system knows and socat's pseudo-terminal links.
#include "app/PortList.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace keldora {

namespace {

// Unix98 pseudo-terminal slaves use these character device majors on Linux.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

bool isPseudoTerminal(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned major = major(st.st_rdev);
    return major >= kPtySlaveMajorFirst && major <= kPtySlaveMajorLast;
}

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

    for (const QString& folder : linkFolders) {
        const bool underDev = QDir::cleanPath(folder) == QStringLiteral("/dev");
        const QFileInfoList links =
            QDir(folder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
        for (const QFileInfo& link : links) {
            // Only links straight to a pts device: /dev/stdin and friends reach one through /proc.
            if (!link.isSymLink() ||
                !link.symLinkTarget().startsWith(QStringLiteral("/dev/pts/")) ||
                !isPseudoTerminal(link.absoluteFilePath()))
                continue;
            const QString name = underDev ? link.fileName() : link.absoluteFilePath();
            if (!names.contains(name))
                names << name;
        }
    }
    return names;
}

QString portDevicePath(const QString& entry) {
    return entry.startsWith(QLatin1Char('/')) ? entry : QStringLiteral("/dev/") + entry;
}

} // namespace keldora
