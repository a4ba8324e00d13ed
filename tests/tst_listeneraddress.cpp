// Where the return-channel listener binds, and the address value it is decided with.
#include <QTest>

#include <optional>

#include "device/ListenerAddress.h"
#include "platform/Ipv4Address.h"

using namespace keldora;
using namespace Qt::StringLiterals;

namespace {

// "none" for no address, the dotted text otherwise.
QString textOf(std::optional<Ipv4Address> address) {
    return address ? QString::fromStdString(address->toText()) : QStringLiteral("none");
}

std::optional<Ipv4Address> addressOf(const QString& text) {
    return text == QLatin1String("none") ? std::nullopt : Ipv4Address::fromText(text.toStdString());
}

} // namespace

class tst_ListenerAddress : public QObject {
    Q_OBJECT

private slots:
    void rule_data() {
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("listener"); // "none": every local address
        QTest::addRow("host name on 127.0.1.1 (Debian), device on the network")
            << u"127.0.1.1"_s << u"192.0.2.10"_s << u"none"_s;
        QTest::addRow("host name on 127.0.0.1, device on the network")
            << u"127.0.0.1"_s << u"192.0.2.10"_s << u"none"_s;
        QTest::addRow("host name on the network, device on the network")
            << u"192.0.2.1"_s << u"192.0.2.10"_s << u"192.0.2.1"_s;
        QTest::addRow("host name on 127.0.1.1, device on loopback (the simulator)")
            << u"127.0.1.1"_s << u"127.0.0.2"_s << u"127.0.1.1"_s;
        QTest::addRow("host name on 127.0.0.1, device on 127.0.0.1")
            << u"127.0.0.1"_s << u"127.0.0.1"_s << u"127.0.0.1"_s;
        QTest::addRow("host name on the network, device on loopback")
            << u"192.0.2.1"_s << u"127.0.0.2"_s << u"192.0.2.1"_s;
        QTest::addRow("host name does not resolve, device on the network")
            << u"none"_s << u"192.0.2.10"_s << u"none"_s;
        QTest::addRow("host name does not resolve, device on loopback")
            << u"none"_s << u"127.0.0.2"_s << u"none"_s;
        QTest::addRow("host name resolves to 0.0.0.0")
            << u"0.0.0.0"_s << u"127.0.0.2"_s << u"none"_s;
    }
    void rule() {
        QFETCH(QString, hostName);
        QFETCH(QString, device);
        QFETCH(QString, listener);
        const std::optional<Ipv4Address> deviceAddress = addressOf(device);
        QVERIFY(deviceAddress);
        QCOMPARE(textOf(listenerAddressFor(addressOf(hostName), *deviceAddress)), listener);
    }

    void fromText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("parsed");
        QTest::addRow("loopback") << u"127.0.0.2"_s << u"127.0.0.2"_s;
        QTest::addRow("documentation network") << u"192.0.2.255"_s << u"192.0.2.255"_s;
        QTest::addRow("every local address") << u"0.0.0.0"_s << u"0.0.0.0"_s;
        QTest::addRow("empty") << u""_s << u"none"_s;
        QTest::addRow("three parts") << u"1.2.3"_s << u"none"_s;
        QTest::addRow("part above 255") << u"999.1.1.1"_s << u"none"_s;
        QTest::addRow("trailing space") << u"127.0.0.2 "_s << u"none"_s;
        QTest::addRow("host name") << u"localhost"_s << u"none"_s;
    }
    void fromText() {
        QFETCH(QString, text);
        QFETCH(QString, parsed);
        QCOMPARE(textOf(Ipv4Address::fromText(text.toStdString())), parsed);
    }

    void kinds_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<bool>("any");
        QTest::addRow("127.0.0.1") << u"127.0.0.1"_s << true << false;
        QTest::addRow("127.255.255.255, last of loopback") << u"127.255.255.255"_s << true << false;
        QTest::addRow("126.255.255.255, just below") << u"126.255.255.255"_s << false << false;
        QTest::addRow("128.0.0.1, just above") << u"128.0.0.1"_s << false << false;
        QTest::addRow("0.0.0.0") << u"0.0.0.0"_s << false << true;
    }
    void kinds() {
        QFETCH(QString, text);
        QFETCH(bool, loopback);
        QFETCH(bool, any);
        const std::optional<Ipv4Address> address = Ipv4Address::fromText(text.toStdString());
        QVERIFY(address);
        QCOMPARE(address->isLoopback(), loopback);
        QCOMPARE(address->isAny(), any);
        QCOMPARE(Ipv4Address::fromHostOrder(address->toHostOrder()), *address);
    }
};

QTEST_GUILESS_MAIN(tst_ListenerAddress)
#include "tst_listeneraddress.moc"
