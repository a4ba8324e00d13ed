// The opener of web addresses with a program of the test's own in the place of xdg-open, found
// on PATH as the real one is: what it is given, what its exit status makes of the address,
// and the five links of the window through it.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include <csignal>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/MainU.h"
#include "app/PageViewer.h"
#include "app/UrlOpener.h"
#include "platform/UniqueFd.h"
#include "tests/support/LoopbackGuard.h"
#include "tests/support/RecordingPrompts.h"

using namespace keldora;

namespace {

constexpr int kWait = 10000; // ms for a program that ends at once
const QByteArray kLogVariable = "KELDORA_TEST_OPENER_LOG";

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class tst_UrlOpener : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    QByteArray originalPath;
    QString log;
    int leakCheckFd = -1; // a descriptor of ours that the opener must not inherit

    // Puts an xdg-open on PATH that logs its argument, whether its input is /dev/null and
    // whether it got our descriptor, then runs `body`.
    void installOpener(const QByteArray& body) {
        const QString bin = folder.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QFile script(bin + QStringLiteral("/xdg-open"));
        QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write("#!/bin/sh\n"
                     "{ printf 'address %s\\n' \"$1\"\n"
                     "  [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo 'input /dev/null'\n"
                     "  [ -e /proc/$$/fd/" +
                     QByteArray::number(leakCheckFd) +
                     " ] && echo 'inherited a descriptor'\n"
                     "  echo \"pid $$\"\n"
                     "} >> \"$" +
                     kLogVariable + "\"\n" + body + "\n");
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner));
        qputenv("PATH", QFile::encodeName(bin) + ':' + originalPath);
    }

    QStringList logLines() const {
        return QString::fromUtf8(readAll(log)).split(u'\n', Qt::SkipEmptyParts);
    }

    // Runs one address through an opener and returns what it told.
    static std::optional<bool> openAndWait(UrlOpener& opener, const QUrl& url,
                                           int timeout = kWait) {
        std::optional<bool> told;
        opener.open(url, 0, [&](bool opened) { told = opened; });
        if (!QTest::qWaitFor([&] { return told.has_value(); }, timeout))
            return std::nullopt;
        return told;
    }

private slots:
    void initTestCase() {
        QVERIFY(folder.isValid());
        originalPath = qgetenv("PATH");
        log = folder.filePath(QStringLiteral("opener.log"));
        qputenv(kLogVariable.constData(), QFile::encodeName(log));
        // Without FD_CLOEXEC, as a descriptor that some library opens carelessly.
        leakCheckFd = ::open("/dev/null", O_RDONLY);
        QVERIFY(leakCheckFd > 2);
    }
    void cleanupTestCase() {
        qputenv("PATH", originalPath);
        ::close(leakCheckFd);
    }
    void init() { QFile::remove(log); }

    // The exit status is the answer: 0 opened, anything else (xdg-open's 3: "no method
    // available") not; an opener that cannot be started has not opened anything either.
    void exitStatus_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("opened");
        QTest::addRow("exit 0") << QByteArray("exit 0") << true;
        QTest::addRow("exit 3, no method available") << QByteArray("exit 3") << false;
        QTest::addRow("exit 1") << QByteArray("exit 1") << false;
        QTest::addRow("ended by a signal") << QByteArray("kill -KILL $$") << false;
    }
    void exitStatus() {
        QFETCH(QByteArray, body);
        QFETCH(bool, opened);
        installOpener(body);
        UrlOpener opener;
        const QUrl url(QStringLiteral("http://127.0.0.7/set"));
        QCOMPARE(openAndWait(opener, url), std::optional<bool>(opened));
        QCOMPARE(opener.waiting(), std::size_t{0});
        const QStringList lines = logLines();
        QVERIFY2(lines.contains(QStringLiteral("address http://127.0.0.7/set")),
                 qPrintable(lines.join(u'|')));
        QVERIFY(lines.contains(QStringLiteral("input /dev/null")));
        QVERIFY(!lines.contains(QStringLiteral("inherited a descriptor")));
    }

    void noOpenerOnPath() {
        const QString empty = folder.filePath(QStringLiteral("empty"));
        QVERIFY(QDir().mkpath(empty));
        qputenv("PATH", QFile::encodeName(empty));
        UrlOpener opener;
        std::optional<bool> told;
        opener.open(QUrl(QStringLiteral("http://127.0.0.7/")), 0,
                    [&](bool opened) { told = opened; });
        QVERIFY(!told.has_value()); // never inside open()
        QCOMPARE(opener.waiting(), std::size_t{1});
        QTRY_VERIFY_WITH_TIMEOUT(told.has_value(), kWait);
        QCOMPARE(*told, false);
        QCOMPARE(opener.waiting(), std::size_t{0});
    }

    // An opener that keeps running (a browser started in the foreground) has found something to
    // open the address with; it outlives the opener object, as a browser outlives Keldora.
    void openerThatKeepsRunning() {
        installOpener("exec sleep 60");
        std::optional<pid_t> child;
        {
            UrlOpener opener;
            QElapsedTimer clock;
            clock.start();
            QCOMPARE(openAndWait(opener, QUrl(QStringLiteral("http://127.0.0.7/")),
                                 int(UrlOpener::kResultWait.count()) + kWait),
                     std::optional<bool>(true));
            // Not before the wait is up (a coarse timer may end it up to 5 % early).
            QVERIFY(clock.elapsed() >= UrlOpener::kResultWait.count() * 9 / 10);
            for (const QString& line : logLines())
                if (line.startsWith(QStringLiteral("pid ")))
                    child = line.mid(4).toInt();
            QVERIFY(child);
        }
        QCOMPARE(::kill(*child, 0), 0);
        QCOMPARE(::kill(*child, SIGTERM), 0);
        int status = 0;
        QCOMPARE(::waitpid(*child, &status, 0), *child);
    }

    // At most kMaxWatched run at once; one more counts as not opened, so its address is offered
    // to copy, and starts nothing.
    void boundedOpeners() {
        installOpener("exec sleep 60");
        auto opener = std::make_unique<UrlOpener>();
        std::size_t told = 0;
        for (std::size_t i = 0; i < UrlOpener::kMaxWatched; ++i)
            opener->open(QUrl(QStringLiteral("http://127.0.0.7/")), 0, [&](bool) { ++told; });
        QTRY_COMPARE_WITH_TIMEOUT(logLines().size(), qsizetype(UrlOpener::kMaxWatched) * 3, kWait);
        std::optional<bool> extra;
        opener->open(QUrl(QStringLiteral("http://127.0.0.8/")), 0,
                     [&](bool opened) { extra = opened; });
        QTRY_VERIFY_WITH_TIMEOUT(extra.has_value(), kWait);
        QCOMPARE(*extra, false);
        QCOMPARE(told, std::size_t{0});
        QVERIFY(!logLines().contains(QStringLiteral("address http://127.0.0.8/")));
        opener.reset();
        for (const QString& line : logLines()) {
            if (!line.startsWith(QStringLiteral("pid ")))
                continue;
            const pid_t pid = line.mid(4).toInt();
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    // The five links through the window, with an opener that succeeds and one that fails: web
    // addresses reach it and the address box shows only when it failed; the shipped pages never
    // reach it and open in the viewer.
    // A device address with a space is no valid URL: xdg-open gets it percent-encoded, whole.
    void addressWithASpace() {
        installOpener("exit 0");
        auto prompts = std::make_shared<test::RecordingPrompts>();
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [] { return QStringList{}; };
        seams.settingsFile = folder.filePath(QStringLiteral("Keldora.conf"));
        TMainFrm frm(seams);
        frm.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frm));
        frm.findChild<QLineEdit*>(QStringLiteral("IpEdt"))->setText(QStringLiteral("my host"));
        auto* opener = frm.findChild<UrlOpener*>();
        QTest::mouseClick(frm.findChild<QLabel*>(QStringLiteral("SettingsImg")), Qt::LeftButton);
        QTRY_COMPARE(opener->waiting(), std::size_t{0});
        QVERIFY2(logLines().contains(QStringLiteral("address http://my%20host/set")),
                 qPrintable(logLines().join(u'|')));
        QVERIFY(prompts->boxes.isEmpty());
        QCOMPARE(UrlOpener::encodedAddress(QStringLiteral("http://h/a%20b?x=1#y")),
                 QByteArray("http://h/a%20b?x=1#y"));
    }

    void windowLinks_data() {
        QTest::addColumn<QByteArray>("link");
        QTest::addColumn<QString>("address"); // empty: a shipped page
        QTest::addColumn<bool>("openerWorks");
        const struct {
            const char* name;
            const char* address;
        } links[] = {{"SettingsImg", "http://127.0.0.7/set"},
                     {"WebImg", "http://127.0.0.7/"},
                     {"com0comLbl", "https://com0com.sourceforge.net/"},
                     {"HardwareLbl", ""},
                     {"AboutLbl", ""}};
        for (const bool works : {true, false})
            for (const auto& link : links)
                QTest::addRow("%s, xdg-open %s", link.name, works ? "succeeds" : "fails")
                    << QByteArray(link.name) << QString::fromLatin1(link.address) << works;
    }
    void windowLinks() {
        QFETCH(QByteArray, link);
        QFETCH(QString, address);
        QFETCH(bool, openerWorks);
        installOpener(openerWorks ? "exit 0" : "exit 3");
        auto prompts = std::make_shared<test::RecordingPrompts>();
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [] { return QStringList{}; };
        seams.settingsFile = folder.filePath(QStringLiteral("Keldora.conf"));
        TMainFrm frm(seams);
        test::keepDeviceOnLoopback(frm);
        frm.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frm));
        frm.findChild<QLineEdit*>(QStringLiteral("IpEdt"))->setText(QStringLiteral("127.0.0.7"));
        auto* opener = frm.findChild<UrlOpener*>();
        QVERIFY(opener);

        QTest::mouseClick(frm.findChild<QLabel*>(QString::fromLatin1(link)), Qt::LeftButton);
        if (address.isEmpty()) {
            auto* viewer = frm.findChild<PageViewer*>();
            QVERIFY(viewer);
            QTRY_VERIFY(viewer->isVisible());
            QVERIFY(viewer->findChild<QTextBrowser*>()->toPlainText().contains(
                QStringLiteral("Keldora")));
            QCOMPARE(opener->waiting(), std::size_t{0});
            QVERIFY(!QFileInfo::exists(log));
            QVERIFY(prompts->boxes.isEmpty());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(logLines().contains(QStringLiteral("address ") + address), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(opener->waiting(), std::size_t{0}, kWait);
        QVERIFY(!frm.findChild<PageViewer*>());
        if (openerWorks) {
            QVERIFY(prompts->boxes.isEmpty());
            return;
        }
        QCOMPARE(prompts->boxes.size(), 1);
        QCOMPARE(prompts->boxes.front().address, address);
        QVERIFY(!prompts->boxes.front().question);
    }
};

QTEST_MAIN(tst_UrlOpener)
#include "tst_urlopener.moc"
