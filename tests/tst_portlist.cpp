#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

#include <fcntl.h>
#include <pty.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "app/PortList.h"
#include "platform/UniqueFd.h"

using namespace keldora;

namespace {

// An account that no one uses, for links and terminals of "another user".
constexpr uid_t kOtherUser = 64123;
constexpr int kWaitMs = 10000;

// A pseudo-terminal of this process, as socat makes them.
struct Terminal {
    UniqueFd master;
    UniqueFd slave;
    QString path;

    bool open() {
        int m = -1;
        int s = -1;
        char name[128] = {};
        if (::openpty(&m, &s, name, nullptr, nullptr) != 0)
            return false;
        master.reset(m);
        slave.reset(s);
        path = QString::fromLocal8Bit(name);
        // Held by this process only, as socat holds its own: a simulator started here does not
        // inherit them.
        return ::fcntl(m, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(s, F_SETFD, FD_CLOEXEC) == 0;
    }
};

} // namespace

class tst_PortList : public QObject {
    Q_OBJECT

private slots:
    void sorting_data() {
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QStringList>("entries");
        // Keldora's own virtual port comes first after "None", then its network port.
        const QStringList head{QStringLiteral("None"), QStringLiteral("Keldora virtual port"),
                               QStringLiteral("Keldora network port")};
        QTest::addRow("COM10 before COM3, as text")
            << QStringList{QStringLiteral("COM3"), QStringLiteral("COM10")}
            << head + QStringList{QStringLiteral("COM10"), QStringLiteral("COM3")};
        QTest::addRow("case is ignored")
            << QStringList{QStringLiteral("ttyb"), QStringLiteral("ttyA"), QStringLiteral("TTYc")}
            << head + QStringList{QStringLiteral("ttyA"), QStringLiteral("ttyb"),
                                  QStringLiteral("TTYc")};
        QStringList fallback = head;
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

    // Whose links are offered: this user's links to this user's pseudo-terminals, and never the
    // simulated device's own line end, whatever its link is called.
    void whoseLinks_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("listed");
        QTest::addRow("this user's link to this user's terminal") << QStringLiteral("mine") << true;
        QTest::addRow("a link that another user made") << QStringLiteral("other link") << false;
        QTest::addRow("this user's link to another user's terminal")
            << QStringLiteral("other terminal") << false;
        QTest::addRow("the link of a running keldora-devsim")
            << QStringLiteral("simulator") << false;
        QTest::addRow("this user's link beside a running keldora-devsim")
            << QStringLiteral("beside simulator") << true;
    }
    void whoseLinks() {
        QFETCH(QString, setup);
        QFETCH(bool, listed);
        const bool asRoot = ::geteuid() == 0;
        if ((setup == QStringLiteral("other link") || setup == QStringLiteral("other terminal")) &&
            !asRoot)
            QSKIP("only root can give a link or a terminal to another user; run the suite as "
                  "root to check this row");

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString link = folder.filePath(QStringLiteral("ttyV0"));
        Terminal terminal;
        QVERIFY(terminal.open());
        QVERIFY(QFile::link(terminal.path, link));
        if (setup == QStringLiteral("other link"))
            QCOMPARE(::lchown(QFile::encodeName(link).constData(), kOtherUser, kOtherUser), 0);
        if (setup == QStringLiteral("other terminal"))
            QCOMPARE(::fchown(terminal.slave.get(), kOtherUser, -1), 0);

        QProcess simulator;
        QString candidate = link;
        if (setup.contains(QStringLiteral("simulator"))) {
            const QString simulatorLink = folder.filePath(QStringLiteral("ttySIM"));
            simulator.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
            simulator.setStandardOutputFile(QProcess::nullDevice());
            simulator.setStandardErrorFile(QProcess::nullDevice());
            simulator.start(QStringLiteral(KELDORA_DEVSIM_PATH),
                            {QStringLiteral("--address"), QStringLiteral("127.0.0.2"),
                             QStringLiteral("--port"), QStringLiteral("0"),
                             QStringLiteral("--link"), simulatorLink});
            QVERIFY(simulator.waitForStarted(kWaitMs));
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(simulatorLink).isSymLink(), kWaitMs);
            if (setup == QStringLiteral("simulator"))
                candidate = simulatorLink;
        }

        const QStringList names = systemPortNames({folder.path()});
        QVERIFY2(names.contains(candidate) == listed, qPrintable(names.join(u',')));
        if (simulator.state() != QProcess::NotRunning) {
            simulator.terminate();
            QVERIFY(simulator.waitForFinished(kWaitMs));
        }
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
