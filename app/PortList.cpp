#include "app/PortList.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace keldora {

namespace {

// Unix98 pseudo-terminal slaves use these character device majors on Linux.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

bool isPseudoTerminal(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned major = major(st.st_rdev);
    return major >= kPtySlaveMajorFirst && major <= kPtySlaveMajorLast;
}

} // namespace

QStringList sortPortNames(QStringList names)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(false);
    std::stable_sort(names.begin(), names.end(), [&](const QString& a, const QString& b) {
        const int byLocale = collator.compare(a, b);
        return byLocale != 0 ? byLocale < 0 : a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

QStringList portListEntries(const QStringList& systemNames)
{
    QStringList entries{QStringLiteral("None")};
    if (systemNames.isEmpty()) {
        for (int i = 0; i < kFallbackPortCount; ++i)
            entries << QStringLiteral("ttyS%1").arg(i);
    } else {
        entries << sortPortNames(systemNames);
    }
    return entries;
}

QStringList systemPortNames(const QStringList& linkFolders)
{
    QStringList names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names << info.portName();

    for (const QString& folder : linkFolders) {
        const bool underDev = QDir::cleanPath(folder) == QStringLiteral("/dev");
        const QFileInfoList links =
            QDir(folder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
        for (const QFileInfo& link : links) {
            // Only links straight to a pts device: /dev/stdin and friends reach one through /proc.
            if (!link.isSymLink() || !link.symLinkTarget().startsWith(QStringLiteral("/dev/pts/"))
                || !isPseudoTerminal(link.absoluteFilePath()))
                continue;
            const QString name = underDev ? link.fileName() : link.absoluteFilePath();
            if (!names.contains(name))
                names << name;
        }
    }
    return names;
}

QString portDevicePath(const QString& entry)
{
    return entry.startsWith(QLatin1Char('/')) ? entry : QStringLiteral("/dev/") + entry;
}

} // namespace keldora
