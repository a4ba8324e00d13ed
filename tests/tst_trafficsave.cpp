#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <random>

#include <sys/resource.h>

#include "tests/support/OddTargets.h"
#include "tests/support/TestBytes.h"
#include "views/ByteStore.h"
#include "views/TrafficFormat.h"
#include "views/TrafficSave.h"

using namespace keldora;
using namespace keldora::test;
using namespace Qt::StringLiterals;

namespace {

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing");
}

// What a view of `kind` showed of `bytes`, the first of them right after `before`.
QByteArray viewTextOf(int kind, const QByteArray& bytes, char before = 0) {
    const TrafficPieces pieces = formatTraffic(asBytes(bytes));
    if (kind == int(TrafficKind::Hex))
        return pieces.hex.toUtf8();
    if (kind == int(TrafficKind::Decimal))
        return pieces.dec.toUtf8();
    CharDisplay display;
    display.toDisplay(QString(QChar(char16_t(static_cast<unsigned char>(before)))));
    return display.toDisplay(pieces.chars).toUtf8();
}

// A store whose older bytes are in its scratch file.
struct Filled {
    explicit Filled(const QByteArray& data)
        : bytes(data), store(ByteStore::Options{ByteStore::kBlockBytes, folder.path()}) {
        for (qsizetype at = 0; at < bytes.size(); at += 4000)
            store.append(asBytes(bytes.mid(at, 4000)));
    }
    QTemporaryDir folder;
    QByteArray bytes;
    ByteStore store;
};

} // namespace

class tst_TrafficSave : public QObject {
    Q_OBJECT

private slots:
    void savesBytesOrText_data();
    void savesBytesOrText();
    void cancelLeavesNoPartialFile();
    void failuresLeaveNoFile();
    void savesWhatIsKept();
    void savesOnlyOverRegularFiles_data();
    void savesOnlyOverRegularFiles();
};

void tst_TrafficSave::savesBytesOrText_data() {
    QTest::addColumn<int>("kind"); // -1: raw
    QTest::addColumn<qsizetype>("from");
    const qsizetype middle = 3 * ByteStore::kBlockBytes / 2 + 1;
    for (const auto& [name, kind] : {std::pair{"raw", -1},
                                     {"characters", int(TrafficKind::Characters)},
                                     {"hex", int(TrafficKind::Hex)},
                                     {"decimal", int(TrafficKind::Decimal)}}) {
        QTest::addRow("%s, all", name) << kind << qsizetype{0};
        // The byte before is a CR and the first one saved an LF.
        QTest::addRow("%s, from the middle", name) << kind << middle;
    }
}

// The file holds exactly the bytes, or the view's text of them, from the scratch file and
// from memory alike.
void tst_TrafficSave::savesBytesOrText() {
    QFETCH(int, kind);
    QFETCH(qsizetype, from);
    QByteArray bytes = randomBytes(4 * ByteStore::kBlockBytes + 321, 1) + "\r\n\r";
    if (from > 0) {
        bytes[from - 1] = '\r';
        bytes[from] = '\n';
    }
    Filled filled(bytes);
    QVERIFY(filled.store.fileBytes() > 0);
    const QString path = filled.folder.filePath(u"saved"_s);
    std::vector<std::int64_t> reported;
    const SaveOutcome outcome =
        saveTraffic(filled.store, from, filled.store.end(),
                    kind < 0 ? std::nullopt : std::optional(TrafficKind(kind)), path,
                    [&reported](std::int64_t done, std::int64_t total) {
                        reported.push_back(done);
                        return total > 0;
                    });
    QCOMPARE(outcome.status, SaveOutcome::Status::Saved);
    const QByteArray expected =
        kind < 0 ? bytes.sliced(from)
                 : viewTextOf(kind, bytes.sliced(from), from > 0 ? bytes.at(from - 1) : 0);
    QCOMPARE(contentsOf(path), expected);
    QVERIFY(!reported.empty());
    QVERIFY(std::is_sorted(reported.begin(), reported.end()));
    QCOMPARE(reported.back(), bytes.size() - from);
}

// Cancelled after its first block, a save leaves nothing behind and what it would have
// replaced as it was.
void tst_TrafficSave::cancelLeavesNoPartialFile() {
    Filled filled(randomBytes(5 * 1024 * 1024, 2));
    const QString fresh = filled.folder.filePath(u"fresh.txt"_s);
    const QString earlier = filled.folder.filePath(u"earlier.txt"_s);
    {
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier");
    }
    for (const QString& path : {fresh, earlier}) {
        int calls = 0;
        const SaveOutcome outcome =
            saveTraffic(filled.store, 0, filled.store.end(), TrafficKind::Decimal, path,
                        [&calls](std::int64_t, std::int64_t) { return ++calls < 2; });
        QCOMPARE(outcome.status, SaveOutcome::Status::Cancelled);
        QCOMPARE(calls, 2);
    }
    QVERIFY(!QFile::exists(fresh));
    QCOMPARE(contentsOf(earlier), QByteArray("earlier"));
    QCOMPARE(QDir(filled.folder.path()).entryList(QDir::Files), QStringList{u"earlier.txt"_s});
}

// A save that cannot be written, from the start or part way, leaves no file behind.
void tst_TrafficSave::failuresLeaveNoFile() {
    Filled filled(randomBytes(3 * 1024 * 1024, 3));
    const SaveOutcome missingFolder = saveTraffic(filled.store, 0, filled.store.end(), {},
                                                  filled.folder.filePath(u"missing/saved"_s));
    QCOMPARE(missingFolder.status, SaveOutcome::Status::Failed);
    QVERIFY(!missingFolder.error.isEmpty());

    // The process may write files of 1 MB at most: the save fails part way, as on a full disk.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = 1024 * 1024;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
    const SaveOutcome full = saveTraffic(filled.store, 0, filled.store.end(), TrafficKind::Hex,
                                         filled.folder.filePath(u"saved"_s));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    QCOMPARE(full.status, SaveOutcome::Status::Failed);
    QVERIFY(!full.error.isEmpty());
    QCOMPARE(QDir(filled.folder.path()).entryList(QDir::Files), QStringList());
}

// Bytes the store has dropped are not saved; the save starts at the oldest byte kept.
void tst_TrafficSave::savesWhatIsKept() {
    QTemporaryDir folder;
    const QString notAFolder = folder.filePath(u"file"_s);
    QFile(notAFolder).open(QIODevice::WriteOnly);
    ByteStore dropping(ByteStore::Options{ByteStore::kBlockBytes, notAFolder});
    const QByteArray bytes = randomBytes(3 * ByteStore::kBlockBytes, 4);
    dropping.append(asBytes(bytes));
    QVERIFY(dropping.begin() > 0);
    const QString path = folder.filePath(u"saved"_s);
    const SaveOutcome outcome = saveTraffic(dropping, 0, dropping.end(), {}, path);
    QCOMPARE(outcome.status, SaveOutcome::Status::Saved);
    QCOMPARE(contentsOf(path), bytes.sliced(dropping.begin()));
}

void tst_TrafficSave::savesOnlyOverRegularFiles_data() {
    addWriteTargetRows("replaced");
}

// A save replaces a regular file or makes a new one, through a link only where the link and
// its file are this user's; a device, FIFO, socket or folder is never replaced (as root, a
// save used to turn a device node into a file), and nothing is left behind.
void tst_TrafficSave::savesOnlyOverRegularFiles() {
    QFETCH(OddTarget, odd);
    QFETCH(QString, error);
    Filled filled(randomBytes(2 * ByteStore::kBlockBytes, 5));
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(u"outside"_s));
    const QString path = dir.filePath(u"saved"_s);
    if (!placeOddTarget(odd, path, dir.filePath(u"outside"_s)))
        QSKIP(::geteuid() == 0 ? "root may write a read-only file"
                               : "only root can make devices and other users' files");
    const QStringList before = folderState(dir.path());
    OpenWatch watch(path);

    const SaveOutcome outcome = saveTraffic(filled.store, 0, filled.store.end(), {}, path);
    QCOMPARE(outcome.error, error);
    if (!error.isEmpty()) {
        QCOMPARE(outcome.status, SaveOutcome::Status::Failed);
        QVERIFY(!watch.opened());
        QCOMPARE(folderState(dir.path()), before);
        return;
    }
    QCOMPARE(outcome.status, SaveOutcome::Status::Saved);
    const QString written =
        odd == OddTarget::LinkToOwnFile ? dir.filePath(u"outside/mine"_s) : path;
    QCOMPARE(contentsOf(written), filled.bytes);
    if (odd == OddTarget::LinkToOwnFile)
        QVERIFY(QFileInfo(path).isSymLink());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{u"outside"_s, u"saved"_s}));
}

QTEST_GUILESS_MAIN(tst_TrafficSave)
#include "tst_trafficsave.moc"
