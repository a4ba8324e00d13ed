#include <QByteArray>
#include <QTest>

#include <vector>

#include "device/CommandFrame.h"

using namespace keldora;

namespace {

template <typename Bytes> QByteArray toBytes(const Bytes& bytes, std::size_t length) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(length));
}

template <typename Bytes> QByteArray toBytes(const Bytes& bytes) {
    return toBytes(bytes, bytes.size());
}

} // namespace

class tst_CommandFrame : public QObject {
    Q_OBJECT

private slots:
    void configure_data();
    void configure();
    void startAndStop();
    void data_data();
    void data();
};

void tst_CommandFrame::configure_data() {
    QTest::addColumn<quint32>("baud");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<Parity>("parity");
    QTest::addColumn<QByteArray>("frame");

    QTest::addRow("115200 8N1") << 115200u << 8 << 1 << Parity::None
                                << QByteArray::fromHex("01 00 01 C2 00 08 01 00");
    QTest::addRow("9600 7E2") << 9600u << 7 << 2 << Parity::Even
                              << QByteArray::fromHex("01 00 00 25 80 07 02 02");
    QTest::addRow("110 5O1") << 110u << 5 << 1 << Parity::Odd
                             << QByteArray::fromHex("01 00 00 00 6E 05 01 01");
    QTest::addRow("256000 6N2") << 256000u << 6 << 2 << Parity::None
                                << QByteArray::fromHex("01 00 03 E8 00 06 02 00");
    QTest::addRow("all four baud bytes big-endian")
        << 0x12345678u << 8 << 1 << Parity::None << QByteArray::fromHex("01 12 34 56 78 08 01 00");
    QTest::addRow("baud above 2^31 stays unsigned")
        << 4000000000u << 8 << 1 << Parity::None << QByteArray::fromHex("01 EE 6B 28 00 08 01 00");
}

void tst_CommandFrame::configure() {
    QFETCH(quint32, baud);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);
    QFETCH(Parity, parity);
    QFETCH(QByteArray, frame);

    const LineSettings settings{baud, dataBits, stopBits, parity};
    QCOMPARE(toBytes(configureFrame(settings)).toHex(' '), frame.toHex(' '));
}

void tst_CommandFrame::startAndStop() {
    QCOMPARE(toBytes(startFrame()).toHex(), QByteArray("04"));
    QCOMPARE(toBytes(stopFrame()).toHex(), QByteArray("02"));
}

void tst_CommandFrame::data_data() {
    QTest::addColumn<int>("n");
    QTest::addRow("empty payload") << 0;
    QTest::addRow("one byte") << 1;
    QTest::addRow("254 bytes") << 254;
    QTest::addRow("255 bytes fill the buffer") << 255;
}

void tst_CommandFrame::data() {
    QFETCH(int, n);

    // Distinct bytes, so a payload copied to the wrong place shows.
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(0xFF - i);
    DataFrameBuffer buffer;
    buffer.fill(0xAA);

    const std::size_t length = buildDataFrame(buffer, payload);

    QCOMPARE(length, static_cast<std::size_t>(n) + 2);
    QByteArray expected;
    expected.append(char(0x03)).append(char(n)).append(toBytes(payload));
    QCOMPARE(toBytes(buffer, length).toHex(' '), expected.toHex(' '));
}

QTEST_APPLESS_MAIN(tst_CommandFrame)
#include "tst_commandframe.moc"
