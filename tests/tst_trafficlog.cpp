#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <thread>

#include <sys/resource.h>

#include "app/TrafficLog.h"
#include "tests/support/OddTargets.h"
#include "tests/support/TestBytes.h"

using namespace keldora;
using namespace keldora::test;
using namespace Qt::StringLiterals;

namespace {

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing");
}

qint64 sizeOf(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// The lines of a log's text without their time stamps.
QList<QByteArray> unstamped(const QByteArray& text) {
    QList<QByteArray> lines;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.isEmpty())
            lines << line.mid(line.indexOf(' '));
    }
    return lines;
}

// A folder with the log's place and a folder beside it for what links lead to.
struct LogFolder {
    LogFolder() { QDir(dir.path()).mkdir(u"outside"_s); }
    QString log() const { return dir.filePath(u"traffic.log"_s); }
    QString outside() const { return dir.filePath(u"outside"_s); }
    QTemporaryDir dir;
};

// Notices as the run's events would get them.
struct Notices {
    TrafficLog::Notice sink() {
        return [this](const QString& line) { lines << line; };
    }
    QStringList lines;
};

} // namespace

class tst_TrafficLog : public QObject {
    Q_OBJECT

private slots:
    void formatsSixteenBytesALine() {
        const QByteArray lines =
            TrafficLog::formatLines("T", QByteArrayLiteral("0123456789abcdef\x01 z\x7f"), true);
        QCOMPARE(lines, QByteArray("T < 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 | "
                                   "0123456789abcdef\n"
                                   "T < 01 20 7A 7F                                     | . z.\n"));
        QCOMPARE(TrafficLog::formatLines("T", QByteArrayLiteral("A"), false),
                 QByteArray("T > 41                                              | A\n"));
    }

    void timeStampIsUtc() {
        const QRegularExpression iso(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"_s);
        const QString stamp = QString::fromLatin1(logTimeStamp());
        QVERIFY2(iso.match(stamp).hasMatch(), qPrintable(stamp));
    }

    // Only a regular file (or this user's link to this user's file) is written; anything else is
    // refused before it is opened, and is left as it was.
    void targets_data() { addWriteTargetRows("appended to"); }
    void targets() {
        QFETCH(OddTarget, odd);
        QFETCH(QString, error);
        LogFolder folder;
        if (!placeOddTarget(odd, folder.log(), folder.outside()))
            QSKIP(::geteuid() == 0 ? "root may write a read-only file"
                                   : "only root can make devices and other users' files");
        const QStringList before = folderState(folder.dir.path());
        OpenWatch watch(folder.log());

        Notices notices;
        TrafficLog log(folder.log(), notices.sink());
        const bool opened = log.open();
        QCOMPARE(log.errorString(), error);
        QCOMPARE(opened, error.isEmpty());
        if (!opened) {
            QVERIFY(!watch.opened());
            log.write("ignored", false);
            QCOMPARE(folderState(folder.dir.path()), before);
            QVERIFY(notices.lines.isEmpty());
            return;
        }
        log.write(QByteArrayLiteral("hello"), false);
        const QString written =
            odd == OddTarget::LinkToOwnFile ? folder.outside() + u"/mine"_s : folder.log();
        const QByteArray earlier = odd == OddTarget::Nothing ? QByteArray() : kOddFileContents;
        const QByteArray text = contentsOf(written);
        QVERIFY2(text.startsWith(earlier) &&
                     text.endsWith(" > 68 65 6C 6C 6F " + QByteArray(33, ' ') + "| hello\n"),
                 text.constData());
        if (odd == OddTarget::LinkToOwnFile)
            QVERIFY(QFileInfo(folder.log()).isSymLink());
        QVERIFY(notices.lines.isEmpty());
    }

    void missingFolderFailsToOpen() {
        LogFolder folder;
        TrafficLog log(folder.dir.filePath(u"gone/traffic.log"_s));
        QVERIFY(!log.open());
        QCOMPARE(log.errorString(), u"No such file or directory"_s);
    }

    // Whatever is at FILE.1, neither file grows past the limit and no line is lost but those
    // that rotation lets go: a full file becomes FILE.1 where a regular file or nothing is
    // there, and is emptied instead, with one notice each time, where something else is.
    void rotationKeepsTheBound_data() {
        QTest::addColumn<OddTarget>("older"); // at FILE.1
        QTest::addColumn<bool>("rotates");
        QTest::addRow("nothing at FILE.1") << OddTarget::Nothing << true;
        QTest::addRow("a file at FILE.1") << OddTarget::OwnFile << true;
        QTest::addRow("a folder at FILE.1") << OddTarget::Folder << false;
        QTest::addRow("a link at FILE.1") << OddTarget::LinkToOwnFile << false;
        QTest::addRow("a link to a folder at FILE.1") << OddTarget::LinkToFolder << false;
        QTest::addRow("a FIFO at FILE.1") << OddTarget::Fifo << false;
        QTest::addRow("a device at FILE.1") << OddTarget::NullDevice << false;
    }
    void rotationKeepsTheBound() {
        QFETCH(OddTarget, older);
        QFETCH(bool, rotates);
        LogFolder folder;
        const QString olderPath = folder.log() + u".1"_s;
        if (!placeOddTarget(older, olderPath, folder.outside()))
            QSKIP("only root can make a device node here");
        const QStringList olderBefore =
            rotates ? QStringList() : folderState(olderPath) + folderState(folder.outside());

        constexpr qint64 kLimit = 4096;
        Notices notices;
        TrafficLog log(folder.log(), notices.sink(), kLimit);
        QVERIFY(log.open());
        QList<QByteArray> all;
        for (int i = 0; i < 200; ++i) {
            const QByteArray bytes = randomBytes(1 + (i * 37) % 100, i);
            log.write(bytes, i % 2 == 1);
            all += unstamped(TrafficLog::formatLines("T", bytes, i % 2 == 1));
            QVERIFY(sizeOf(folder.log()) <= kLimit);
            if (rotates)
                QVERIFY(sizeOf(olderPath) <= kLimit);
        }
        const QList<QByteArray> kept =
            unstamped((rotates ? contentsOf(olderPath) : QByteArray()) + contentsOf(folder.log()));
        QVERIFY(kept.size() > 20);
        QCOMPARE(kept, all.mid(all.size() - kept.size()));
        if (rotates) {
            QVERIFY(notices.lines.isEmpty());
            QVERIFY(sizeOf(olderPath) > kLimit / 2);
            return;
        }
        // About 12 kB of lines in all: emptied a few times, told each time.
        QVERIFY2(notices.lines.size() >= 2, qPrintable(notices.lines.join(u'\n')));
        for (const QString& line : notices.lines)
            QVERIFY2(line.startsWith(u"the traffic log %1 was emptied at its limit: %1.1 cannot "
                                     "be replaced ("_s.arg(folder.log())),
                     qPrintable(line));
        QCOMPARE(folderState(olderPath) + folderState(folder.outside()), olderBefore);
    }

    // A log reached through a link rotates where the link leads: the link stays, and so does
    // the bound on what it leads to.
    void rotatesAtTheLinksEnd() {
        LogFolder folder;
        QVERIFY(placeOddTarget(OddTarget::LinkToOwnFile, folder.log(), folder.outside()));
        const QString linkBefore = fileState(folder.log());
        const QString target = folder.outside() + u"/mine"_s;
        constexpr qint64 kLimit = 2048;
        TrafficLog log(folder.log(), {}, kLimit);
        QVERIFY(log.open());
        for (int i = 0; i < 100; ++i)
            log.write(randomBytes(64, i), false);
        QCOMPARE(fileState(folder.log()), linkBefore);
        QVERIFY(!QFileInfo::exists(folder.log() + u".1"_s));
        QVERIFY(sizeOf(target) <= kLimit);
        QVERIFY(sizeOf(target + u".1"_s) <= kLimit);
        QVERIFY(sizeOf(target + u".1"_s) > 0);
        QCOMPARE(QDir(folder.outside()).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{u"mine"_s, u"mine.1"_s}));
    }

    // A log that was already past its limit is rotated at the first write.
    void overgrownFileRotatesFirst() {
        LogFolder folder;
        QVERIFY(makeSparseFile(folder.log(), "old\n", 10000));
        TrafficLog log(folder.log(), {}, 4096);
        QVERIFY(log.open());
        log.write("new", true);
        QCOMPARE(sizeOf(folder.log() + u".1"_s), 10000);
        QVERIFY(sizeOf(folder.log()) < 100);
    }

    // A write that fails (here the process's file size limit, as on a full disk) is told once,
    // naming the file and the reason, and the log stops; the caller goes on.
    void failedWriteIsToldOnce() {
        LogFolder folder;
        Notices notices;
        TrafficLog log(folder.log(), notices.sink());
        QVERIFY(log.open());
        const auto previous = ::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = 4096;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        for (int i = 0; i < 100; ++i)
            log.write(randomBytes(100, i), false);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previous);
        QCOMPARE(notices.lines,
                 QStringList{u"cannot write the traffic log %1: File too large; no more traffic "
                             "is logged, forwarding goes on"_s.arg(folder.log())});
        const qint64 size = sizeOf(folder.log());
        QVERIFY(size <= 4096);
        log.write("after", false);
        QCOMPARE(sizeOf(folder.log()), size);
        QCOMPARE(notices.lines.size(), 1);
    }

    // Sent bytes come from one thread and received ones from another: each write's lines stay
    // together and in order, and rotations in the middle of it keep the bound.
    void twoThreadsWrite_data() {
        QTest::addColumn<qint64>("limit");
        QTest::addRow("no rotation") << TrafficLog::kDefaultLimit;
        QTest::addRow("rotating every few hundred lines") << qint64{16 * 1024};
    }
    void twoThreadsWrite() {
        QFETCH(qint64, limit);
        LogFolder folder;
        TrafficLog log(folder.log(), {}, limit);
        QVERIFY(log.open());
        constexpr int kWrites = 2000;
        const auto writer = [&log](bool received) {
            for (int i = 0; i < kWrites; ++i)
                log.write(QByteArray(32, received ? 'r' : 's'), received);
        };
        {
            std::jthread sender(writer, false);
            std::jthread receiver(writer, true);
        }
        QVERIFY(sizeOf(folder.log()) <= limit);
        QVERIFY(sizeOf(folder.log() + u".1"_s) <= limit);
        if (limit < TrafficLog::kDefaultLimit)
            return;
        const QList<QByteArray> lines = contentsOf(folder.log()).split('\n');
        QCOMPARE(lines.size(), 4 * kWrites + 1);
        const QByteArray sent = TrafficLog::formatLines("", QByteArray(16, 's'), false);
        const QByteArray received = TrafficLog::formatLines("", QByteArray(16, 'r'), true);
        QByteArray previousStamp;
        for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
            // Two lines per write, the same kind, the same time.
            const QByteArray first = lines.at(i).mid(lines.at(i).indexOf(' ')) + '\n';
            const QByteArray second = lines.at(i + 1).mid(lines.at(i + 1).indexOf(' ')) + '\n';
            QVERIFY(first == sent || first == received);
            QCOMPARE(second, first);
            const QByteArray stamp = lines.at(i).left(lines.at(i).indexOf(' '));
            QCOMPARE(lines.at(i + 1).left(lines.at(i + 1).indexOf(' ')), stamp);
            QVERIFY(stamp >= previousStamp);
            previousStamp = stamp;
        }
    }
};

QTEST_GUILESS_MAIN(tst_TrafficLog)
#include "tst_trafficlog.moc"
