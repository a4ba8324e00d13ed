#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/UniqueFd.h"

namespace keldora::test {

// Header only. Odd things to put where a program expects a small file of its own, and
// descriptions of what is on disk that differ when anything there has changed.

// What lstat() says of `path` (kind, inode, mode, owner, size, device number, a symlink's
// target) and, with `times`, its modification and change times and the hash of a regular
// file's contents. Leave the times out for device nodes that other programs write to.
inline QString fileState(const QString& path, bool times = true) {
    const QByteArray local = QFile::encodeName(path);
    struct stat found {};
    if (::lstat(local.constData(), &found) != 0)
        return QStringLiteral("missing");
    QString state = QStringLiteral("mode %1 inode %2 owner %3 size %4 device %5")
                        .arg(found.st_mode, 0, 8)
                        .arg(found.st_ino)
                        .arg(found.st_uid)
                        .arg(found.st_size)
                        .arg(found.st_rdev);
    if (S_ISLNK(found.st_mode))
        state += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
    if (!times)
        return state;
    state += QStringLiteral(" modified %1.%2 changed %3.%4")
                 .arg(found.st_mtim.tv_sec)
                 .arg(found.st_mtim.tv_nsec)
                 .arg(found.st_ctim.tv_sec)
                 .arg(found.st_ctim.tv_nsec);
    constexpr qint64 kHashedBytes = 1 << 20;
    if (S_ISREG(found.st_mode) && found.st_size <= kHashedBytes) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            state +=
                QStringLiteral(" contents ") +
                QString::fromLatin1(
                    QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
    }
    return state;
}

// fileState() of `folder` and of everything below it, one line each, by path.
inline QStringList folderState(const QString& folder) {
    QStringList states{QStringLiteral(". ") + fileState(folder)};
    const QDir dir(folder);
    for (const QString& name : dir.entryList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString path = dir.filePath(name);
        states << name + QLatin1Char(' ') + fileState(path);
        struct stat found {};
        if (::lstat(QFile::encodeName(path).constData(), &found) == 0 && S_ISDIR(found.st_mode)) {
            for (const QString& line : folderState(path).mid(1))
                states << name + QLatin1Char('/') + line;
        }
    }
    return states;
}

inline bool makeFifo(const QString& path) {
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// A file that starts with `head` and is `size` bytes long, the rest a hole that takes no disk.
inline bool makeSparseFile(const QString& path, const QByteArray& head, qint64 size) {
    UniqueFd fd(::open(QFile::encodeName(path).constData(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return fd &&
           ::write(fd.get(), head.constData(), static_cast<size_t>(head.size())) == head.size() &&
           ::ftruncate(fd.get(), size) == 0;
}

} // namespace keldora::test
