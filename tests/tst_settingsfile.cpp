// How Keldora reads and writes its settings file: the files that earlier versions saved
// through QSettings, what a user may write by hand, and what a damaged or hostile file holds.
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "settings/FileSettingsStore.h"
#include "settings/SavedSettings.h"
#include "settings/SettingsFile.h"

using namespace keldora;

// Lets the type be a column of a QtTest table. The macro must stand at global scope, hence the
// qualified name.
Q_DECLARE_METATYPE(keldora::SavedSettings)

namespace {

// The header with its line end is 10 bytes long, which the rows using sliced(10) rely on to cut it
// off.
const QByteArray kFull =
    "[General]\nPort=COM7\nRate=6\nBits=2\nStop=1\nPrty=2\nIP=127.0.0.7\nAppend=1\n";
const SavedSettings kFullSettings{QStringLiteral("COM7"),      6, 2, 1, 2,
                                  QStringLiteral("127.0.0.7"), 1};
// Values that no load produces, so that a row shows which fields a load has reached.
const SavedSettings kUntouched{QStringLiteral("untouched"), 100, 101, 102, 103,
                               QStringLiteral("untouched"), 104};
// Differs from kFullSettings in the port, rate, bits, address and append values.
const SavedSettings kSaved{QStringLiteral("ttyS1"), 3, 0, 1, 2, QStringLiteral("127.0.0.9"), 0};
const QByteArray kSavedLines =
    "Port=ttyS1\nRate=3\nBits=0\nStop=1\nPrty=2\nIP=127.0.0.9\nAppend=0\n";

// Variants, as they stand in a file, that claim 2 GiB of text and 2 G list elements: QSettings
// would have handed them to QDataStream, which trusts those lengths.
const QByteArray kHugeString = "@Variant(\\0\\0\\0\\n\\x7f\\xff\\xff\\xff)";
// The doubled backslashes put the escapes themselves into the file, so the parser under test has
// to decode them, not the compiler.
const QByteArray kHugeList = "@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)";

// Ends the whole run when a file is missing, since the rows built from it would mean nothing. The
// macro has to be a string literal for QStringLiteral to accept it.
QByteArray corpusFile(const char* name) {
    QFile file(QDir(QStringLiteral(KELDORA_SETTINGS_CORPUS)).filePath(QString::fromLatin1(name)));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", name);
    return file.readAll();
}

// kFull with the line of `name` replaced by `line` (removed when it is empty).
QByteArray withLine(const char* name, const QByteArray& line) {
    QByteArray contents = kFull;
    const QByteArray old = QByteArray(name) + '=';
    const qsizetype start = contents.indexOf("\n" + old) + 1;
    const qsizetype end = contents.indexOf('\n', start) + 1;
    return contents.replace(start, end - start, line.isEmpty() ? QByteArray() : line + '\n');
}

// Makes a null text and an empty one look different in a failure message.
QString describe(const QString& text) {
    return text.isNull() ? QStringLiteral("(null)") : QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

class tst_SettingsFile : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Numbers the files so that no row reads or overwrites the file of another.
    int files = 0;

    QString fileWith(const QByteArray& contents) {
        const QString path = dir.filePath(QStringLiteral("Keldora-%1.conf").arg(++files));
        // Opened without text mode, so CR, NUL and invalid UTF-8 reach the disk just as the row
        // gives them. The file is closed when the function returns, before a caller opens the
        // path.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
            qFatal("cannot write the settings file");
        return path;
    }

private slots:
    // A failure here keeps the other tests from running, as they would have nowhere to write.
    void initTestCase() { QVERIFY(dir.isValid()); }

    // Each file and the values it loads; a value after a read error keeps its untouched mark.
    void load_data() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<SavedSettings>("expected");
        QTest::addColumn<QString>("error");
        // For files that can be parsed. `error` is the message of the exception expected from the
        // load, or empty when it should succeed.
        const auto row = [](const char* name, const QByteArray& contents,
                            const SavedSettings& expected, const char* error = "") {
            QTest::addRow("%s", name) << contents << true << expected << QString::fromLatin1(error);
        };
        // A file that cannot be parsed is no exception: the load returns false and leaves all the
        // fields alone.
        const auto unreadable = [](const char* name, const QByteArray& contents) {
            QTest::addRow("%s", name) << contents << false << kUntouched << QString();
        };
        // A null value removes the line, while an empty one writes `Port=`. The two rows differ in
        // just this, and so do the texts they load.
        const auto port = [&](const char* name, const QByteArray& value, const QString& expected) {
            SavedSettings settings = kFullSettings;
            settings.port = expected;
            row(name, withLine("Port", value.isNull() ? QByteArray() : "Port=" + value), settings);
        };
        // Port is read first, so a bad one leaves every field at its untouched mark.
        const auto badPort = [&](const char* name, const QByteArray& value) {
            row(name, withLine("Port", "Port=" + value), kUntouched,
                "Invalid data type for 'Port'");
        };
        const auto rate = [&](const char* name, const QByteArray& line, int expected) {
            SavedSettings settings = kFullSettings;
            settings.rate = expected;
            row(name, withLine("Rate", line), settings);
        };
        // Rate is read second: Port has already been stored when the error comes, and the fields
        // after Rate keep their marks.
        const auto badRate = [&](const char* name, const QByteArray& line, const char* error) {
            SavedSettings settings = kUntouched;
            settings.port = QStringLiteral("COM7");
            row(name, withLine("Rate", line), settings, error);
        };
        // The first message is for a value that is there but is no integer, the second for one
        // that is missing or whose binary data is too long to be fetched.
        const char* invalidRate = "Invalid data type for 'Rate'";
        const char* missingRate = "Failed to get data for 'Rate'";

        // Saved by the previous version, through QSettings, before Keldora had a file of its own.
        row("earlier version: plain values", corpusFile("earlier-version-plain"),
            {QStringLiteral("/tmp/ttyV0"), 12, 3, 0, 0, QStringLiteral("192.168.4.1"), 3});
        row("earlier version: quoted and escaped texts",
            corpusFile("earlier-version-quoted-and-escaped"),
            {QStringLiteral("@ttyUSB0, x"), -1, 0, 1, 2,
             QString::fromUtf8(" 127.0.0.7; =\"x\"\\\t\n\x01\xc3\xa9\xe2\x82\xac "), 0});
        // The NUL is added as a QChar because `\0` directly before `1b` in one literal would be
        // read as the octal escape `\01`.
        row("earlier version: a NUL in the address", corpusFile("earlier-version-nul-in-ip"),
            {QStringLiteral("ttyS0"), 6, 3, 0, 1,
             QStringLiteral("a") + QChar() + QStringLiteral("1b"), 1});
        row("earlier version: other keys kept", corpusFile("earlier-version-other-keys"),
            {QStringLiteral("ttyACM0"), 14, 3, 1, 0, QStringLiteral("127.0.0.2"), 2});

        // The layout of the file.
        row("plain values", kFull, kFullSettings);
        // Values ahead of any header count as [General].
        row("no section header", kFull.sliced(10), kFullSettings);
        row("CR LF line ends", QByteArray(kFull).replace("\n", "\r\n"), kFullSettings);
        row("CR line ends", QByteArray(kFull).replace('\n', '\r'), kFullSettings);
        row("byte order mark", "\xef\xbb\xbf" + kFull, kFullSettings);
        // Four lines take the place of one. If the commented `Bits=5` were read, or a line without
        // '=' broke the parse, the result would differ from kFullSettings.
        row("comments, blank lines and lines without '='",
            "; saved by hand\n\n" + withLine("Bits", "  ; Bits=5\nBits=2\nnothing here\n#x"),
            kFullSettings);
        row("blanks around names and values",
            withLine("Port", " \tPort \t= \tCOM7 \t").replace("Rate=6", "Rate = 6 "),
            kFullSettings);
        row("comment after a value", withLine("Port", "Port=COM7 ; the adapter"), kFullSettings);
        row("the last of a repeated value", withLine("Port", "Port=COM1\nPort=COM7"),
            kFullSettings);
        // [%General] is how QSettings spells a group that is itself called General, so it is a
        // different section. The `Rate=9` at the end would win over 6 if sections were ignored.
        row("values in other sections are not read",
            "[Other]\nPort=COM1\n[%General]\nPort=COM2\n" + kFull + "[Other]\nRate=9\n",
            kFullSettings);
        row("[General] twice", withLine("Append", "[Other]\nAppend=3\n[General]\nAppend=1"),
            kFullSettings);
        row("text after a section's bracket", "[General] x=y\n" + kFull.sliced(10), kFullSettings);
        // What is left when no value is found: a missing Port is not an error and reads as a null
        // text, then the missing Rate ends the load before any other field is set.
        SavedSettings portOnly = kUntouched;
        portOnly.port = QString();
        row("values only in another section", "[Other]\nPort=COM7\nRate=6\n", portOnly,
            missingRate);
        row("empty file", QByteArray(""), portOnly, missingRate);
        // `port` is an unknown name, so Port counts as missing and the rest of the load goes on.
        row("names are told apart by case", withLine("Port", "port=COM7"), [] {
            SavedSettings settings = kFullSettings;
            settings.port = QString();
            return settings;
        }());
        unreadable("section without its bracket", "[General\nPort=COM7\nRate=6\n");
        // The values stand complete before the bad header, yet none is used: one malformed section
        // makes the whole file unreadable.
        unreadable("section without its bracket after the values", kFull + "[Other\n");

        // Texts.
        port("empty", "", QStringLiteral(""));
        port("missing", {}, QString());
        port("quoted, with a comma and a semicolon", "\" a, b; c \"", QStringLiteral(" a, b; c "));
        port("quotes in the middle", "CO\"M\"7", QStringLiteral("COM7"));
        port("a quote left open", "\"COM7", QStringLiteral("COM7"));
        port("named escapes", "\\a\\b\\f\\n\\r\\t\\v\\\"\\?\\'\\\\",
             QStringLiteral("\a\b\f\n\r\t\v\"?'\\"));
        // An escape ends at the first character that is no hex digit: `\x4fx` is 0x4f, the letter
        // O, followed by a plain x.
        port("hex escapes take every hex digit", "\\x41\\x4fx\\x263a",
             QStringLiteral("AOx") + QChar(0x263a));
        // Only the low 16 bits remain of a longer number: 0x1234567 becomes 0x4567.
        port("hex escapes keep 16 bits", "\\x1234567", QString(QChar(0x4567)));
        port("octal escapes", "\\101\\0", QStringLiteral("A") + QChar());
        // The character after the backslash goes too, and `\x` without digits leaves nothing.
        port("unknown escapes are dropped", "CO\\qM7\\x", QStringLiteral("COM7"));
        port("escaped blanks are kept", "\\t COM7 \\ ", QStringLiteral("\t COM7 "));
        port("a backslash at the end", "COM7\\", QStringLiteral("COM7"));
        // The value ends with its line. `M7` is then a line without '=' and is passed over.
        port("not continued on the next line", "CO\\\nM7", QStringLiteral("CO"));
        port("UTF-8", "g\xc3\xa4t\xe2\x82\xac", QString::fromUtf8("g\xc3\xa4t\xe2\x82\xac"));
        // A lone 0xe9 is no complete UTF-8 sequence and becomes the replacement character instead
        // of making the file unreadable.
        port("not UTF-8", "COM\xe9", QStringLiteral("COM") + QChar(0xfffd));
        // The length is given because a QByteArray made from the bare literal would end at the
        // NUL.
        port("NUL byte", QByteArray("CO\0M7", 5),
             QStringLiteral("CO") + QChar() + QStringLiteral("M7"));
        port("escaped at sign", "@@COM5", QStringLiteral("@COM5"));
        port("escaped at sign, quoted", "\"@@a;b\"", QStringLiteral("@a;b"));
        port("text in QSettings' form for a NUL", "@String(COM3)", QStringLiteral("COM3"));
        // An at sign starts a typed value only in the form of a name with parentheses; otherwise
        // it is ordinary text.
        port("at sign alone", "@", QStringLiteral("@"));
        port("at sign before a word", "@home", QStringLiteral("@home"));
        port("typed value without data", "@Invalid()", QString());
        // Binary data is accepted for a text only when it is empty, and then reads as no text;
        // `@ByteArray(COM5)` below is refused.
        port("empty byte array", "@ByteArray()", QString());
        // A comma outside quotes makes a list. The quoted value above, with a comma inside, is a
        // single text.
        badPort("list", "COM7, COM8");
        badPort("list of empty elements", ",");
        badPort("byte array", "@ByteArray(COM5)");
        badPort("integer variant", "@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)");
        badPort("rectangle", "@Rect(1 2 3 4)");
        badPort("variant that claims 2 GiB of text", kHugeString);
        badPort("variant that claims 2 G list elements", kHugeList);
        badPort("variant in a list element", "a, " + kHugeList);
        // `\x40` is the at sign, so spelling it as an escape must not let a typed value pass as
        // text. The V behind it is no hex digit and ends the escape.
        badPort("variant with an escaped at sign", "\\x40" + kHugeList.mid(1));
        badPort("date and time", "@DateTime(\\0\\0\\0\\n\\0\\x7f\\xff\\xff\\xff)");
        // A value that is never asked for must not stop the load, whatever its type.
        row("variant in a value never read", withLine("Append", "Append=1\nTheme=" + kHugeList),
            kFullSettings);
        row("variant in another section", kFull + "[Other]\nx=" + kHugeString + "\n",
            kFullSettings);
        // Base64 keeps the input byte for byte. The load stops at Port, before anything is stored.
        row("the input that made QSettings run out of memory",
            QByteArray::fromBase64(
                "AQBlbmVyYWxdClBvcnQ9QFZhcmlhbnQoXDBcMFwwXHRvcD1AVmFyaWFudChcMFwwXDBceDJcMFwwX"
                "DBceDEpClBydHk9MgpJUD0xMjcuMC4wLjcKQXBwZW5kPTEK"),
            kUntouched, "Invalid data type for 'Port'");
        {
            SavedSettings noIp = kFullSettings;
            // Same rule as for Port: a missing line gives a null text, an empty value an empty
            // one. The load checks at the end tell them apart.
            noIp.ip = QString();
            row("missing IP reads as no text", withLine("IP", {}), noIp);
            noIp.ip = QStringLiteral("");
            row("empty IP reads as an empty text", withLine("IP", "IP="), noIp);
        }

        // Integers: decimal text.
        rate("decimal", "Rate=14", 14);
        rate("minus one", "Rate=-1", -1);
        rate("largest", "Rate=2147483647", 2147483647);
        // Written as a subtraction because C++ has no negative literals, and 2147483648 does not
        // fit in a 32-bit int.
        rate("smallest", "Rate=-2147483648", -2147483647 - 1);
        // The quotes protect the blanks from being trimmed with the line, so the conversion to an
        // integer has to accept them, and the plus sign as well.
        rate("sign and blanks", "Rate=\" +6 \"", 6);
        rate("leading zeros", "Rate=006", 6);
        badRate("missing", {}, missingRate);
        badRate("empty", "Rate=", invalidRate);
        badRate("text", "Rate=x", invalidRate);
        // One above the largest value; it has to be refused, not wrapped to a negative number.
        badRate("beyond 32 bits", "Rate=2147483648", invalidRate);
        badRate("fraction", "Rate=6.0", invalidRate);
        badRate("hex", "Rate=0x10", invalidRate);
        badRate("list", "Rate=1, 2", invalidRate);
        // For a text this form simply means no value; an integer has no such state, so here it is
        // an error.
        badRate("no data", "Rate=@Invalid()", invalidRate);
        badRate("4 bytes of binary", "Rate=@ByteArray(1234)", invalidRate);
        // One byte decides which message comes: up to 4 bytes of data are fetched and then found
        // to be no integer, 5 bytes are not fetched at all.
        badRate("5 bytes of binary", "Rate=@ByteArray(12345)", missingRate);
        // Never decoded: its data is longer than 4 bytes.
        badRate("integer variant", "Rate=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)", missingRate);
    }
    void load() {
        QFETCH(QByteArray, contents);
        QFETCH(bool, readable);
        QFETCH(SavedSettings, expected);
        QFETCH(QString, error);
        const FileSettingsStore store(fileWith(contents));
        QCOMPARE(store.isReadable(), readable);
        // Starting from the marks shows how far a load came, including one that ends in an
        // exception.
        SavedSettings settings = kUntouched;
        QString message;
        try {
            // Not reached to the end when the load throws; the exception's text is then compared
            // with the row's, which is empty for rows that should succeed.
            QCOMPARE(loadSettings(store, settings, [](SettingsValue) {}), readable);
        } catch (const SettingsError& failure) {
            message = QString::fromStdString(failure.what());
        }
        QCOMPARE(message, error);
        // QString compares a null and an empty text as equal, so this check alone would miss a
        // difference between them.
        QCOMPARE(settings, expected);
        // No text and an empty one differ: headless mode takes its default device only for
        // no text.
        QVERIFY2(settings.port.isNull() == expected.port.isNull(),
                 qPrintable(describe(settings.port)));
        QVERIFY2(settings.ip.isNull() == expected.ip.isNull(), qPrintable(describe(settings.ip)));
    }

    // How a text is written: as QSettings wrote it, so that earlier versions read it back, and
    // as Keldora reads it.
    void text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("line");
        // `line` is given without its name; the row puts `Port=` in front, as textLine() does.
        const auto row = [](const char* name, const QString& text, const QByteArray& line) {
            QTest::addRow("%s", name) << text << "Port=" + line;
        };
        row("plain", QStringLiteral("/dev/ttyUSB0"), "/dev/ttyUSB0");
        row("empty", QString(), "");
        row("leading at sign", QStringLiteral("@COM5"), "@@COM5");
        // One at sign is added whatever follows, and reading takes one away again: `@@x(y)`
        // becomes `@@@x(y)`.
        row("two leading at signs", QStringLiteral("@@x(y)"), "@@@x(y)");
        row("what reads as another type", QStringLiteral("@String(x)"), "@@String(x)");
        row("comma", QStringLiteral("a, b"), "\"a, b\"");
        row("semicolon", QStringLiteral("a;b"), "\"a;b\"");
        row("equals sign", QStringLiteral("a=b"), "\"a=b\"");
        row("leading and trailing blanks", QStringLiteral(" a "), "\" a \"");
        // These two are escaped and need no quotes around the text; the comma, semicolon, equals
        // sign and outer blanks above do.
        row("quote and backslash", QStringLiteral("a\"b\\c"), "a\\\"b\\\\c");
        row("control characters", QStringLiteral("\a\b\f\n\r\t\v"), "\\a\\b\\f\\n\\r\\t\\v");
        // A hex escape takes in every digit after it, so `\x1` followed by a plain 5 would read as
        // 0x15. The 5 is therefore escaped too, then the f for the same reason; the exclamation
        // mark is no hex digit and stays as it is.
        row("hex escape before a hex digit", QStringLiteral("\x01") + QStringLiteral("5f!"),
            "\\x1\\x35\\x66!");
        row("NUL", QChar() + QStringLiteral("a"), "\\x0\\x61");
        row("delete", QStringLiteral("\x7f"), "\\x7f");
        row("UTF-8", QString::fromUtf8("g\xc3\xa4t\xe2\x82\xac\xf0\x9f\x98\x80"),
            "g\xc3\xa4t\xe2\x82\xac\xf0\x9f\x98\x80");
        row("byte order mark", QString(QChar(0xfeff)) + QStringLiteral("x"), "\\xfeffx");
        // A surrogate without its partner cannot be written in UTF-8, so it is escaped by number,
        // and the a after it must follow as an escape.
        row("lone surrogates", QString(QChar(0xd800)) + u'a' + QChar(0xdc00),
            "\\xd800\\x61\\xdc00");
    }
    void text() {
        QFETCH(QString, text);
        QFETCH(QByteArray, line);
        QCOMPARE(SettingsFile::textLine(QStringLiteral("Port"), text), line);
        // Parses the bare line, which works without a header because such values belong to
        // [General].
        const std::optional<SettingsFile> file = SettingsFile::parse(line);
        QVERIFY(file);
        const SettingsFile::Value value = file->value(QStringLiteral("Port"));
        // Catches a text that would come back as another type, such as `@String(x)` written
        // without its second at sign.
        QCOMPARE(value.type, SettingType::Text);
        QCOMPARE(value.text, text);
        const QString path = fileWith("[General]\n" + line + "\n");
        // QSettings itself reads the line here, standing in for the earlier versions.
        QCOMPARE(QSettings(path, QSettings::IniFormat).value(QStringLiteral("Port")).toString(),
                 text);
    }

    // A save replaces the seven values and keeps every other line as it stands.
    void save_data() {
        QTest::addColumn<QByteArray>("before"); // null: no file
        QTest::addColumn<QByteArray>("after");
        // The seven lines in the fixed order of a save, directly below the header. The kept lines
        // follow in their old order.
        const QByteArray general = "[General]\n" + kSavedLines;
        QTest::addRow("no file") << QByteArray() << general;
        QTest::addRow("earlier version's file with other keys")
            << corpusFile("earlier-version-other-keys")
            << general + "Theme=dark\n\n[Other]\nx=1, 2\n";
        QTest::addRow("comments and unknown lines")
            << QByteArray("; mine\n[General]\nTheme=dark ; x\nPort=COM1\nnonsense\n")
            << "; mine\n" + general + "Theme=dark ; x\nnonsense\n";
        // The old Port above the first header is replaced and a [General] header is written over
        // what remains. The Port in [Other] is a different value and stays.
        QTest::addRow("values before the first section")
            << QByteArray("Port=COM1\nTheme=dark\n[Other]\nPort=x\n")
            << general + "Theme=dark\n[Other]\nPort=x\n";
        // The old values are removed from both [General] sections, otherwise the later Rate and IP
        // would win over the saved ones at the next load. The second header stays with its own
        // line.
        QTest::addRow("[General] twice")
            << QByteArray("[General]\nPort=a\n[Other]\nk=v\n[General]\nRate=9\nIP=x\nk=w\n")
            << general + "[Other]\nk=v\n[General]\nk=w\n";
        // An old value is replaced whatever its type, and lines of unknown names are kept without
        // being interpreted.
        QTest::addRow("values of other types")
            << QByteArray("[General]\nPort=@ByteArray(x)\nd=@DateTime(\\0)\nl=a, b\n")
            << general + "d=@DateTime(\\0)\nl=a, b\n";
        QTest::addRow("CR LF line ends")
            << QByteArray("[General]\r\nPort=a\r\nTheme=dark\r\n") << general + "Theme=dark\n";
        // The mark is not written back, and line ends become a plain LF, as the row above shows.
        QTest::addRow("byte order mark")
            << QByteArray("\xef\xbb\xbf[General]\nPort=a\n") << general;
        // Nothing is kept from a file that cannot be parsed, not even its readable lines.
        QTest::addRow("malformed: written afresh")
            << QByteArray("[General\nTheme=dark\n") << general;
    }
    void save() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        // A null `before` stands for a path with no file yet; just one row uses it, so the name is
        // still free.
        const QString path =
            before.isNull() ? dir.filePath(QStringLiteral("new.conf")) : fileWith(before);
        {
            // The inner scope ends the store before the file is read, so the comparison sees what
            // is on disk once the store is gone.
            FileSettingsStore store(path);
            saveSettings(store, kSaved);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), after);
        SavedSettings loaded;
        // A fresh store reads the file back, which shows that the kept lines do not disturb the
        // saved values.
        QVERIFY(loadSettings(FileSettingsStore(path), loaded, [](SettingsValue) {}));
        QCOMPARE(loaded, kSaved);
    }
};

// Runs with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(tst_SettingsFile)
#include "tst_settingsfile.moc"
