/*
 * Checks how seven saved values are loaded from and written to a settings file, and what happens
 * when that file, its folder or its lock file is not what it should be. Each test gets a fresh
 * temporary folder with a settings folder and a neighbouring one that must stay unchanged. The
 * tests put a file, link, FIFO or folder in place, open a store on it, load or save, and then
 * compare the values, the error text and, for odd files, the file states taken before and after.
 * The user's own store is redirected through XDG_CONFIG_HOME, which has to be set before Qt first
 * looks it up.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <QLockFile>
#include <QProcess>

#include <climits>
#include <memory>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "settings/FileSettingsStore.h"
#include "settings/SavedSettings.h"
#include "tests/support/FileStates.h"

using namespace keldora;

// Lets SavedSettings be the type of a test data column, for addColumn and QFETCH.
Q_DECLARE_METATYPE(keldora::SavedSettings)

namespace {

// Values that no load produces, so that a test sees which fields a load has touched.
const SavedSettings kUntouched{QStringLiteral("untouched"), 100, 101, 102, 103,
                               QStringLiteral("untouched"), 104};

// The message of the SettingsError that `action` throws, or an empty text.
template <typename Action> QString settingsError(Action&& action) {
    // Only SettingsError is turned into text; any other exception passes on and fails the test.
    try {
        action();
    } catch (const SettingsError& error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

// A file that cannot be opened reads as empty, so where the difference matters the caller has to
// check that the file exists.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces existing contents. The file is closed on return, so a store opened next sees all of it.
bool writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

// The target need not exist, which is how dangling links are made. Fails when something already
// has the link's name.
bool makeLink(const QString& target, const QString& link) {
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) ==
           0;
}

mode_t permissions(const QString& path) {
    // stat follows links, so for a link this gives the mode of its target. The mask drops the file
    // type and keeps the permission bits; 0 stands for a file that cannot be examined.
    struct stat found {};
    return ::stat(QFile::encodeName(path).constData(), &found) == 0 ? found.st_mode & 07777 : 0;
}

// A complete, valid file. Odd files start with it, so when one is refused the reason is its kind
// or size and not its contents.
const QByteArray kFull =
    "[General]\nPort=COM7\nRate=6\nBits=2\nStop=1\nPrty=2\nIP=127.0.0.7\nAppend=1\n";
// The values in kFull, in the order of the fields; the two must be changed together.
const SavedSettings kFullSettings{QStringLiteral("COM7"),      6, 2, 1, 2,
                                  QStringLiteral("127.0.0.7"), 1};

// A user other than the one running the tests ("nobody").
constexpr uid_t kOtherUser = 65534;

// What takes the place of the settings file.
enum class Odd {
    Fifo,
    Folder,
    LinkToNull,
    LinkToFifo,
    // The target lies in the outside folder and is never created, so a save that followed the link
    // would show up there.
    DanglingLink,
    OneByteOverTheLimit,
    HugeSparseFile,
    LinkToRegularFile,
    AtTheLimit,
    // Needs root, because only root can give a file away.
    LinkToOtherUsersFile,
    // Here the link belongs to the other user, while the file behind it belongs to the user
    // running the test.
    OtherUsersLinkToOwnFile,
    ReadOnlyFile,
};

// What takes the place of the settings file's lock file.
enum class Lock { Folder, Fifo, LinkToZero, OverSize, Held, LeftByEndedProgram };

} // namespace

// The macro has to stand at global scope, outside the unnamed namespace that holds the
// enumerations.
Q_DECLARE_METATYPE(Odd)
Q_DECLARE_METATYPE(Lock)

class tst_SavedSettings : public QObject {
    Q_OBJECT

    QTemporaryDir configHome;
    // Replacing the pointer in init deletes the previous test's folder with all its contents.
    std::unique_ptr<QTemporaryDir> dir; // a fresh folder per test

    // Directly in the test's folder, for tests that need no comparison of whole folders; the
    // others use settingsFile().
    QString path(const QString& name = QStringLiteral("Keldora.conf")) const {
        return dir->filePath(name);
    }

    // A settings folder of its own, and a folder beside it that nothing may change.
    QString settingsFolder() const { return dir->filePath(QStringLiteral("settings")); }
    QString settingsFile() const { return settingsFolder() + QStringLiteral("/Keldora.conf"); }
    // Without a name this is the folder itself.
    QString outside(const QString& name = {}) const {
        return dir->filePath(QStringLiteral("outside/") + name);
    }

    // Puts `odd` in place of settingsFile(); false when this user cannot make it.
    bool place(Odd odd) {
        const QString file = settingsFile();
        switch (odd) {
        case Odd::Fifo:
            return test::makeFifo(file);
        case Odd::Folder:
            return QDir().mkdir(file);
        case Odd::LinkToNull:
            return makeLink(QStringLiteral("/dev/null"), file);
        case Odd::LinkToFifo:
            // The link is made only if the FIFO could be made; the cases below chain their steps
            // in the same way, so place() is true only when all of them worked.
            return test::makeFifo(outside(QStringLiteral("fifo"))) &&
                   makeLink(outside(QStringLiteral("fifo")), file);
        case Odd::DanglingLink:
            return makeLink(outside(QStringLiteral("gone.conf")), file);
        case Odd::OneByteOverTheLimit:
            // The file begins with valid settings and is one byte too long, so only the size check
            // can refuse it.
            return test::makeSparseFile(file, kFull, qint64(kMaxSettingsFileBytes) + 1);
        case Odd::HugeSparseFile:
            // 2 << 30 is 2 GiB and does not fit in an int, hence qint64. The file is sparse, so it
            // takes up hardly any disk space.
            return test::makeSparseFile(file, kFull, qint64(2) << 30);
        case Odd::LinkToRegularFile:
            return writeFile(outside(QStringLiteral("real.conf")), kFull) &&
                   makeLink(outside(QStringLiteral("real.conf")), file);
        case Odd::AtTheLimit: {
            // Comment lines fill the file up to the limit exactly.
            QByteArray contents = kFull;
            // A line takes ";" + up to 99 x + a line end, 101 bytes at most. The last one is
            // shortened to fit: with 50 bytes left it gets 48 x, and 1 + 48 + 1 = 50.
            while (contents.size() < qsizetype(kMaxSettingsFileBytes))
                contents +=
                    QByteArray(";" +
                               QByteArray(qMin<qsizetype>(99, qsizetype(kMaxSettingsFileBytes) -
                                                                  contents.size() - 2),
                                          'x') +
                               "\n");
            // A single byte left over cannot hold a comment line and would make the file one byte
            // too long; the size check then makes place() fail instead of testing the wrong size.
            return contents.size() == qsizetype(kMaxSettingsFileBytes) && writeFile(file, contents);
        }
        case Odd::LinkToOtherUsersFile:
            // Without root's rights this gives false at once, before anything is created.
            return ::geteuid() == 0 && writeFile(outside(QStringLiteral("theirs.conf")), kFull) &&
                   ::chown(QFile::encodeName(outside(QStringLiteral("theirs.conf"))).constData(),
                           kOtherUser, kOtherUser) == 0 &&
                   makeLink(outside(QStringLiteral("theirs.conf")), file);
        case Odd::ReadOnlyFile:
            // Only a user without root's rights is kept from writing it.
            return ::geteuid() != 0 && writeFile(file, kFull) &&
                   ::chmod(QFile::encodeName(file).constData(), 0444) == 0;
        case Odd::OtherUsersLinkToOwnFile:
            // lchown changes the owner of the link itself; chown would follow it and give away the
            // file.
            return ::geteuid() == 0 && writeFile(outside(QStringLiteral("mine.conf")), kFull) &&
                   makeLink(outside(QStringLiteral("mine.conf")), file) &&
                   ::lchown(QFile::encodeName(file).constData(), kOtherUser, kOtherUser) == 0;
        }
        return false;
    }

    // Also used just to write the file, with the returned store dropped.
    std::unique_ptr<SettingsStore> storeWith(const QByteArray& contents) {
        QFile file(path());
        if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
            qFatal("cannot write the settings file");
        // The contents have to be on disk before the store opens the same path.
        file.close();
        return openSettingsStore(path());
    }

private slots:
    void initTestCase() {
        // Before the configuration folder is first asked for: Qt takes it once per process.
        QVERIFY(configHome.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    }

    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // Both folders exist before each test, so place() and the folder comparisons can rely on
        // them.
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("settings")));
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("outside")));
    }

    void load_data() {
        QTest::addColumn<QByteArray>("contents"); // null: no file
        QTest::addColumn<bool>("loaded");
        // The names of the values reported as applied, in the order of loading.
        QTest::addColumn<QStringList>("applied");
        QTest::addColumn<SavedSettings>("expected");
        QTest::addColumn<QString>("error");
        // Loading follows this order, so a prefix of the list tells how far a load got before it
        // stopped.
        const QStringList all{QStringLiteral("Port"),  QStringLiteral("Rate"),
                              QStringLiteral("Bits"),  QStringLiteral("Stop"),
                              QStringLiteral("Prty"),  QStringLiteral("IP"),
                              QStringLiteral("Append")};
        const QByteArray full = "[General]\nPort=COM7\nRate=6\nBits=2\nStop=1\nPrty=2\n"
                                "IP=127.0.0.7\nAppend=1\n";
        const SavedSettings fullSettings{QStringLiteral("COM7"),      6, 2, 1, 2,
                                         QStringLiteral("127.0.0.7"), 1};

        // A missing file is no error: the load gives false and changes nothing.
        QTest::addRow("no file") << QByteArray() << false << QStringList() << kUntouched
                                 << QString();
        // The section header lacks its closing bracket. A file that cannot be parsed counts like a
        // missing one and raises no error.
        QTest::addRow("malformed file") << QByteArray("[General\nPort=COM7\nRate=6\n") << false
                                        << QStringList() << kUntouched << QString();
        QTest::addRow("all seven values") << full << true << all << fullSettings << QString();

        // A missing text reads as empty and is applied, while a missing number is an error. So an
        // empty file clears the port and then fails at Rate.
        SavedSettings portOnly = kUntouched;
        portOnly.port.clear();
        // QByteArray("") is empty but not null, so this row does create a file, unlike the "no
        // file" row.
        QTest::addRow("empty file") << QByteArray("") << false << all.mid(0, 1) << portOnly
                                    << QStringLiteral("Failed to get data for 'Rate'");

        // Values applied before the error stay applied: Port and Rate are new, the rest is
        // untouched.
        SavedSettings upToRate = kUntouched;
        upToRate.port = QStringLiteral("COM7");
        upToRate.rate = 6;
        QTest::addRow("text in Bits")
            << QByteArray(
                   "[General]\nPort=COM7\nRate=6\nBits=eight\nStop=0\nPrty=0\nIP=x\nAppend=0\n")
            << false << all.mid(0, 2) << upToRate << QStringLiteral("Invalid data type for 'Bits'");

        // In this format an unquoted comma separates list entries, so the value is a list of two
        // and not a text.
        QTest::addRow("list in Port")
            << QByteArray("[General]\nPort=COM7, COM8\nRate=6\n") << false << QStringList()
            << kUntouched << QStringLiteral("Invalid data type for 'Port'");

        SavedSettings noIp = fullSettings;
        noIp.ip.clear();
        QTest::addRow("missing IP reads as empty")
            << QByteArray("[General]\nPort=COM7\nRate=6\nBits=2\nStop=1\nPrty=2\nAppend=1\n")
            << true << all << noIp << QString();

        // Append comes last, so the six values before it have already been applied when the load
        // fails.
        SavedSettings missingAppend = fullSettings;
        missingAppend.append = kUntouched.append;
        QTest::addRow("missing Append")
            << QByteArray("[General]\nPort=COM7\nRate=6\nBits=2\nStop=1\nPrty=2\nIP=127.0.0.7\n")
            << false << all.mid(0, 6) << missingAppend
            << QStringLiteral("Failed to get data for 'Append'");

        // Keys in another section are not found, so the result is that of an empty file.
        QTest::addRow("values outside [General]")
            << QByteArray("[Other]\nPort=COM7\nRate=6\n") << false << all.mid(0, 1) << portOnly
            << QStringLiteral("Failed to get data for 'Rate'");
    }
    void load() {
        QFETCH(QByteArray, contents);
        QFETCH(bool, loaded);
        QFETCH(QStringList, applied);
        QFETCH(SavedSettings, expected);
        QFETCH(QString, error);

        // Collected through the callback, which shows the order as well as the number of values
        // applied.
        QStringList appliedNames;
        SavedSettings settings = kUntouched;
        // Stays false when loadSettings throws, which is what the rows with an error expect.
        bool result = false;
        {
            // The store lives only in this block, so the checks on the file below also cover
            // anything its destruction might write.
            const auto store = contents.isNull() ? openSettingsStore(path()) : storeWith(contents);
            QCOMPARE(settingsError([&] {
                         result = loadSettings(*store, settings, [&](SettingsValue value) {
                             appliedNames << settingName(value);
                         });
                     }),
                     error);
        }
        QCOMPARE(result, loaded);
        QCOMPARE(appliedNames, applied);
        QCOMPARE(settings, expected);
        // Loading never writes: a missing file stays missing, an existing one unchanged.
        QCOMPARE(QFile::exists(path()), !contents.isNull());
        QCOMPARE(readAll(path()), contents.isNull() ? QByteArray() : contents);
    }

    void unreadableStoreLoadsNothing() {
        // A folder in the file's place cannot be read as settings, yet the load must give false
        // without an error and without calling back.
        QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("Keldora.conf")));
        const auto store = openSettingsStore(path());
        SavedSettings settings = kUntouched;
        QVERIFY(!loadSettings(*store, settings, [](SettingsValue) { QFAIL("nothing to apply"); }));
        QCOMPARE(settings, kUntouched);
    }

    void roundTrip_data() {
        QTest::addColumn<SavedSettings>("settings");
        QTest::addRow("first start values")
            << SavedSettings{QStringLiteral("None"), 12, 3, 0, 0, QStringLiteral("192.168.4.1"), 3};
        // -1 stands for no selection and has to survive saving just as the empty texts do.
        QTest::addRow("nothing selected")
            << SavedSettings{QString(), -1, -1, -1, -1, QString(), -1};
        // A leading @, commas, semicolons, quotes, backslashes and outer spaces have a meaning in
        // the file format or would be trimmed; each must come back unchanged.
        QTest::addRow("texts that need quoting") << SavedSettings{
            QStringLiteral("@ttyUSB0, x"), 0, 0, 1, 1, QStringLiteral(" 127.0.0.7; =\"x\"\\ "), 0};
        QTest::addRow("a path and a non-ASCII text") << SavedSettings{
            QStringLiteral("/tmp/ttyV0"), 14, 1, 1, 1, QString::fromUtf8("ger\xc3\xa4t.local"), 2};
    }
    void roundTrip() {
        QFETCH(SavedSettings, settings);
        // The store is a temporary and gone before the load opens a new one, so the values really
        // come from the file and not from memory.
        QCOMPARE(settingsError([&] { saveSettings(*openSettingsStore(path()), settings); }),
                 QString());
        SavedSettings loaded = kUntouched;
        QVERIFY(loadSettings(*openSettingsStore(path()), loaded, [](SettingsValue) {}));
        QCOMPARE(loaded, settings);
    }

    void saveWritesDecimalIndexesInGeneral() {
        // Neither folder exists; saving has to create both.
        const QString file = dir->filePath(QStringLiteral("new/folder/Keldora.conf"));
        saveSettings(*openSettingsStore(file), SavedSettings{QStringLiteral("COM5"), 6, -1, 1, 0,
                                                             QStringLiteral("127.0.0.7"), 3});
        const QList<QByteArray> lines = readAll(file).split('\n');
        // Whole lines are compared, so "Rate=6" cannot be satisfied by "Rate=60". Their order is
        // left open.
        for (const char* line : {"[General]", "Port=COM5", "Rate=6", "Bits=-1", "Stop=1", "Prty=0",
                                 "IP=127.0.0.7", "Append=3"})
            QVERIFY2(lines.contains(line), line);
    }

    void saveKeepsOtherValues() {
        storeWith("[General]\nPort=COM1\nRate=1\nTheme=dark\n[Other]\nx=1\n");
        // A default SavedSettings has rate -1, so the old Rate=1 must be overwritten while Theme,
        // which is none of the seven values, stays.
        saveSettings(*openSettingsStore(path()), SavedSettings{});
        const auto store = openSettingsStore(path());
        QCOMPARE(store->readText(QStringLiteral("Theme")), QStringLiteral("dark"));
        QCOMPARE(store->readInteger(QStringLiteral("Rate")), -1);
        // The other section must come through byte for byte, still at the end of the file.
        QVERIFY(readAll(path()).endsWith("[Other]\nx=1\n"));
    }

    void saveFails_data() {
        QTest::addColumn<QString>("blocker"); // made a folder or a file
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("file");
        QTest::addRow("settings path is a folder")
            << QStringLiteral("Keldora.conf") << true << QStringLiteral("Keldora.conf");
        // The parent folder cannot be created, because a plain file has its name.
        QTest::addRow("folder is a file")
            << QStringLiteral("config") << false << QStringLiteral("config/Keldora.conf");
    }
    void saveFails() {
        QFETCH(QString, blocker);
        QFETCH(bool, folder);
        QFETCH(QString, file);
        if (folder) {
            QVERIFY(QDir(dir->path()).mkdir(blocker));
        } else {
            QFile plain(path(blocker));
            QVERIFY(plain.open(QIODevice::WriteOnly));
        }
        // The error names Port because it is the first value to be saved; both obstacles show up
        // there.
        QCOMPARE(
            settingsError([&] { saveSettings(*openSettingsStore(path(file)), SavedSettings{}); }),
            QStringLiteral("Failed to set data for 'Port'"));
    }

    void loadReadsOnlyRegularFiles_data() {
        QTest::addColumn<Odd>("odd");
        QTest::addColumn<bool>("loaded");
        // Opening a FIFO for reading normally blocks until a writer comes, so a load that simply
        // opened the path would hang here.
        QTest::addRow("FIFO") << Odd::Fifo << false;
        QTest::addRow("folder") << Odd::Folder << false;
        QTest::addRow("link to /dev/null") << Odd::LinkToNull << false;
        QTest::addRow("link to a FIFO") << Odd::LinkToFifo << false;
        QTest::addRow("dangling link") << Odd::DanglingLink << false;
        // Together with the "exactly at the limit" row this fixes the limit as inclusive.
        QTest::addRow("one byte over the limit") << Odd::OneByteOverTheLimit << false;
        QTest::addRow("2 GiB sparse file") << Odd::HugeSparseFile << false;
        QTest::addRow("link to a regular file") << Odd::LinkToRegularFile << true;
        QTest::addRow("exactly at the limit") << Odd::AtTheLimit << true;
    }
    void loadReadsOnlyRegularFiles() {
        QFETCH(Odd, odd);
        QFETCH(bool, loaded);
        // The states below are taken after the odd file is in place, so they include it.
        QVERIFY(place(odd));
        const QString fileBefore = test::fileState(settingsFile());
        const QStringList outsideBefore = test::folderState(outside());
        const QString nullBefore = test::fileState(QStringLiteral("/dev/null"), false);

        SavedSettings settings = kUntouched;
        int applied = 0;
        // A refused file gives false without an exception, just like a missing one.
        QCOMPARE(loadSettings(*openSettingsStore(settingsFile()), settings,
                              [&](SettingsValue) { ++applied; }),
                 loaded);

        QCOMPARE(settings, loaded ? kFullSettings : kUntouched);
        // Either all seven values are applied or none: a refused file must not be read in part.
        QCOMPARE(applied, loaded ? 7 : 0);
        QCOMPARE(test::fileState(settingsFile()), fileBefore);
        QCOMPARE(test::folderState(outside()), outsideBefore);
        QCOMPARE(test::fileState(QStringLiteral("/dev/null"), false), nullBefore);
    }

    // Files over the size limit are not listed, because a save replaces them, as
    // saveWritesAnOverSizeFileAfresh shows.
    void saveWritesOnlyRegularFiles_data() {
        QTest::addColumn<Odd>("odd");
        QTest::addRow("FIFO") << Odd::Fifo;
        QTest::addRow("folder") << Odd::Folder;
        QTest::addRow("link to /dev/null") << Odd::LinkToNull;
        QTest::addRow("link to a FIFO") << Odd::LinkToFifo;
        // Writing through this link would create the missing target in the outside folder, which
        // the folder comparison would show.
        QTest::addRow("dangling link") << Odd::DanglingLink;
        QTest::addRow("link to another user's file") << Odd::LinkToOtherUsersFile;
        QTest::addRow("another user's link to an own file") << Odd::OtherUsersLinkToOwnFile;
        QTest::addRow("read-only file") << Odd::ReadOnlyFile;
    }
    void saveWritesOnlyRegularFiles() {
        QFETCH(Odd, odd);
        if (!place(odd)) {
            // Only the cases that depend on the user's rights may be skipped; if any other cannot
            // be set up, the test fails.
            QVERIFY(odd == Odd::LinkToOtherUsersFile || odd == Odd::OtherUsersLinkToOwnFile ||
                    odd == Odd::ReadOnlyFile);
            QSKIP(::geteuid() == 0 ? "root may write a read-only file"
                                   : "only root can give a file to another user here");
        }
        // The first entry is left out before and after the save alike; the outside folder is
        // compared in full.
        const QStringList settingsBefore = test::folderState(settingsFolder()).mid(1);
        const QStringList outsideBefore = test::folderState(outside());
        const QString nullBefore = test::fileState(QStringLiteral("/dev/null"), false);

        QCOMPARE(
            settingsError([&] { saveSettings(*openSettingsStore(settingsFile()), kFullSettings); }),
            QStringLiteral("Failed to set data for 'Port'"));

        // Nothing left behind either: no temporary file, no lock file.
        QCOMPARE(test::folderState(settingsFolder()).mid(1), settingsBefore);
        QCOMPARE(test::folderState(outside()), outsideBefore);
        QCOMPARE(test::fileState(QStringLiteral("/dev/null"), false), nullBefore);
    }

    // The counterpart to the refused links: the user's own link to an own regular file is
    // followed, and the target is updated without replacing the link.
    void saveFollowsOwnLinkToRegularFile() {
        const QString real = outside(QStringLiteral("real.conf"));
        QVERIFY(writeFile(real, "[General]\nTheme=dark\nPort=COM1\n"));
        // 0604 is a mode that the usual umasks do not produce for a new file, so finding it again
        // shows that the save kept the old permissions.
        QVERIFY(::chmod(QFile::encodeName(real).constData(), 0604) == 0);
        QVERIFY(makeLink(real, settingsFile()));
        const QString linkBefore = test::fileState(settingsFile());

        QCOMPARE(
            settingsError([&] { saveSettings(*openSettingsStore(settingsFile()), kFullSettings); }),
            QString());

        QCOMPARE(test::fileState(settingsFile()), linkBefore); // still the same link
        // Hidden files are listed too, so a temporary or lock file left beside the target would be
        // found.
        QCOMPARE(QDir(outside()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("real.conf")});
        QCOMPARE(permissions(real), mode_t(0604));
        // Opens the target by its own path, to show that the values went there and not into a file
        // beside the link.
        const auto store = openSettingsStore(real);
        SavedSettings loaded = kUntouched;
        QVERIFY(loadSettings(*store, loaded, [](SettingsValue) {}));
        QCOMPARE(loaded, kFullSettings);
        QCOMPARE(store->readText(QStringLiteral("Theme")), QStringLiteral("dark"));
    }

    void newFileTakesTheUmask() {
        // A new file asks for 0666 and the umask takes bits away: 0666 without 027 leaves 0640.
        const mode_t previous = ::umask(027);
        // The error is kept and compared only after the umask is restored. A failing QCOMPARE
        // returns at once and would leave the changed umask to the rest of the process.
        const QString error =
            settingsError([&] { saveSettings(*openSettingsStore(settingsFile()), kFullSettings); });
        ::umask(previous);
        QCOMPARE(error, QString());
        QCOMPARE(permissions(settingsFile()), mode_t(0640));
        QCOMPARE(QDir(settingsFolder())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("Keldora.conf")});
    }

    void saveWritesAnOverSizeFileAfresh() {
        // Loading refuses this file for its size; saving must not be blocked by it for good.
        QVERIFY(place(Odd::HugeSparseFile));
        QCOMPARE(
            settingsError([&] { saveSettings(*openSettingsStore(settingsFile()), kFullSettings); }),
            QString());
        // Seven short lines fit easily in 1024 bytes, so nothing of the 2 GiB was carried over.
        QVERIFY(QFileInfo(settingsFile()).size() < 1024);
        SavedSettings loaded = kUntouched;
        QVERIFY(loadSettings(*openSettingsStore(settingsFile()), loaded, [](SettingsValue) {}));
        QCOMPARE(loaded, kFullSettings);
    }

    void saveWaitsForTheLockAWhile_data() {
        QTest::addColumn<Lock>("lock");
        QTest::addColumn<bool>("saved");
        QTest::addRow("lock file is a folder") << Lock::Folder << false;
        QTest::addRow("lock file is a FIFO") << Lock::Fifo << false;
        QTest::addRow("lock file links to /dev/zero") << Lock::LinkToZero << false;
        QTest::addRow("lock file of 1 MiB") << Lock::OverSize << false;
        QTest::addRow("lock held by another program") << Lock::Held << false;
        // The only case in which saving may go on: the process that the lock file names no longer
        // runs.
        QTest::addRow("lock left by a program that ended") << Lock::LeftByEndedProgram << true;
    }
    void saveWaitsForTheLockAWhile() {
        QFETCH(Lock, lock);
        QFETCH(bool, saved);
        // Theme is not among the saved values, and there is no Port, so any write to the file
        // would change these bytes.
        const QByteArray before = "[General]\nTheme=dark\n";
        QVERIFY(writeFile(settingsFile(), before));
        const QString lockFile = settingsFile() + QStringLiteral(".lock");
        // Filled only in the Held case. It lives until the function returns, so the lock is held
        // during the save and released afterwards.
        std::optional<QLockFile> held;
        switch (lock) {
        case Lock::Folder:
            QVERIFY(QDir().mkdir(lockFile));
            break;
        case Lock::Fifo:
            QVERIFY(test::makeFifo(lockFile));
            break;
        case Lock::LinkToZero:
            // /dev/zero never ends, so reading the lock file without a limit on its size would not
            // come to an end.
            QVERIFY(makeLink(QStringLiteral("/dev/zero"), lockFile));
            break;
        case Lock::OverSize:
            QVERIFY(test::makeSparseFile(lockFile, "1\n", 1 << 20));
            break;
        case Lock::Held:
            held.emplace(lockFile);
            // The test's own lock object plays the other program. A timeout of 0 means that the
            // lock must be free right now.
            QVERIFY(held->tryLock(0));
            break;
        case Lock::LeftByEndedProgram: {
            QProcess ended;
            ended.start(QStringLiteral("true"), QStringList());
            QVERIFY(ended.waitForStarted());
            // Taken while the process still counts as running, because QProcess gives 0 once it
            // has ended.
            const qint64 pid = ended.processId();
            // Also collects the ended child, so that its process id no longer exists when the save
            // looks for it.
            QVERIFY(ended.waitForFinished());
            QVERIFY(writeFile(lockFile, QByteArray::number(pid) + "\nkeldora\n\n"));
            break;
        }
        }
        // Taken with the obstacle in place, to show later that a refused save neither removed nor
        // replaced it.
        const QString lockBefore = test::fileState(lockFile);
        const QString zeroBefore = test::fileState(QStringLiteral("/dev/zero"), false);

        const QString error =
            settingsError([&] { saveSettings(*openSettingsStore(settingsFile()), kFullSettings); });

        if (saved) {
            QCOMPARE(error, QString());
            // The stale lock was taken over, and the save's own lock is removed again.
            QVERIFY(!QFile::exists(lockFile));
            SavedSettings loaded = kUntouched;
            QVERIFY(loadSettings(*openSettingsStore(settingsFile()), loaded, [](SettingsValue) {}));
            QCOMPARE(loaded, kFullSettings);
        } else {
            // The error names the lock file, so that the user can see what is in the way.
            QCOMPARE(error, QStringLiteral("Settings not saved: cannot lock '%1'").arg(lockFile));
            QCOMPARE(readAll(settingsFile()), before);
            QCOMPARE(test::fileState(lockFile), lockBefore);
        }
        QCOMPARE(test::fileState(QStringLiteral("/dev/zero"), false), zeroBefore);
    }

    void userStore() {
        const QString expected =
            QDir(configHome.path()).filePath(QStringLiteral("Tovrik/Keldora.conf"));
        // The folder is made, but not the settings file, so the first load finds no store of its
        // own.
        QVERIFY(QDir(configHome.path()).mkpath(QStringLiteral("Tovrik")));
        // An organisation-wide file is not the program's own store.
        QFile orgWide(QDir(configHome.path()).filePath(QStringLiteral("Tovrik.conf")));
        QVERIFY(orgWide.open(QIODevice::WriteOnly));
        // QSettings normally falls back to this file for missing keys. COM9 would show up below if
        // the store did the same.
        orgWide.write("[General]\nPort=COM9\nRate=3\n");
        orgWide.close();

        SavedSettings settings = kUntouched;
        {
            // The file that QSettings itself takes for the user's store of this program.
            QCOMPARE(QSettings(QStringLiteral("Tovrik"), QStringLiteral("Keldora")).fileName(),
                     expected);
            const auto store = openSettingsStore();
            QCOMPARE(store->fileName(), expected);
            // The program's own file does not exist yet, so nothing may be loaded although the
            // organisation-wide file has a Port.
            QVERIFY(!loadSettings(*store, settings, [](SettingsValue) {}));
            QCOMPARE(store->readText(QStringLiteral("Port")), QString());
        }
        const SavedSettings saved{QStringLiteral("ttyS1"),     6, 3, 0, 0,
                                  QStringLiteral("127.0.0.7"), 3};
        saveSettings(*openSettingsStore(), saved);
        QVERIFY(QFile::exists(expected));
        // Opens a new store, so the values come from the file just written.
        QVERIFY(loadSettings(*openSettingsStore(), settings, [](SettingsValue) {}));
        QCOMPARE(settings, saved);
        // QSettings reads what was saved, as earlier versions of the program do.
        QCOMPARE(QSettings(QStringLiteral("Tovrik"), QStringLiteral("Keldora"))
                     .value(QStringLiteral("IP"))
                     .toString(),
                 QStringLiteral("127.0.0.7"));
    }

    void savedIndex() {
        // An index is valid from 0 to one less than the number of entries; everything else gives
        // -1, which means nothing selected.
        QCOMPARE(savedListIndex(0, 4), 0);
        QCOMPARE(savedListIndex(3, 4), 3);
        // With 4 entries the last index is 3, so 4 is the first one past the end.
        QCOMPARE(savedListIndex(4, 4), -1);
        QCOMPARE(savedListIndex(-1, 4), -1);
        QCOMPARE(savedListIndex(INT_MIN, 4), -1);
        // An empty list has no valid index, not even 0.
        QCOMPARE(savedListIndex(0, 0), -1);
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_SavedSettings)
#include "tst_savedsettings.moc"
