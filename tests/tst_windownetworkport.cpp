// The port list's network port (RFC 2217) from the window, used by pyserial's client as a
// program does a serial port, against the simulator: the client's line reaches the device as
// Configure, 100 KB go each way byte for byte, and the choice is saved like any port's.
#include <QProcess>
#include <QTest>
#include <QToolTip>

#include "app/PortList.h"
#include "tests/support/LocalEnds.h"
#include "tests/support/Simulator.h"
#include "tests/support/WindowFixture.h"

using namespace keldora;
using namespace keldora::test;
using namespace std::chrono_literals;

namespace {

// Covers one whole client run, the 100 KB transfers included; runClient starts counting only once
// the process is up.
constexpr int kClientTimeoutMs = 180000;

// Sends the help event directly, so the widget sets its tooltip before sendEvent returns and no
// hovering or waiting is needed.
QString tooltipOf(QWidget* widget) {
    QToolTip::hideText();
    const QPoint inside(widget->width() / 2, widget->height() / 2);
    QHelpEvent help(QEvent::ToolTip, inside, widget->mapToGlobal(inside));
    QApplication::sendEvent(widget, &help);
    return QToolTip::text();
}

} // namespace

class tst_WindowNetworkPort : public QObject {
    Q_OBJECT

    // Runs pyserial's client on `scenario` while the window's event loop goes on; what it said,
    // or why it failed.
    static QString runClient(const QString& url, const QStringList& scenario) {
        QProcess client;
        // The client's errors go straight to the test's own error output, which leaves only
        // standard output in the text that the callers compare.
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QStringLiteral(KELDORA_PYTHON3),
                     QStringList{QStringLiteral(KELDORA_RFC2217_CLIENT), url} + scenario);
        if (!client.waitForStarted())
            return QStringLiteral("client did not start");
        QDeadlineTimer deadline(kClientTimeoutMs);
        // The window serves the client from this same thread, so a blocking waitForFinished would
        // stall both; qWait keeps handling events between the checks of the state.
        while (client.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        const QString said = QString::fromUtf8(client.readAllStandardOutput());
        // A client still running at the deadline counts as failed too, and the QProcess destructor
        // kills it on return.
        if (client.state() != QProcess::NotRunning || client.exitCode() != 0)
            return QStringLiteral("client failed: ") + said;
        return said;
    }

private slots:
    // A failure here makes Qt Test skip the test function, so a missing module shows up as this
    // message and not as a client that fails later.
    void initTestCase() {
        QProcess probe;
        probe.start(QStringLiteral(KELDORA_PYTHON3),
                    {QStringLiteral("-c"), QStringLiteral("import serial.rfc2217")});
        QVERIFY(probe.waitForFinished(30000));
        QVERIFY2(probe.exitCode() == 0,
                 "pyserial is needed (python3-serial): scripts/deps.sh test installs it");
    }

    void pyserialThroughTheWindow() {
        QTemporaryDir folder;
        const std::uint16_t listenerPort = freeLoopbackPort();
        // Chosen before the window exists, because the window's seams, the tooltip check and the
        // client's URL all need the same address.
        const QString endpoint = QStringLiteral("127.0.0.1:%1").arg(freeLoopbackPort());
        Simulator simulator;
        QVERIFY(simulator.start(QStringLiteral(KELDORA_DEVSIM_PATH),
                                folder.filePath(QStringLiteral("DEV")), listenerPort));
        MainSeams used;
        WindowFixture f({}, {1000ms, 2000ms}, [&](MainSeams& seams) {
            seams.devicePort = simulator.port;
            seams.listenerPort = listenerPort;
            seams.networkPortEndpoint = endpoint.toStdString();
            // Copied after the overrides, so that the second window at the end starts with the
            // same ports and endpoint.
            used = seams;
        });
        QComboBox* ports = f.combo(QStringLiteral("ComCmb"));
        const int entry = ports->findText(networkPortEntry());
        // findText gives -1 for a missing entry while the right side is at least 0, so this proves
        // that the entry exists as well as its place just after the virtual port.
        QCOMPARE(entry, ports->findText(QStringLiteral("Keldora virtual port")) + 1);
        QVERIFY(ports->itemData(entry, Qt::ToolTipRole).toString().contains(endpoint));
        f.selectPort(networkPortEntry());
        f.clickConnect();
        QVERIFY2(f.frm->isWorking(), qPrintable(f.prompts->texts().join(u'|')));
        QVERIFY2(tooltipOf(f.button(QStringLiteral("ConBtn")))
                     .contains(QStringLiteral("Serial port: rfc2217://%1.").arg(endpoint)),
                 qPrintable(tooltipOf(f.button(QStringLiteral("ConBtn")))));

        const QString url = QStringLiteral("rfc2217://") + endpoint;
        const QString said = runClient(url, {QStringLiteral("line")});
        QVERIFY2(said.startsWith(QStringLiteral("open at 9600 8N1\nset to 57600 8E1\n")),
                 qPrintable(said));
        // The simulator is a separate process whose output may arrive after the client has ended,
        // hence the retries.
        QTRY_VERIFY2(simulator.read().contains(QStringLiteral("(Configure 9600 8N1)")),
                     qPrintable(simulator.log));
        QTRY_VERIFY2(simulator.read().contains(QStringLiteral("(Configure 57600 8E1)")),
                     qPrintable(simulator.log));

        // A second client on the same connection, which shows that the port takes a new one after
        // the first has left. It also gets the simulator's line, to work both ends, and 102400 is
        // 100 * 1024 bytes.
        const QString both =
            runClient(url, {QStringLiteral("both-ends"), simulator.line, QStringLiteral("102400")});
        QCOMPARE(both, QStringLiteral("open\nexact both ways, 102400 bytes each\n"));
        QVERIFY(f.prompts->boxes.isEmpty());

        // Saved like any port choice, and chosen again at the next start.
        f.frm.reset();
        // Never connected: the selection has to come from the saved settings, as the first window
        // is already destroyed.
        TMainFrm again(used);
        QCOMPARE(again.findChild<QComboBox*>(QStringLiteral("ComCmb"))->currentText(),
                 networkPortEntry());
    }
};

QTEST_MAIN(tst_WindowNetworkPort)
#include "tst_windownetworkport.moc"
