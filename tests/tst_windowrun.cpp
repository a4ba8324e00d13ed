// The window as the program runs it: SIGINT, SIGTERM and SIGHUP close it the way the user does,
// with a fake device on 127.0.0.2 and Keldora's virtual port.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

#include <unistd.h>

#include "app/MainU.h"
#include "app/WindowRun.h"
#include "device/CommandFrame.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/FileStates.h"
#include "tests/support/LocalEnds.h"
#include "tests/support/LoopbackGuard.h"
#include "tests/support/RecordingPrompts.h"
#include "tests/support/WindowFixture.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// How long a run may take before the test closes the window itself and fails.
constexpr std::chrono::milliseconds kRunLimit = 60s;

// A window run against a fake device, with its settings and its virtual port's link in a
// folder of the test's own.
struct Run {
    QTemporaryDir folder;
    FakeDevice device;
    std::shared_ptr<RecordingPrompts> prompts = std::make_shared<RecordingPrompts>();

    QString link() const { return folder.filePath(u"ttyKeldora"_s); }
    QString settings() const { return folder.filePath(u"Keldora.conf"_s); }

    MainSeams seams() const {
        MainSeams seams;
        seams.prompts = prompts;
        seams.readPortList = [] { return QStringList{}; };
        seams.hostNameAddress = [] { return Ipv4Address::fromText("127.0.0.1"); };
        seams.listenerPort = 0;
        seams.devicePort = device.port();
        seams.timings = {400ms, 400ms};
        seams.settingsFile = settings();
        seams.virtualPortLink = QFile::encodeName(link()).toStdString();
        return seams;
    }

    // Runs the window as the program does; `whileShown` acts on it once the event loop runs and
    // returns false when the window could not be brought where the test wants it, which then
    // closes it. Returns the run's exit status.
    int runWith(const std::function<bool(TMainFrm&)>& whileShown, bool* timedOut) {
        QTimer::singleShot(0, qApp, [whileShown, timedOut] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* frm = qobject_cast<TMainFrm*>(window);
                if (frm == nullptr)
                    continue;
                // A window that does not close by itself fails the test instead of hanging it.
                QTimer::singleShot(kRunLimit, frm, [frm, timedOut] {
                    *timedOut = true;
                    frm->close();
                });
                if (!whileShown(*frm))
                    frm->close();
                return;
            }
            QApplication::exit(99);
        });
        return runWindow(seams());
    }

    // Connects the window to the device on its virtual port.
    bool connect(TMainFrm& frm) const {
        keepDeviceOnLoopback(frm);
        frm.findChild<QLineEdit*>(u"IpEdt"_s)->setText(QString::fromStdString(device.host()));
        auto* ports = frm.findChild<QComboBox*>(u"ComCmb"_s);
        ports->setCurrentIndex(ports->findText(u"Keldora virtual port"_s));
        frm.findChild<QPushButton*>(u"ConBtn"_s)->click();
        return frm.isWorking() && QFile::symLinkTarget(link()).startsWith(u"/dev/pts/"_s);
    }
};

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class tst_WindowRun : public QObject {
    Q_OBJECT

private slots:
    // A signal to a connected window saves the settings, stops the device, removes the link
    // and ends the run with status 0, as closing the window does.
    void signalClosesTheWindow_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::addRow("SIGTERM (kill, a session manager)") << SIGTERM;
        QTest::addRow("SIGHUP (the terminal or the session went away)") << SIGHUP;
        QTest::addRow("SIGINT (Ctrl-C in the terminal)") << SIGINT;
    }
    void signalClosesTheWindow() {
        QFETCH(int, signalNumber);
        Run run;
        QVERIFY(run.folder.isValid());
        bool connected = false;
        bool timedOut = false;
        const int status = run.runWith(
            [&](TMainFrm& frm) {
                connected = run.connect(frm);
                if (connected)
                    ::raise(signalNumber);
                return connected;
            },
            &timedOut);
        QVERIFY(connected);
        QVERIFY(!timedOut);
        QCOMPARE(status, 0);
        QCOMPARE(run.device.frames().back(), std::vector<std::uint8_t>{kCmdStop});
        QCOMPARE(fileState(run.link()), u"missing"_s);
        const QByteArray saved = contentsOf(run.settings());
        QVERIFY2(saved.contains("IP=127.0.0.2") && saved.contains("Keldora virtual port"),
                 saved.constData());
        QVERIFY(run.prompts->boxes.isEmpty());
    }

    // A signal that comes while an exchange holds the window is taken up right after it: the
    // bytes still waiting on the port stay there, and Stop is the next command.
    void signalDuringAnExchangeIsTakenUpAfterIt() {
        Run run;
        QVERIFY(run.folder.isValid());
        std::atomic<int> dataFrames{0};
        // The device's thread raises it while the window waits for the Data acknowledgement.
        run.device.setScript([&dataFrames](const std::vector<std::uint8_t>& frame) {
            if (frame.front() == kCmdData && dataFrames++ == 0)
                ::raise(SIGTERM);
            return Behaviour::acknowledge().after(300ms);
        });
        UniqueFd program;
        bool connected = false;
        bool timedOut = false;
        const int status = run.runWith(
            [&](TMainFrm& frm) {
                connected = run.connect(frm);
                program = openRaw(run.link());
                if (!connected || !program)
                    return false;
                // More than one Data frame's worth: the poll would send the rest at once.
                const QByteArray bytes(600, 'x');
                return ::write(program.get(), bytes.constData(),
                               static_cast<std::size_t>(bytes.size())) == bytes.size();
            },
            &timedOut);
        QVERIFY(connected && program);
        QVERIFY(!timedOut);
        QCOMPARE(status, 0);
        QCOMPARE(run.device.dataFrames().size(), std::size_t{1});
        QCOMPARE(run.device.frames().back(), std::vector<std::uint8_t>{kCmdStop});
        QCOMPARE(fileState(run.link()), u"missing"_s);
    }

    // While a stop is pending, neither Connect, Disconnect nor a send reaches the device.
    void nothingStartsWhileAStopIsPending() {
        bool pending = true;
        WindowFixture f({}, {400ms, 400ms}, [&pending](MainSeams& seams) {
            seams.stopRequested = [&] { return pending; };
        });
        f.clickConnect();
        QVERIFY(!f.frm->isWorking());
        QCOMPARE(f.device.frameCount(), std::size_t{0});

        pending = false;
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        const std::size_t connectFrames = f.device.frameCount();
        f.edit(u"SendEdt"_s)->setText(u"typed"_s);
        pending = true;
        f.button(u"ASCIIBtn"_s)->click();
        f.clickConnect();
        QVERIFY(f.frm->isWorking());
        QCOMPARE(f.device.frameCount(), connectFrames);

        pending = false;
        f.button(u"ASCIIBtn"_s)->click();
        QCOMPARE(f.dataFrames().size(), std::size_t{1});
        QVERIFY(f.prompts->boxes.isEmpty());
    }
};

QTEST_MAIN(tst_WindowRun)
#include "tst_windowrun.moc"
