#include <QTest>

#include "ports/PortText.h"
#include "ports/VirtualPort.h"

using namespace keldora;

Q_DECLARE_METATYPE(LocalSide)

class tst_PortText : public QObject {
    Q_OBJECT

private slots:
    // Every form names one side, and the side's text names it again.
    void parsedAndPrintedBack_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<LocalSide>("side");
        QTest::addColumn<QString>("printed");
        QTest::addRow("none") << QStringLiteral("none") << LocalSide::none()
                              << QStringLiteral("none");
        QTest::addRow("None, as the window saves it")
            << QStringLiteral("None") << LocalSide::none() << QStringLiteral("none");
        QTest::addRow("the RFC 2217 front")
            << QStringLiteral("rfc2217://127.0.0.1:7000")
            << LocalSide{LocalSide::Kind::NetworkPort, "127.0.0.1:7000"}
            << QStringLiteral("rfc2217://127.0.0.1:7000");
#ifdef Q_OS_WIN
        QTest::addRow("a COM port")
            << QStringLiteral("COM5") << LocalSide::serialPort("\\\\.\\COM5")
            << QStringLiteral("COM5");
#else
        QTest::addRow("a device path")
            << QStringLiteral("/dev/ttyUSB0") << LocalSide::serialPort("/dev/ttyUSB0")
            << QStringLiteral("/dev/ttyUSB0");
        QTest::addRow("a name under /dev")
            << QStringLiteral("ttyACM1") << LocalSide::serialPort("/dev/ttyACM1")
            << QStringLiteral("/dev/ttyACM1");
        QTest::addRow("a link of socat's")
            << QStringLiteral("/tmp/ttyV0") << LocalSide::serialPort("/tmp/ttyV0")
            << QStringLiteral("/tmp/ttyV0");
        QTest::addRow("the virtual port")
            << QStringLiteral("pty:/tmp/ttyBenchB")
            << LocalSide{LocalSide::Kind::VirtualPort, "/tmp/ttyBenchB"}
            << QStringLiteral("pty:/tmp/ttyBenchB");
#endif
    }
    void parsedAndPrintedBack() {
        QFETCH(QString, text);
        QFETCH(LocalSide, side);
        QFETCH(QString, printed);
        const std::optional<LocalSide> parsed = localSideFromText(text);
        QVERIFY(parsed);
        QVERIFY(*parsed == side);
        QCOMPARE(localSideText(*parsed), printed);
        QVERIFY(localSideFromText(printed) == parsed);
    }

    void refused_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("why");
        QTest::addRow("empty") << QString()
                               << QStringLiteral("give a serial port, pty:LINK, "
                                                 "rfc2217://ADDRESS:PORT or none");
        QTest::addRow("an RFC 2217 host name")
            << QStringLiteral("rfc2217://localhost:7000")
            << QStringLiteral("rfc2217://localhost:7000: give a dotted IPv4 address and a port, "
                              "as rfc2217://127.0.0.1:7000");
        QTest::addRow("an RFC 2217 address without a port")
            << QStringLiteral("rfc2217://127.0.0.1")
            << QStringLiteral("rfc2217://127.0.0.1: give a dotted IPv4 address and a port, as "
                              "rfc2217://127.0.0.1:7000");
        if (virtualPortAvailable())
            QTest::addRow("a virtual port without a link")
                << QStringLiteral("pty:")
                << QStringLiteral("pty:: give the path of the link to make");
    }
    void refused() {
        QFETCH(QString, text);
        QFETCH(QString, why);
        QString told;
        QVERIFY(!localSideFromText(text, &told));
        QCOMPARE(told, why);
    }

    // Which kinds may be opened again after a failure comes with the kind.
    void reopenIsATraitOfTheKind() {
        QVERIFY(LocalSide::serialPort("/dev/ttyUSB0").mayReopen());
        QVERIFY(LocalSide::serialPort("/tmp/ttyV0").mayReopen());
        QVERIFY(!LocalSide::serialPort("/dev/pts/3").mayReopen());
        QVERIFY(!(LocalSide{LocalSide::Kind::VirtualPort, "/tmp/ttyK"}.mayReopen()));
        QVERIFY(!(LocalSide{LocalSide::Kind::NetworkPort, "127.0.0.1:7000"}.mayReopen()));
        QVERIFY(!LocalSide::none().mayReopen());
    }
};

QTEST_GUILESS_MAIN(tst_PortText)
#include "tst_porttext.moc"
