// How Keldora reads the values of a settings file: as QSettings reads them, except that no value
// is ever converted through QDataStream, which trusts the lengths in the file.
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QRect>
#include <QSettings>
#include <QSize>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "settings/IniValueGuard.h"
#include "settings/SavedSettings.h"

using namespace keldora;

namespace {

const QByteArray kFull =
    "[General]\nPort=COM7\nRate=6\nBits=2\nStop=1\nPrty=2\nIP=127.0.0.7\nAppend=1\n";
const SavedSettings kFullSettings{QStringLiteral("COM7"),      6, 2, 1, 2,
                                  QStringLiteral("127.0.0.7"), 1};
const SavedSettings kSaved{QStringLiteral("ttyS1"), 3, 0, 1, 2, QStringLiteral("127.0.0.9"), 0};

// Variants, as they stand in a file, of a text and a byte array that claim 2 GiB (QDataStream
// reads those in steps) and of a list that claims 2 G values, for which QDataStream reserves
// room before it reads any (QSettings' own conversion of it ends a test under AddressSanitizer).
const QByteArray kHugeString = "@Variant(\\0\\0\\0\\n\\x7f\\xff\\xff\\xff)";
const QByteArray kHugeBytes = "@Variant(\\0\\0\\0\\f\\x7f\\xff\\xff\\xff)";
const QByteArray kHugeList = "@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)";

bool isNumber(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// A value as it reads after a save: QSettings writes a number as its decimal text.
QVariant afterSave(const QVariant& value) {
    if (isNumber(value))
        return value.toString();
    if (value.typeId() != QMetaType::QVariantList)
        return value;
    QVariantList elements;
    bool allText = true;
    for (const QVariant& element : value.toList()) {
        elements.append(afterSave(element));
        allText = allText && elements.last().typeId() == QMetaType::QString;
    }
    if (!allText)
        return elements;
    QStringList texts;
    for (const QVariant& element : elements)
        texts.append(element.toString());
    return texts;
}

QString describe(const QVariant& value) {
    QString text;
    QDebug(&text) << value;
    return text;
}

} // namespace

class tst_SettingsFile : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    int files = 0; // QSettings caches files by name: each file gets a name of its own

    // A settings file of a name not used before in this process.
    QString fileWith(const QByteArray& contents) {
        const QString path = dir.filePath(QStringLiteral("Keldora-%1.conf").arg(++files));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
            qFatal("cannot write the settings file");
        return path;
    }

    // Files that QSettings itself reads safely: odd layouts, escapes, lists, every kind of "@"
    // value that it converts without trouble, and the seed files of the settings fuzzer.
    void addSafeRows() {
        QTest::addColumn<QByteArray>("contents");
        const auto row = [](const char* name, const QByteArray& contents) {
            QTest::addRow("%s", name) << contents;
        };
        row("plain values", kFull);
        row("list with a quoted comma", "k=\"a,b\", c\nn=1\n");
        row("quotes across lines", "k=\"a\nb=c\", d\nn=1\n");
        row("line continued", "k=a,\\\nb\nn=2\n");
        row("line continued with CR LF", "k=a\\\r\n,b\r\nn=2\r\n");
        row("line continued with LF CR", "k=a\\\n\r,b\n\rn=2\n");
        row("CR line ends", "[General]\rk=a, b\rn=1\r");
        row("comment after a value", "k=a;b,c\nn=x, y ; z\n");
        row("semicolon in quotes", "k=\"a;b\",c\n");
        row("comment lines", ";x=a,b\n  ; y=\"c\nk=1\n;\n");
        row("escaped quote", "k=a\\\"b,c\nm=\\\\,d\n");
        row("key with quotes and equals", "\"a=b\"=c,d\nx\"y=z\"w=v\n");
        row("key with an escaped equals", "a\\=b=c,d\n");
        row("blanks around commas", "k=\ta\t,\t b \t, \"c \" ,d\n");
        row("empty elements", "k=,,\nm= ,\nn=a,   \no=\np=  \n");
        row("byte order mark", "\xef\xbb\xbfk=a,b\n[General]\nm=1\n");
        row("sections", "[s1]\nk=a\n[s2]\nk=b,c\n[s1]\nm=x\n[%General]\nk=y\n");
        row("header with equals", "[a=b]\nk=v\n[c]=d\nm=w\n");
        row("header without its bracket", "[abc\nk=v\n");
        row("line without equals", "k=v\nnothing\nm=w\n");
        row("escapes", "k=\\x41\\101\\t\\q,\\x\nm=\\x4g\\0\\08\\x\n");
        row("quotes then text", "k=\"\" x,\"y\" z\nm=\"a\"\"b\"\n");
        row("at signs", "k=@@a,@b\nm=@@x\nn=@\no=@@\np=\"@@q\"\n");
        row("values of other types",
            "a=@ByteArray(xyz)\nb=@String(x\\0y)\nc=@Invalid()\nd=@Rect(1 2 3 4)\n"
            "e=@Size(1 2)\nf=@Point(3 4)\ng=@Rect(1 2)\nh=@Foo(x)\ni=@Rect(1)2 3 4)\n"
            "j=@ByteArray(\\x100)\nk=@Variant(x\nl=@ByteArray(a), @Size(5 6)\n");
        row("variants that decode", "a=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n"
                                    "b=@Variant(\\0\\0\\0\\x3\\xff\\xff\\xff\\xfe)\n"
                                    "c=@Variant(\\0\\0\\0\\x4\\x80\\0\\0\\0\\0\\0\\0\\x1)\n"
                                    "d=@Variant(\\0\\0\\0\\x5\\xff\\0\\0\\0\\0\\0\\0\\x1)\n"
                                    "e=@Variant(\\0\\0\\0\\n\\0\\0\\0\\x4\\0x\\x1\\x2)\n"
                                    "f=@Variant(\\0\\0\\0\\n\\xff\\xff\\xff\\xff)\n"
                                    "g=@Variant(\\0\\0\\0\\f\\0\\0\\0\\x2\\x1\\x2)\n"
                                    "h=@Variant(\\0\\0\\0\\f\\xff\\xff\\xff\\xff)\n"
                                    "i=@Variant(\\0\\0\\0\\0\\xff\\xff\\xff\\xff)\n"
                                    "j=a, @Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n");
        for (const char* line :
             {"Port=COM5", "Port=", "Port=\"a, b\"", "Port=@@COM5", "Port=@Invalid()",
              "Port=@ByteArray()", "Port=a, b", "Port=@ByteArray(COM5)",
              "Port=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)", "Port=@Rect(1 2 3 4)",
              "Rate=-2147483648", "Rate=2147483648", "Rate=6.0", "Rate=0x10",
              "Rate=@ByteArray(12345)"})
            row(line, QByteArray("[General]\n") + line + "\n");

        // What QSettings itself writes.
        {
            const QString path = fileWith({});
            {
                QSettings written(path, QSettings::IniFormat);
                written.setValue(QStringLiteral("text"), QStringLiteral(" a, \"b\"; c=\\ "));
                written.setValue(QStringLiteral("at"), QStringLiteral("@Variant(x)"));
                written.setValue(QStringLiteral("nul"), QStringLiteral("a") + QChar() + u'b');
                written.setValue(QStringLiteral("lines"), QStringLiteral("a\nb\r\tc\x01"));
                written.setValue(QStringLiteral("list"),
                                 QStringList{QStringLiteral("@x"), QString(), QStringLiteral("y")});
                written.setValue(QStringLiteral("empty list"), QStringList());
                written.setValue(QStringLiteral("bytes"), QByteArray("\0\x01\xff)", 4));
                written.setValue(QStringLiteral("number"), 42);
                written.setValue(QStringLiteral("big"), Q_INT64_C(-5000000000));
                written.setValue(QStringLiteral("rect"), QRect(1, -2, 3, 4));
                written.setValue(QStringLiteral("size"), QSize(5, 6));
                written.setValue(QStringLiteral("point"), QPoint(-7, 8));
                written.setValue(QStringLiteral("mixed"),
                                 QVariantList{QByteArray("z"), 3, QStringLiteral("@w")});
                written.setValue(QString::fromUtf8("s\xc3\xa4tze/k\xc3\xa9y"),
                                 QString::fromUtf8("\xe2\x82\xac"));
            }
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            row("written by QSettings", file.readAll());
        }

        const QDir corpus(QStringLiteral(KELDORA_SETTINGS_CORPUS));
        const QStringList seeds = corpus.entryList(QDir::Files);
        QVERIFY(!seeds.isEmpty());
        for (const QString& seed : seeds) {
            // Seeds that QSettings cannot read safely are rows of dangerousValues().
            if (seed.startsWith(QStringLiteral("dangerous-")))
                continue;
            // Seeds that Keldora reads otherwise on purpose (see dangerousValues' UTF-8 rows).
            if (seed.startsWith(QStringLiteral("unlike-qsettings-")))
                continue;
            QFile file(corpus.filePath(seed));
            QVERIFY(file.open(QIODevice::ReadOnly));
            row(qPrintable(QStringLiteral("seed ") + seed), file.readAll());
        }
    }

    void addDangerousRows() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("port"); // when it loads
        QTest::addColumn<QString>("error");
        const QString invalid = QStringLiteral("Invalid data type for 'Port'");
        const auto port = [&](const char* name, const QByteArray& line, const QString& error) {
            QByteArray contents = kFull;
            contents.replace("Port=COM7", line);
            QTest::addRow("%s", name) << contents << QStringLiteral("COM7") << error;
        };
        // The input that made the settings fuzzer run out of memory.
        QTest::addRow("fuzz finding")
            << QByteArray::fromBase64(
                   "AQBlbmVyYWxdClBvcnQ9QFZhcmlhbnQoXDBcMFwwXHRvcD1AVmFyaWFudChcMFwwXDBceDJcMFwwX"
                   "DBceDEpClBydHk9MgpJUD0xMjcuMC4wLjcKQXBwZW5kPTEK")
            << QString() << invalid;
        port("text of 2 GiB", "Port=" + kHugeString, invalid);
        port("bytes of 2 GiB", "Port=" + kHugeBytes, invalid);
        port("list of 2 G texts", "Port=@Variant(\\0\\0\\0\\v\\x7f\\xff\\xff\\xff)", invalid);
        port("list of 2 G values", "Port=" + kHugeList, invalid);
        port("type named in the data", "Port=@Variant(\\0\\0\\0\\x7f\\x7f\\xff\\xff\\xff)",
             invalid);
        port("date and time of 2 GiB", "Port=@DateTime(\\0\\0\\0\\n\\0\\x7f\\xff\\xff\\xff)",
             invalid);
        port("list element", "Port=a, " + kHugeList, invalid);
        port("quoted", "Port=\"" + kHugeList + "\"", invalid);
        port("at sign in hex", "Port=\\x40" + kHugeList.mid(1), invalid);
        port("at sign in octal", "Port=\\100" + kHugeList.mid(1), invalid);
        port("after empty quotes", "Port=\"\"" + kHugeList, invalid);
        port("after a dropped escape", "Port=\\q" + kHugeList, invalid);
        port("continued on the next line", "Port=\\\n" + kHugeList, invalid);
        port("continued after CR LF", "Port=\\\r\n" + kHugeList, invalid);
        port("text cut short", "Port=@Variant(\\0\\0\\0\\n\\0\\0\\0\\x4\\0x)", invalid);
        port("integer cut short", "Port=@Variant(\\0\\0\\0\\x2\\0\\0)", invalid);
        port("integer that runs on", "Port=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5\\x6)", invalid);
        port("text of an odd byte count", "Port=@Variant(\\0\\0\\0\\n\\0\\0\\0\\x1\\0)", invalid);
        // Values that are never asked for are read too when QSettings parses their section.
        port("key never asked for", "Port=COM7\nTheme=" + kHugeList, QString());
        port("other section", "Port=COM7\n[Other]\nx=" + kHugeList + "\n[General]", QString());
        // QSettings decodes a list's UTF-8 as one stream, so a sequence cut by a comma runs on
        // into the next element (as U+FFFD), ahead of the guard's "@@".
        port("broken UTF-8 before a list element", "Port=\xe2, " + kHugeList, invalid);
        port("broken UTF-8 in a key never asked for", "Port=COM7\nTheme=\xe2\x82,@x", QString());
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void sameValuesAsQSettings_data() { addSafeRows(); }
    void sameValuesAsQSettings() {
        QFETCH(QByteArray, contents);
        const QString path = fileWith(contents);
        const QSettings plain(path, QSettings::IniFormat);
        const bool plainReadable = plain.status() == QSettings::NoError;
        const auto store = openSettingsStore(path);

        QCOMPARE(store->isReadable(), plainReadable);
        QCOMPARE(store->values().allKeys(), plain.allKeys());
        for (const QString& key : plain.allKeys()) {
            const QVariant expected = plain.value(key);
            const QVariant value = store->value(key);
            QVERIFY2(value.typeId() == expected.typeId() && value == expected,
                     qPrintable(key + QStringLiteral(": ") + describe(value) +
                                QStringLiteral(" for ") + describe(expected)));
        }
    }

    void dangerousValues_data() { addDangerousRows(); }
    void dangerousValues() {
        QFETCH(QByteArray, contents);
        QFETCH(QString, port);
        QFETCH(QString, error);
        // Under AddressSanitizer, QSettings' own conversion of the fuzz finding and of the
        // lists ends the test.
        const auto store = openSettingsStore(fileWith(contents));
        SavedSettings settings;
        QString message;
        try {
            QVERIFY(loadSettings(*store, settings, [](SettingsValue) {}));
        } catch (const SettingsError& failure) {
            message = QString::fromStdString(failure.what());
        }
        QCOMPARE(message, error);
        if (error.isEmpty()) {
            SavedSettings expected = kFullSettings;
            expected.port = port;
            QCOMPARE(settings, expected);
        }
        for (const QString& key : store->values().allKeys())
            store->value(key);
    }

    // A save keeps every other value that it can write, over any file.
    void saveKeepsWhatItCanWrite_data() {
        addSafeRows();
        QTest::newRow("dangerous values") << QByteArray(
            "[General]\nTheme=dark\nPort=" + kHugeString + "\nx=a, " + kHugeList +
            "\nd=@DateTime(\\0\\0\\0\\x10\\0)\n[Other]\ny=" + kHugeString + "\nz=1, 2\n");
    }
    void saveKeepsWhatItCanWrite() {
        QFETCH(QByteArray, contents);
        const QString path = fileWith(contents);
        QMap<QString, QVariant> before;
        {
            const auto store = openSettingsStore(path);
            for (const QString& key : store->values().allKeys())
                before.insert(key, store->value(key));
        }
        QCOMPARE(settingsErrorOfSave(path), QString());

        const auto store = openSettingsStore(path);
        SavedSettings loaded;
        QVERIFY(loadSettings(*store, loaded, [](SettingsValue) {}));
        QCOMPARE(loaded, kSaved);
        for (const SettingsValue value :
             {SettingsValue::Port, SettingsValue::Rate, SettingsValue::Bits, SettingsValue::Stop,
              SettingsValue::Prty, SettingsValue::IP, SettingsValue::Append})
            before.remove(settingName(value));
        QStringList kept = store->values().allKeys();
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (!isWritableSettingValue(it.value()) || it.key().contains(QStringLiteral("//")) ||
                it.key().startsWith(u'/') || it.key().endsWith(u'/')) {
                QVERIFY2(!kept.contains(it.key()), qPrintable(it.key()));
                continue;
            }
            const QVariant expected = afterSave(it.value());
            const QVariant value = store->value(it.key());
            QVERIFY2(value.typeId() == expected.typeId() && value == expected,
                     qPrintable(it.key() + QStringLiteral(": ") + describe(value) +
                                QStringLiteral(" for ") + describe(expected)));
        }
        // What Keldora writes is a plain QSettings file, which QSettings reads the same.
        const QSettings plain(path, QSettings::IniFormat);
        QCOMPARE(plain.allKeys(), store->values().allKeys());
        for (const QString& key : plain.allKeys())
            QCOMPARE(store->value(key), plain.value(key));
    }

    void variantData_data() {
        QTest::addColumn<QByteArray>("data"); // between "@Variant(" and ")"
        QTest::addColumn<QVariant>("expected");
        const QVariant other = QVariant::fromValue(OtherTypeValue());
        const auto row = [](const char* name, const QByteArray& data, const QVariant& expected) {
            QTest::addRow("%s", name) << data << expected;
        };
        row("32-bit integer", QByteArray("\0\0\0\x02\xff\xff\xff\xfe", 8), QVariant(qint32(-2)));
        row("unsigned 32-bit integer", QByteArray("\0\0\0\x03\xff\xff\xff\xfe", 8),
            QVariant(quint32(0xfffffffe)));
        row("64-bit integer", QByteArray("\0\0\0\x04\x80\0\0\0\0\0\0\0", 12),
            QVariant(qint64(Q_INT64_C(-9223372036854775807) - 1)));
        row("unsigned 64-bit integer", QByteArray("\0\0\0\x05\x80\0\0\0\0\0\0\x01", 12),
            QVariant(quint64(Q_UINT64_C(0x8000000000000001))));
        row("text", QByteArray("\0\0\0\x0a\0\0\0\x04\0a\x20\xac", 12),
            QVariant(QString::fromUtf8("a\xe2\x82\xac")));
        row("null text", QByteArray("\0\0\0\x0a\xff\xff\xff\xff", 8), QVariant(QString()));
        row("bytes", QByteArray("\0\0\0\x0c\0\0\0\x02)\0", 10), QVariant(QByteArray(")\0", 2)));
        row("no value", QByteArray("\0\0\0\0\xff\xff\xff\xff", 8), QVariant());
        row("nothing", QByteArray(), other);
        row("type cut short", QByteArray("\0\0\x02", 3), other);
        row("no value without its text", QByteArray("\0\0\0\0", 4), other);
        row("64-bit integer cut short", QByteArray("\0\0\0\x04\0\0\0\0\0\0\0", 11), other);
        row("text that runs on", QByteArray("\0\0\0\x0a\0\0\0\0\0", 9), other);
        row("text longer than the data", QByteArray("\0\0\0\x0a\0\0\0\x04\0a", 10), other);
        row("bytes longer than the data", QByteArray("\0\0\0\x0c\xff\xff\xff\xfe", 8), other);
        row("boolean", QByteArray("\0\0\0\x01\x01", 5), other);
        row("type beyond 32 bits", QByteArray("\xff\xff\xff\xff", 4), other);
    }
    void variantData() {
        QFETCH(QByteArray, data);
        QFETCH(QVariant, expected);
        const QVariant value = textSettingValue(
            QString(QStringLiteral("@Variant(") + QString::fromLatin1(data) + u')'));
        QVERIFY2(value.metaType() == expected.metaType() && value == expected,
                 qPrintable(describe(value) + QStringLiteral(" for ") + describe(expected)));
    }

private:
    QString settingsErrorOfSave(const QString& path) {
        try {
            saveSettings(*openSettingsStore(path), kSaved);
        } catch (const SettingsError& error) {
            return QString::fromStdString(error.what());
        }
        return {};
    }
};

QTEST_GUILESS_MAIN(tst_SettingsFile)
#include "tst_settingsfile.moc"
