#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <pty.h>

#include "app/PortList.h"
#include "platform/UniqueFd.h"

using namespace keldora;

class tst_PortList : public QObject {
    Q_OBJECT

private slots:
    void sorting_data() {
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QStringList>("entries");
        QTest::addRow("COM10 before COM3, as text")
            << QStringList{QStringLiteral("COM3"), QStringLiteral("COM10")}
            << QStringList{QStringLiteral("None"), QStringLiteral("COM10"), QStringLiteral("COM3")};
        QTest::addRow("case is ignored")
            << QStringList{QStringLiteral("ttyb"), QStringLiteral("ttyA"), QStringLiteral("TTYc")}
            << QStringList{QStringLiteral("None"), QStringLiteral("ttyA"), QStringLiteral("ttyb"),
                           QStringLiteral("TTYc")};
        QStringList fallback{QStringLiteral("None")};
        for (int i = 0; i < 20; ++i)
            fallback << QStringLiteral("ttyS%1").arg(i);
        QTest::addRow("no ports: ttyS0 to ttyS19 in numeric order") << QStringList{} << fallback;
    }
    void sorting() {
        QFETCH(QStringList, system);
        QFETCH(QStringList, entries);
        QCOMPARE(portListEntries(system), entries);
    }

    void devicePath_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("path");
        QTest::addRow("device name") << QStringLiteral("ttyUSB0") << QStringLiteral("/dev/ttyUSB0");
        QTest::addRow("link in /dev") << QStringLiteral("ttyV0") << QStringLiteral("/dev/ttyV0");
        QTest::addRow("full path as it stands")
            << QStringLiteral("/tmp/ttyV0") << QStringLiteral("/tmp/ttyV0");
    }
    void devicePath() {
        QFETCH(QString, entry);
        QFETCH(QString, path);
        QCOMPARE(portDevicePath(entry), path);
    }

    // socat makes its virtual ports as links to pseudo-terminals; only those links count.
    void pseudoTerminalLinksAreListed() {
        int master = -1;
        int slave = -1;
        char name[128] = {};
        QVERIFY(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
        const UniqueFd masterFd(master);
        const UniqueFd slaveFd(slave);

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString dir = folder.path();
        QVERIFY(QFile::link(QString::fromLocal8Bit(name), dir + QStringLiteral("/ttyV0")));
        QFile plain(dir + QStringLiteral("/notes.txt"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        QVERIFY(QFile::link(plain.fileName(), dir + QStringLiteral("/ttyFake")));
        QVERIFY(QFile::link(QStringLiteral("/proc/self/fd/0"), dir + QStringLiteral("/stdin")));
        QVERIFY(QFile::link(dir + QStringLiteral("/gone"), dir + QStringLiteral("/ttyDangling")));

        const QStringList names = systemPortNames({dir});
        QVERIFY2(names.contains(dir + QStringLiteral("/ttyV0")), qPrintable(names.join(u',')));
        QVERIFY(!names.contains(dir + QStringLiteral("/ttyFake")));
        QVERIFY(!names.contains(dir + QStringLiteral("/stdin")));
        QVERIFY(!names.contains(dir + QStringLiteral("/ttyDangling")));
        QVERIFY(!names.contains(dir + QStringLiteral("/notes.txt")));
    }
};

QTEST_GUILESS_MAIN(tst_PortList)
#include "tst_portlist.moc"
