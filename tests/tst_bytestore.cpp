#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <random>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/SpillFile.h"
#include "tests/support/TestBytes.h"
#include "views/ByteStore.h"
#include "views/ScratchFolder.h"

using namespace keldora;
using namespace keldora::test;
using namespace Qt::StringLiterals;

namespace {

constexpr std::int64_t kBlock = ByteStore::kBlockBytes;

std::optional<QByteArray> readBack(const ByteStore& store, std::int64_t from, std::int64_t size) {
    QByteArray out(static_cast<qsizetype>(size), Qt::Uninitialized);
    if (!store.read(from, std::span(reinterpret_cast<std::uint8_t*>(out.data()),
                                    static_cast<std::size_t>(size))))
        return std::nullopt;
    return out;
}

void appendInPieces(ByteStore& store, const QByteArray& bytes, qsizetype piece) {
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        store.append(asBytes(bytes.mid(at, piece)));
}

// The descriptors of this process that are open on a scratch file, with their modes.
QList<mode_t> openScratchFiles() {
    QList<mode_t> modes;
    const QDir fds(u"/proc/self/fd"_s);
    for (const QString& fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (!target.contains(QLatin1String(SpillFile::kPrefix)))
            continue;
        struct stat status {};
        if (::stat(QFile::encodeName(fds.filePath(fd)).constData(), &status) == 0)
            modes.append(status.st_mode & 07777);
    }
    return modes;
}

// Limits the size of the files this process writes, for the life of the object.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
    rlimit saved{};
    bool ok = false;
};

// The id of a process that has ended.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// $TMPDIR set to `value` (unset for a null one) for the life of the object.
struct ScopedTmpdir {
    explicit ScopedTmpdir(const QString& value)
        : wasSet(qEnvironmentVariableIsSet("TMPDIR")), saved(qgetenv("TMPDIR")) {
        if (value.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", QFile::encodeName(value));
    }
    ~ScopedTmpdir() {
        if (wasSet)
            qputenv("TMPDIR", saved);
        else
            qunsetenv("TMPDIR");
    }
    bool wasSet;
    QByteArray saved;
};

void touch(const QString& path) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
}

} // namespace

class tst_ByteStore : public QObject {
    Q_OBJECT

private slots:
    void readsBackAnyRange_data();
    void readsBackAnyRange();
    void scratchFileIsPrivateAndGoesWithClear();
    void unwritableFolderDropsTheOldest();
    void fullFileKeepsTheNewest_data();
    void fullFileKeepsTheNewest();
    void leftoversOfEndedProcessesAreRemoved();
    void scratchFolderIsAnExistingFolder_data();
    void scratchFolderIsAnExistingFolder();
    void defaultStoreUsesTheScratchFolder();
};

void tst_ByteStore::readsBackAnyRange_data() {
    QTest::addColumn<std::int64_t>("budget");
    QTest::addColumn<int>("piece");
    QTest::addRow("in memory only") << 8 * kBlock << 250;
    QTest::addRow("one block in memory, small appends") << kBlock << 250;
    QTest::addRow("one block in memory, appends larger than a block") << kBlock << 700000;
    QTest::addRow("two blocks, appends of a block") << 2 * kBlock << int(kBlock);
}

// What was appended reads back the same from anywhere: memory, the scratch file, and across
// the boundary between them and between blocks.
void tst_ByteStore::readsBackAnyRange() {
    QFETCH(std::int64_t, budget);
    QFETCH(int, piece);
    QTemporaryDir folder;
    ByteStore store(ByteStore::Options{budget, folder.path()});
    const QByteArray bytes = randomBytes(5 * kBlock + 777, 1);
    appendInPieces(store, bytes, piece);
    QCOMPARE(readBack(store, 0, bytes.size()).value_or("unreadable"), bytes);
    QCOMPARE(store.begin(), 0);
    QCOMPARE(store.end(), bytes.size());
    QVERIFY(store.memoryBytes() <= budget);
    QCOMPARE(store.memoryBytes() + store.fileBytes(), bytes.size());
    QVERIFY(store.fileError().isEmpty());

    const std::int64_t boundary = store.end() - store.memoryBytes();
    const QList<std::pair<std::int64_t, std::int64_t>> ranges = {
        {0, 1},
        {0, bytes.size()},
        {kBlock - 3, 6},
        {boundary > 0 ? boundary - 5 : 0, 10},
        {3 * kBlock + 1, kBlock},
        {bytes.size() - 1, 1},
        {bytes.size(), 0},
    };
    for (const auto& [from, size] : ranges) {
        const std::optional<QByteArray> read = readBack(store, from, size);
        QVERIFY2(read, qPrintable(u"%1+%2"_s.arg(from).arg(size)));
        QCOMPARE(*read, bytes.mid(from, size));
    }
    QCOMPARE(store.at(12345), std::uint8_t(bytes.at(12345)));
    QVERIFY(!readBack(store, bytes.size() - 1, 2));
    QVERIFY(!readBack(store, -1, 1));
    QVERIFY(!store.at(bytes.size()));
}

void tst_ByteStore::scratchFileIsPrivateAndGoesWithClear() {
    QTemporaryDir folder;
    {
        ByteStore store(ByteStore::Options{kBlock, folder.path()});
        QVERIFY(openScratchFiles().isEmpty());
        appendInPieces(store, randomBytes(3 * kBlock, 2), 4096);
        QVERIFY(store.fileBytes() > 0);
        QCOMPARE(openScratchFiles(), QList<mode_t>{0600});
        // The file has no name: nothing is left behind, however the program ends.
        QVERIFY(QDir(folder.path()).isEmpty());

        store.clear();
        QCOMPARE(store.begin(), 0);
        QCOMPARE(store.end(), 0);
        QCOMPARE(store.memoryBytes(), 0);
        QCOMPARE(store.fileBytes(), 0);
        QVERIFY(openScratchFiles().isEmpty());

        // Appending after the clear starts over from offset 0.
        const QByteArray again = randomBytes(2 * kBlock + 10, 3);
        appendInPieces(store, again, 1000);
        QCOMPARE(readBack(store, 0, again.size()).value_or("unreadable"), again);
        QCOMPARE(openScratchFiles().size(), 1);
    }
    QVERIFY(openScratchFiles().isEmpty());
}

// A folder that cannot hold the scratch file: the store keeps its memory's worth of the
// newest bytes and drops the oldest, without a gap.
void tst_ByteStore::unwritableFolderDropsTheOldest() {
    QTemporaryDir folder;
    const QString notAFolder = folder.filePath(u"file"_s);
    touch(notAFolder);
    ByteStore store(ByteStore::Options{2 * kBlock, notAFolder});
    const QByteArray bytes = randomBytes(7 * kBlock + 99, 4);
    appendInPieces(store, bytes, 250);
    QVERIFY(!store.fileError().isEmpty());
    QCOMPARE(store.fileBytes(), 0);
    QVERIFY(store.begin() >= 5 * kBlock);
    QCOMPARE(store.end(), bytes.size());
    QCOMPARE(readBack(store, store.begin(), store.end() - store.begin()).value_or("unreadable"),
             bytes.sliced(store.begin()));
    QVERIFY(!readBack(store, store.begin() - 1, 1));
}

void tst_ByteStore::fullFileKeepsTheNewest_data() {
    QTest::addColumn<int>("fileBlocks");
    QTest::addRow("nothing can be written") << 0;
    QTest::addRow("room for three blocks") << 3;
}

// A file that stops growing (a full disk, here the process's file size limit) keeps the newest
// bytes it can hold; older ones are dropped.
void tst_ByteStore::fullFileKeepsTheNewest() {
    QFETCH(int, fileBlocks);
    QTemporaryDir folder;
    ByteStore store(ByteStore::Options{kBlock, folder.path()});
    const QByteArray bytes = randomBytes(9 * kBlock + 5, 5);
    {
        const FileSizeLimit limit(static_cast<rlim_t>(fileBlocks * kBlock + kBlock / 2));
        QVERIFY(limit.ok);
        appendInPieces(store, bytes, 3000);
    }
    QVERIFY(!store.fileError().isEmpty());
    QCOMPARE(store.fileBytes(), fileBlocks * kBlock);
    QCOMPARE(store.begin(), bytes.size() - store.memoryBytes() - fileBlocks * kBlock);
    QCOMPARE(readBack(store, store.begin(), store.end() - store.begin()).value_or("unreadable"),
             bytes.sliced(store.begin()));
}

// Files that a process left behind when it died before unlinking them go at the next start;
// a running process's file, another user's, links and other names stay.
void tst_ByteStore::leftoversOfEndedProcessesAreRemoved() {
    QTemporaryDir folder;
    const QString prefix = QString::fromLatin1(SpillFile::kPrefix);
    const QString ended = folder.filePath(prefix + u"%1-a1B2c3"_s.arg(endedProcess()));
    const QString running = folder.filePath(prefix + u"%1-d4E5f6"_s.arg(::getppid()));
    const QString mine = folder.filePath(prefix + u"%1-g7H8i9"_s.arg(::getpid()));
    const QString other = folder.filePath(u"keldora-settings.conf"_s);
    const QString link = folder.filePath(prefix + u"%1-j0K1l2"_s.arg(endedProcess()));
    const QString stranger = folder.filePath(prefix + u"%1-m3N4o5"_s.arg(endedProcess()));
    for (const QString& path : {ended, running, mine, other, stranger})
        touch(path);
    QVERIFY(QFile::link(other, link));
    const bool strangerOwned =
        ::geteuid() == 0 && ::chown(QFile::encodeName(stranger).constData(), 54321, 54321) == 0;
    if (!strangerOwned)
        QFile::remove(stranger);

    ByteStore store(ByteStore::Options{kBlock, folder.path()});
    QVERIFY(!QFile::exists(ended));
    QVERIFY(QFile::exists(running));
    QVERIFY(QFile::exists(mine));
    QVERIFY(QFile::exists(other));
    QVERIFY(QFileInfo(link).isSymLink());
    if (strangerOwned)
        QVERIFY(QFile::exists(stranger));
}

void tst_ByteStore::scratchFolderIsAnExistingFolder_data() {
    QTest::addColumn<QString>("tmpdir"); // %1: a folder of the test's; null: unset
    QTest::addColumn<QString>("folder");
    QTest::addRow("TMPDIR unset") << QString() << u"/tmp"_s;
    QTest::addRow("TMPDIR empty") << u""_s << u"/tmp"_s;
    QTest::addRow("TMPDIR an existing folder") << u"%1/scratch"_s << u"%1/scratch"_s;
    QTest::addRow("TMPDIR a link to a folder") << u"%1/link"_s << u"%1/link"_s;
    QTest::addRow("TMPDIR a folder that does not exist") << u"%1/gone"_s << u"/tmp"_s;
    QTest::addRow("TMPDIR a regular file") << u"%1/file"_s << u"/tmp"_s;
}

// $TMPDIR counts only when it names an existing folder, as a scratch file made in a folder
// that is not there would land elsewhere.
void tst_ByteStore::scratchFolderIsAnExistingFolder() {
    QFETCH(QString, tmpdir);
    QFETCH(QString, folder);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(u"scratch"_s));
    QVERIFY(QFile::link(dir.filePath(u"scratch"_s), dir.filePath(u"link"_s)));
    touch(dir.filePath(u"file"_s));
    const ScopedTmpdir scoped(tmpdir.isNull() ? tmpdir : tmpdir.arg(dir.path()));
    QCOMPARE(scratchFolder(), folder.arg(dir.path()));
}

// Without a folder of its own, the store's scratch file goes to scratchFolder(), not to the
// folder that $TMPDIR names but that is not there.
void tst_ByteStore::defaultStoreUsesTheScratchFolder() {
    QTemporaryDir dir;
    const ScopedTmpdir scoped(dir.filePath(u"gone"_s));
    ByteStore store(ByteStore::Options{kBlock, QString()});
    appendInPieces(store, randomBytes(3 * kBlock, 6), 4096);
    QVERIFY(store.fileBytes() > 0);
    QStringList places;
    const QDir fds(u"/proc/self/fd"_s);
    for (const QString& fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.contains(QLatin1String(SpillFile::kPrefix)))
            places << QFileInfo(target).path();
    }
    QCOMPARE(places, QStringList{u"/tmp"_s});
}

QTEST_GUILESS_MAIN(tst_ByteStore)
#include "tst_bytestore.moc"
