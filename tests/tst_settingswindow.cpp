/*
 * Drives the real settings window and compares its controls, its recorded message boxes and the
 * settings file on disk. Creating a window loads the file and destroying it saves, so the tests
 * reset the window pointer before they read what was saved. The prompts object is shared with the
 * window and outlives it, which lets a report raised during destruction still be checked. Controls
 * are compared as display texts in one fixed order, while the file holds the list choices as
 * zero-based indexes.
 */
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/ErrorText.h"
#include "app/MainU.h"
#include "tests/support/FileStates.h"
#include "tests/support/LoopbackGuard.h"
#include "tests/support/RecordingPrompts.h"
#include "tests/support/WindowFixture.h"

using namespace keldora;

namespace {

// Same order as shown(): port, rate, data bits, stop bits, parity, address, append. Tests index
// into it by position, so both must change together.
const QStringList kFirstStart{QStringLiteral("None"),   QStringLiteral("115200"),
                              QStringLiteral("8"),      QStringLiteral("1"),
                              QStringLiteral("None"),   QStringLiteral("192.168.4.1"),
                              QStringLiteral("CR + LF")};

// Takes each value as text, so that a row can also write what the program would not save, such as
// "eight" for Bits or an index past the list.
QByteArray settingsFile(const char* port, const char* rate, const char* bits, const char* stop,
                        const char* prty, const char* ip, const char* append) {
    // Starting from a QByteArray makes each + an append; two plain char pointers could not be
    // added.
    return QByteArray("[General]\nPort=") + port + "\nRate=" + rate + "\nBits=" + bits +
           "\nStop=" + stop + "\nPrty=" + prty + "\nIP=" + ip + "\nAppend=" + append + "\n";
}

// A file that cannot be opened reads as empty, just like one with no content. Where the difference
// matters, check QFile::exists as firstStart does.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The key=value lines of the file's [General] section, as written on disk.
QMap<QString, QString> generalSection(const QString& path) {
    QMap<QString, QString> values;
    // Lines before the first section header are ignored, because this starts out false.
    bool inGeneral = false;
    for (const QByteArray& raw : readAll(path).split('\n')) {
        // Trimming also drops a carriage return, so the line ending in use does not affect the
        // comparison.
        const QString line = QString::fromUtf8(raw).trimmed();
        // Any bracketed line ends the current section. For other lines the key is cut at the first
        // equals sign and the rest is kept whole: "A=b=c" gives key A with value "b=c".
        if (line.startsWith(QLatin1Char('[')))
            inGeneral = line == QLatin1String("[General]");
        else if (inGeneral && line.contains(QLatin1Char('=')))
            values.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
    }
    // A key written twice appears once, with its later value, since insert replaces.
    return values;
}

// The expected result of generalSection. The maps are compared whole, so an extra or absent key in
// the file fails the test as much as a wrong value.
QMap<QString, QString> savedLines(const char* port, const char* rate, const char* bits,
                                  const char* stop, const char* prty, const char* ip,
                                  const char* append) {
    return {{QStringLiteral("Port"), QString::fromLatin1(port)},
            {QStringLiteral("Rate"), QString::fromLatin1(rate)},
            {QStringLiteral("Bits"), QString::fromLatin1(bits)},
            {QStringLiteral("Stop"), QString::fromLatin1(stop)},
            {QStringLiteral("Prty"), QString::fromLatin1(prty)},
            {QStringLiteral("IP"), QString::fromLatin1(ip)},
            {QStringLiteral("Append"), QString::fromLatin1(append)}};
}

} // namespace

// Qt Test runs each private slot as a test, and feeds load and oddSettingsFiles one row at a time
// from the slot of the same name ending in _data.
class tst_SettingsWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir; // a fresh folder per test
    // Handed to each window by makeWindow. Two windows opened in one test therefore record into
    // the same object, and one check at the end covers both.
    std::shared_ptr<test::RecordingPrompts> prompts;

    QString settingsPath() const { return dir->filePath(QStringLiteral("Keldora.conf")); }

    // Opens a window on a fixed list of two ports, so results do not depend on the machine's real
    // ones. An empty argument selects the file in the test's own folder. The saved values are
    // expected in the controls on return.
    std::unique_ptr<TMainFrm> makeWindow(const QString& settingsFile = {}) {
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [] {
            return QStringList{QStringLiteral("ttyUSB0"), QStringLiteral("ttyS0")};
        };
        // Must be set before the window is constructed, because the tests expect loading to be
        // over when makeWindow returns.
        seams.settingsFile = settingsFile.isEmpty() ? settingsPath() : settingsFile;
        auto frm = std::make_unique<TMainFrm>(seams);
        test::keepDeviceOnLoopback(*frm);
        return frm;
    }

    // Call it before makeWindow. The file is closed when the helper returns, so the contents are
    // on disk by then. A failed check returns from this helper, not from the calling test.
    void writeSettings(const QByteArray& contents) {
        QFile file(settingsPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(contents), contents.size());
    }

    // The name has to match an existing child of that type, since callers use the returned pointer
    // without a null check.
    static QComboBox* combo(const TMainFrm& frm, const char* name) {
        return frm.findChild<QComboBox*>(QString::fromLatin1(name));
    }

    // Port, rate, data bits, stop bits, parity, device address, append: empty for no selection.
    static QStringList shown(const TMainFrm& frm) {
        QStringList texts;
        for (const char* name : {"ComCmb", "RateCmb", "BitsCmb", "StopCmb", "PrtyCmb"})
            texts << (combo(frm, name)->currentIndex() < 0 ? QString()
                                                           : combo(frm, name)->currentText());
        texts << frm.findChild<QLineEdit*>(QStringLiteral("IpEdt"))->text();
        // Read after the address to keep the order of kFirstStart, where append comes last.
        auto* append = combo(frm, "ApendCmb");
        texts << (append->currentIndex() < 0 ? QString() : append->currentText());
        return texts;
    }

    // How many of the three link labels AboutLbl, com0comLbl and HardwareLbl are underlined.
    static int underlinedLinks(const TMainFrm& frm) {
        // Three means the creation steps ran through to the links; zero means they stopped
        // earlier. load relies on both results.
        int underlined = 0;
        for (const char* name : {"AboutLbl", "com0comLbl", "HardwareLbl"})
            underlined +=
                frm.findChild<QLabel*>(QString::fromLatin1(name))->font().underline() ? 1 : 0;
        return underlined;
    }

    // Expects exactly one box since init, so a second report for the same failure also fails the
    // test.
    void verifyOneReport(const QString& text) {
        QCOMPARE(prompts->boxes.size(), 1);
        const test::RecordingPrompts::Box& box = prompts->boxes.first();
        // The general error report's caption: the application's title, this executable's name.
        QCOMPARE(box.caption, applicationTitle(QCoreApplication::applicationFilePath()));
        QVERIFY(box.caption.startsWith(QLatin1String("tst_settingswindow"), Qt::CaseInsensitive));
        // No full stop is added: the closing quote sorts before it.
        QCOMPARE(box.text, text);
        // The report must be a plain notice, not a question, and must come while the window is not
        // visible: during creation or destruction.
        QVERIFY(!box.question);
        QVERIFY(!box.windowVisible);
    }

private slots:
    // Runs before each test and each data row. Assigning a new folder deletes the previous one
    // with its settings file, and new prompts start with no boxes.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        prompts = std::make_shared<test::RecordingPrompts>();
    }

    void firstStart() {
        // No settings file exists yet, so the values compared next are the program's own defaults.
        auto frm = makeWindow();
        QCOMPARE(shown(*frm), kFirstStart);
        QCOMPARE(underlinedLinks(*frm), 3);
        QVERIFY(!QFile::exists(settingsPath())); // nothing is written while the program runs
        // Destroying the window is what saves. The file checked below must therefore be absent
        // before this line and present after it.
        frm.reset();
        QCOMPARE(prompts->texts(), QStringList());
        // Lists are saved by index: 12 stands for rate 115200 and 3 for both 8 data bits and CR +
        // LF. Port and address are saved as text.
        QCOMPARE(generalSection(settingsPath()),
                 savedLines("None", "12", "3", "0", "0", "192.168.4.1", "3"));
    }

    // Changes all seven values away from their defaults, so a value that was not saved or not
    // loaded would show up as its default.
    void roundTrip() {
        auto frm = makeWindow();
        // Choosing by text leaves the index to the window's own list; the saved numbers checked
        // below then prove the order of the entries.
        combo(*frm, "ComCmb")
            ->setCurrentIndex(combo(*frm, "ComCmb")->findText(QStringLiteral("ttyUSB0")));
        combo(*frm, "RateCmb")
            ->setCurrentIndex(combo(*frm, "RateCmb")->findText(QStringLiteral("9600")));
        combo(*frm, "BitsCmb")
            ->setCurrentIndex(combo(*frm, "BitsCmb")->findText(QStringLiteral("7")));
        combo(*frm, "StopCmb")
            ->setCurrentIndex(combo(*frm, "StopCmb")->findText(QStringLiteral("2")));
        combo(*frm, "PrtyCmb")
            ->setCurrentIndex(combo(*frm, "PrtyCmb")->findText(QStringLiteral("Even")));
        frm->findChild<QLineEdit*>(QStringLiteral("IpEdt"))->setText(QStringLiteral("127.0.0.7"));
        combo(*frm, "ApendCmb")
            ->setCurrentIndex(combo(*frm, "ApendCmb")->findText(QStringLiteral("CR")));
        frm.reset();
        // For example, 9600 is saved as 6, 7 data bits as 2 and Even as 2.
        QCOMPARE(generalSection(settingsPath()),
                 savedLines("ttyUSB0", "6", "2", "1", "2", "127.0.0.7", "1"));

        // The second window reads the file that the first one wrote.
        frm = makeWindow();
        QCOMPARE(shown(*frm),
                 (QStringList{QStringLiteral("ttyUSB0"), QStringLiteral("9600"),
                              QStringLiteral("7"), QStringLiteral("2"), QStringLiteral("Even"),
                              QStringLiteral("127.0.0.7"), QStringLiteral("CR")}));
        frm.reset();
        QCOMPARE(prompts->texts(), QStringList());
    }

    void load_data() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("report"); // the general error report's text, empty for none

        // Gives the first-start texts with one position replaced: 0 is the port, 1 the rate, 5 the
        // address. It works on a copy, so rows do not affect each other.
        const auto with = [](int position, const char* text) {
            QStringList texts = kFirstStart;
            texts[position] = QString::fromUtf8(text);
            return texts;
        };
        QTest::addRow("Rate 6 selects 9600")
            << settingsFile("None", "6", "3", "0", "0", "192.168.4.1", "3") << with(1, "9600")
            << QString();
        // ttyACM7 is not among the two ports makeWindow offers. The fallback is silent, with no
        // report.
        QTest::addRow("saved port no longer there falls back to None")
            << settingsFile("ttyACM7", "12", "3", "0", "0", "192.168.4.1", "3") << kFirstStart
            << QString();
        // The text shown is the list's spelling, not the one in the file.
        QTest::addRow("port matched ignoring case")
            << settingsFile("TTYUSB0", "12", "3", "0", "0", "192.168.4.1", "3")
            << with(0, "ttyUSB0") << QString();
        QTest::addRow("empty Port falls back to None")
            << settingsFile("", "12", "3", "0", "0", "192.168.4.1", "3") << kFirstStart
            << QString();
        // An index past the end leaves that list without a selection. It is neither clamped nor
        // replaced by the default, and it is not reported.
        QTest::addRow("indexes beyond the last entry")
            << settingsFile("ttyS0", "15", "4", "2", "3", "127.0.0.7", "4")
            << QStringList{QStringLiteral("ttyS0"),     QString(), QString(), QString(), QString(),
                           QStringLiteral("127.0.0.7"), QString()}
            << QString();
        // Negative indexes, down to the lowest 32-bit value, also mean no selection and not an
        // error.
        QTest::addRow("negative indexes")
            << settingsFile("ttyS0", "-1", "-1", "-2", "-7", "127.0.0.7", "-2147483648")
            << QStringList{QStringLiteral("ttyS0"),     QString(), QString(), QString(), QString(),
                           QStringLiteral("127.0.0.7"), QString()}
            << QString();
        // The default address applies when there is no file; a file that merely lacks the key
        // empties the field.
        QTest::addRow("missing IP gives an empty field")
            << QByteArray("[General]\nPort=None\nRate=12\nBits=3\nStop=0\nPrty=0\nAppend=3\n")
            << with(5, "") << QString();
        // The header lacks its closing bracket. The port and rate below it are ignored and the
        // defaults stay, without a report.
        QTest::addRow("malformed file loads nothing")
            << QByteArray("[General\nPort=ttyS0\nRate=6\n") << kFirstStart << QString();
        QTest::addRow("key present but empty")
            << QByteArray("") << with(0, "") << QStringLiteral("Failed to get data for 'Rate'");
        QStringList upToRate = with(0, "ttyUSB0");
        upToRate[1] = QStringLiteral("9600");
        QTest::addRow("text in an integer value")
            << settingsFile("ttyUSB0", "6", "eight", "1", "2", "127.0.0.7", "1") << upToRate
            << QStringLiteral("Invalid data type for 'Bits'");
        // The comma makes the value a list. Loading stops at Port, so rate 6 is not applied, and
        // the port stays unselected because the fallback to None does not run either.
        QTest::addRow("list in Port")
            << settingsFile("ttyS0, ttyUSB0", "6", "3", "0", "0", "127.0.0.7", "3") << with(0, "")
            << QStringLiteral("Invalid data type for 'Port'");
    }
    void load() {
        QFETCH(QByteArray, contents);
        QFETCH(QStringList, expected);
        QFETCH(QString, report);
        // Has to come before makeWindow, which loads the file.
        writeSettings(contents);
        auto frm = makeWindow();
        QCOMPARE(shown(*frm), expected);
        if (report.isEmpty()) {
            QCOMPARE(prompts->texts(), QStringList());
            QCOMPARE(underlinedLinks(*frm), 3);
        } else {
            verifyOneReport(report);
            // The report ends the creation steps: no "None" fallback, the links keep their plain
            // font.
            QCOMPARE(underlinedLinks(*frm), 0);
            QVERIFY(!frm->isWorking());
        }
        // Checked while the window still exists, because destroying it saves and could replace the
        // contents.
        QCOMPARE(readAll(settingsPath()), contents); // loading writes nothing
    }

    void portWithoutSelectionSavedEmpty() {
        auto frm = makeWindow();
        combo(*frm, "ComCmb")->setCurrentIndex(-1);
        frm.reset();
        // The default "missing" tells an absent key from one saved with an empty value; the key
        // must be there.
        QCOMPARE(
            generalSection(settingsPath()).value(QStringLiteral("Port"), QStringLiteral("missing")),
            QString());
        // Reading the empty port back gives None again, so the missing selection does not survive
        // a restart.
        frm = makeWindow();
        QCOMPARE(shown(*frm), kFirstStart);
        frm.reset();
        QCOMPARE(prompts->texts(), QStringList());
    }

    // Whatever stands where the settings file or its lock should be, the window opens with its
    // first-start values without a word and ends with at most one report, and nothing outside
    // the settings folder changes.
    void oddSettingsFiles_data() {
        QTest::addColumn<QString>("odd");
        QTest::addColumn<QString>("report"); // at the end; %1 is the lock file's path
        // Port is the value named because saving stops at the first one that cannot be stored,
        // which gives one report instead of seven.
        const QString notSaved = QStringLiteral("Failed to set data for 'Port'");
        QTest::addRow("settings file is a FIFO") << QStringLiteral("fifo") << notSaved;
        QTest::addRow("settings file is a folder") << QStringLiteral("folder") << notSaved;
        QTest::addRow("settings file links to /dev/null") << QStringLiteral("null") << notSaved;
        QTest::addRow("settings file is a 2 GiB sparse file, written afresh")
            << QStringLiteral("huge") << QString();
        QTest::addRow("lock file is a folder")
            << QStringLiteral("lock folder")
            << QStringLiteral("Settings not saved: cannot lock '%1'");
    }
    void oddSettingsFiles() {
        QFETCH(QString, odd);
        QFETCH(QString, report);
        // Settings and outside get separate folders, so that the snapshots can tell a change
        // beside the settings file from one elsewhere.
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("settings")));
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("outside")));
        const QString settingsFolder = dir->filePath(QStringLiteral("settings"));
        const QString outside = dir->filePath(QStringLiteral("outside"));
        const QString file = settingsFolder + QStringLiteral("/Keldora.conf");
        const QString lockFile = file + QStringLiteral(".lock");
        // Differs from the first-start values in all seven places, so loading it by mistake would
        // be visible in the window.
        const QByteArray valid = settingsFile("ttyS0", "6", "2", "1", "2", "127.0.0.7", "1");
        if (odd == QLatin1String("fifo"))
            QVERIFY(test::makeFifo(file));
        else if (odd == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(file));
        else if (odd == QLatin1String("null"))
            QVERIFY(QFile::link(QStringLiteral("/dev/null"), file));
        else if (odd == QLatin1String("huge"))
            QVERIFY(test::makeSparseFile(file, valid, qint64(2) << 30));
        else if (odd == QLatin1String("lock folder"))
            QVERIFY(QDir().mkdir(lockFile));
        // Taken after the odd entry is created and before the window opens. The first entry of the
        // list is left out here and in the later comparison.
        const QStringList settingsBefore = test::folderState(settingsFolder).mid(1);
        const QStringList outsideBefore = test::folderState(outside);
        // One row links the settings file to this device, so a save that followed the link would
        // reach it.
        const QString nullBefore = test::fileState(QStringLiteral("/dev/null"), false);

        test::WindowFixture fixture(
            {QStringLiteral("ttyS0")},
            {std::chrono::milliseconds(400), std::chrono::milliseconds(400)},
            [&](MainSeams& seams) { seams.settingsFile = file; });
        // The fixture has its own prompts. Without this assignment verifyOneReport would look at
        // the unused ones from init.
        prompts = fixture.prompts;
        const QStringList values = shown(*fixture.frm);
        // Position 5, the address, is skipped: the fixture works with its own device, whose host
        // is the address expected in the saved file below.
        QCOMPARE(values.mid(0, 5), kFirstStart.mid(0, 5));
        QCOMPARE(values.at(6), kFirstStart.at(6));
        QCOMPARE(underlinedLinks(*fixture.frm), 3);
        QCOMPARE(prompts->texts(), QStringList());
        // Destroys the window alone and so triggers the save. The fixture stays alive, as its
        // device host is still needed.
        fixture.frm.reset();

        if (report.isEmpty()) {
            QCOMPARE(prompts->texts(), QStringList());
            QCOMPARE(generalSection(file),
                     savedLines("None", "12", "3", "0", "0", fixture.device.host().c_str(), "3"));
        } else {
            // The lock path is filled in only where the text has a marker, because QString::arg
            // warns when there is none.
            verifyOneReport(report.contains(QLatin1String("%1")) ? report.arg(lockFile) : report);
            QCOMPARE(test::folderState(settingsFolder).mid(1), settingsBefore);
        }
        QCOMPARE(test::folderState(outside), outsideBefore);
        QCOMPARE(test::fileState(QStringLiteral("/dev/null"), false), nullBefore);
    }

    void unwritableStore() {
        // A folder that is a plain file: even root cannot create the settings file below it.
        QFile blocker(dir->filePath(QStringLiteral("config")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Loading from this impossible path is silent and gives the defaults; the failure is
        // reported when the window is destroyed and tries to save.
        auto frm = makeWindow(dir->filePath(QStringLiteral("config/Keldora.conf")));
        QCOMPARE(shown(*frm), kFirstStart);
        QCOMPARE(prompts->texts(), QStringList());
        frm.reset();
        verifyOneReport(QStringLiteral("Failed to set data for 'Port'"));
    }
};

// Supplies the application object that widgets need. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(tst_SettingsWindow)
#include "tst_settingswindow.moc"
