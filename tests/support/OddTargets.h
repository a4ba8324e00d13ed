#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTest>

#include <cstring>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/UniqueFd.h"
#include "tests/support/FileStates.h"

namespace keldora::test {

// Header only. Things other than a plain file of one's own, put where a program is told to
// write, read or open something, for the tables of the tests that check what it does then.

enum class OddTarget {
    Nothing,
    OwnFile,
    Folder,              // not empty
    Fifo,                // nobody reads or writes it
    Socket,              // a Unix socket's name, nobody listening
    NullDevice,          // a private node of the null device
    FullDevice,          // a private node of /dev/full: every write fails
    LinkToOwnFile,       // this user's link to this user's file
    LinkToFifo,          // this user's link to a FIFO
    DanglingLink,        // a link to nothing
    LinkToFolder,        // this user's link to a folder
    LinkToOthersFile,    // this user's link to another user's file
    OthersLinkToOwnFile, // another user's link to this user's file
    ReadOnlyFile,        // a file of this user's that it may not write
};

} // namespace keldora::test

Q_DECLARE_METATYPE(keldora::test::OddTarget)

namespace keldora::test {

// Owns what OddTarget gives to "another user": nobody's user and group on Debian.
inline constexpr uid_t kOtherUser = 65534;

// The contents of every file that placeOddTarget() writes.
inline const QByteArray kOddFileContents = QByteArrayLiteral("earlier contents\n");

inline bool writeOddFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(kOddFileContents) == kOddFileContents.size();
}

inline bool makeLink(const QString& target, const QString& link) {
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) ==
           0;
}

inline bool makeSocketName(const QString& path) {
    const QByteArray local = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<std::size_t>(local.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, local.constData(), static_cast<std::size_t>(local.size()));
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

inline bool makeDeviceNode(const QString& path, unsigned minor) {
    // The memory devices' major number; the node lives in the test's own folder.
    constexpr unsigned kMemoryMajor = 1;
    return ::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666,
                   makedev(kMemoryMajor, minor)) == 0;
}

// Whether this process may make `odd` at all: nodes and other users' files need root, and
// root may write any file.
inline bool canPlace(OddTarget odd) {
    switch (odd) {
    case OddTarget::NullDevice:
    case OddTarget::FullDevice:
    case OddTarget::LinkToOthersFile:
    case OddTarget::OthersLinkToOwnFile:
        return ::geteuid() == 0;
    case OddTarget::ReadOnlyFile:
        return ::geteuid() != 0;
    default:
        return true;
    }
}

// Puts `odd` at `path`; what a link leads to goes into the folder `outside`. False when it
// cannot be made (see canPlace()).
inline bool placeOddTarget(OddTarget odd, const QString& path, const QString& outside) {
    const auto there = [&](const char* name) {
        return outside + QLatin1Char('/') + QLatin1String(name);
    };
    const auto ownedByOther = [](const QString& file, bool link) {
        const QByteArray local = QFile::encodeName(file);
        return (link ? ::lchown(local.constData(), kOtherUser, kOtherUser)
                     : ::chown(local.constData(), kOtherUser, kOtherUser)) == 0;
    };
    if (!canPlace(odd))
        return false;
    switch (odd) {
    case OddTarget::Nothing:
        return !QFile::exists(path);
    case OddTarget::OwnFile:
        return writeOddFile(path);
    case OddTarget::Folder:
        return QDir().mkdir(path) && writeOddFile(path + QStringLiteral("/inside"));
    case OddTarget::Fifo:
        return makeFifo(path);
    case OddTarget::Socket:
        return makeSocketName(path);
    case OddTarget::NullDevice:
        return makeDeviceNode(path, 3);
    case OddTarget::FullDevice:
        return makeDeviceNode(path, 7);
    case OddTarget::LinkToOwnFile:
        return writeOddFile(there("mine")) && makeLink(there("mine"), path);
    case OddTarget::LinkToFifo:
        return makeFifo(there("fifo")) && makeLink(there("fifo"), path);
    case OddTarget::DanglingLink:
        return makeLink(there("gone"), path);
    case OddTarget::LinkToFolder:
        return QDir().mkdir(there("folder")) && makeLink(there("folder"), path);
    case OddTarget::LinkToOthersFile:
        return writeOddFile(there("theirs")) && ownedByOther(there("theirs"), false) &&
               makeLink(there("theirs"), path);
    case OddTarget::OthersLinkToOwnFile:
        return writeOddFile(there("mine")) && makeLink(there("mine"), path) &&
               ownedByOther(path, true);
    case OddTarget::ReadOnlyFile:
        return writeOddFile(path) && ::chmod(QFile::encodeName(path).constData(), 0444) == 0;
    }
    return false;
}

// The rows of a table of targets that a program writes a file at, as a regular file of the
// user's own (or the user's own link to one) may be written and nothing else: the columns
// "odd" (an OddTarget) and "error" (why it is refused; empty where the file is written).
// Row names end in `written`, said of the rows where the file is written ("replaced").
inline void addWriteTargetRows(const char* written) {
    QTest::addColumn<OddTarget>("odd");
    QTest::addColumn<QString>("error");
    QTest::addRow("nothing there: created") << OddTarget::Nothing << QString();
    QTest::addRow("own file: %s", written) << OddTarget::OwnFile << QString();
    QTest::addRow("own link to own file: its file %s", written)
        << OddTarget::LinkToOwnFile << QString();
    const auto refused = [](const char* name, OddTarget odd, const char* error) {
        QTest::addRow("%s", name) << odd << QString::fromLatin1(error);
    };
    refused("FIFO", OddTarget::Fifo, "a FIFO, not a regular file");
    refused("folder", OddTarget::Folder, "a folder, not a regular file");
    refused("socket", OddTarget::Socket, "a socket, not a regular file");
    refused("null device", OddTarget::NullDevice, "a device, not a regular file");
    refused("full device", OddTarget::FullDevice, "a device, not a regular file");
    refused("link to a FIFO", OddTarget::LinkToFifo, "a link to a FIFO, not to a regular file");
    refused("link to a folder", OddTarget::LinkToFolder,
            "a link to a folder, not to a regular file");
    refused("dangling link", OddTarget::DanglingLink,
            "a link that leads nowhere (No such file or directory)");
    refused("link to another user's file", OddTarget::LinkToOthersFile,
            "a link to another user's file, which is not followed");
    refused("another user's link", OddTarget::OthersLinkToOwnFile,
            "another user's link, which is not followed");
    refused("read-only file", OddTarget::ReadOnlyFile, "Permission denied");
}

// Tells whether anything opened a file, a FIFO or a folder since the watch began (inotify).
class OpenWatch {
public:
    explicit OpenWatch(const QString& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_)
            watching_ =
                ::inotify_add_watch(fd_.get(), QFile::encodeName(path).constData(), IN_OPEN) >= 0;
    }
    bool isWatching() const { return watching_; }
    bool opened() {
        alignas(inotify_event) char buffer[4096];
        while (::read(fd_.get(), buffer, sizeof buffer) > 0)
            opened_ = true;
        return opened_;
    }

private:
    UniqueFd fd_;
    bool watching_ = false;
    bool opened_ = false;
};

} // namespace keldora::test
