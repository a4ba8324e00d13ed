// The Qt-free and Qt Core pieces of the core, as the Windows build compiles them: the wire
// format, the readers of typed bytes, the code page and the port list's order must come out
// byte for byte as they do on Linux (Windows' long is 32 bits, its char conversions and
// collation are its own).
#include <doctest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/PortList.h"
#include "bridge/LineChoices.h"
#include "bridge/ManualPayload.h"
#include "bridge/TokenReader.h"
#include "device/CommandFrame.h"
#include "ports/VirtualPort.h"
#include "settings/SavedSettings.h"
#include "views/AnsiCodec.h"

#include "DoctestQt.h"

using namespace keldora;

namespace {

template <typename Bytes> QByteArray hex(const Bytes& bytes, std::size_t length) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(length))
        .toHex(' ');
}

template <typename Bytes> QByteArray hex(const Bytes& bytes) {
    return hex(bytes, bytes.size());
}

} // namespace

TEST_CASE("command frames") {
    struct Row {
        const char* name;
        LineSettings line;
        const char* frame;
    };
    const Row rows[] = {
        {"115200 8N1", {115200, 8, 1, Parity::None}, "01 00 01 c2 00 08 01 00"},
        {"9600 7E2", {9600, 7, 2, Parity::Even}, "01 00 00 25 80 07 02 02"},
        {"110 5O1", {110, 5, 1, Parity::Odd}, "01 00 00 00 6e 05 01 01"},
        {"baud above 2^31 stays unsigned",
         {4000000000u, 8, 1, Parity::None},
         "01 ee 6b 28 00 08 01 00"},
    };
    for (const Row& row : rows) {
        CAPTURE(row.name);
        CHECK(hex(configureFrame(row.line)) == QByteArray(row.frame));
    }
    CHECK(hex(startFrame()) == QByteArray("04"));
    CHECK(hex(stopFrame()) == QByteArray("02"));

    std::vector<std::uint8_t> payload(255);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(0xFF - i);
    DataFrameBuffer buffer;
    buffer.fill(0xAA);
    REQUIRE(buildDataFrame(buffer, payload) == 257);
    CHECK(buffer[0] == 0x03);
    CHECK(buffer[1] == 0xFF);
    CHECK(hex(std::span(buffer).subspan(2)) == hex(payload));

    const std::uint8_t partialData[] = {0x03};
    const std::uint8_t wholeData[] = {0x03, 0x02, 0x41};
    CHECK(commandFrameLength(partialData) == 0);
    CHECK(commandFrameLength(wholeData) == 4);
}

TEST_CASE("typed tokens") {
    struct Row {
        const char* token;
        TokenMode mode;
        std::optional<std::int32_t> value;
    };
    const Row rows[] = {
        {"FFFFFFFF", TokenMode::Hex, -1},
        {"7FFFFFFF", TokenMode::Hex, 0x7FFFFFFF},
        {"100000000", TokenMode::Hex, std::nullopt},
        {"2147483647", TokenMode::Decimal, 2147483647},
        {"-2147483648", TokenMode::Decimal, INT32_MIN},
        {"2147483648", TokenMode::Decimal, std::nullopt},
        {"0x1F", TokenMode::Decimal, 31},
        {"$ff", TokenMode::Decimal, 255},
        {"12a", TokenMode::Decimal, std::nullopt},
    };
    for (const Row& row : rows) {
        CAPTURE(row.token);
        CHECK(readToken(row.token, row.mode) == row.value);
    }
    // A tab belongs to its token; unreadable tokens are skipped, values clamped.
    CHECK(readTokens("41 42\t43 zz 1FF -5", TokenMode::Hex) ==
          std::vector<std::uint8_t>{0x41, 0xFF});
    CHECK(readTokens("65  66 300 -1", TokenMode::Decimal) ==
          std::vector<std::uint8_t>{65, 66, 255, 0});

    CHECK(buildManualPayload(SendKind::Ascii, QByteArray("hi"), kAppendCrLf) ==
          std::vector<std::uint8_t>{'h', 'i', '\r', '\n'});
    const std::vector<std::uint8_t> long600(600, 0x55);
    const auto chunks = splitIntoChunks(long600);
    REQUIRE(chunks.size() == 3);
    CHECK(chunks[2].size() == 90);
}

TEST_CASE("the code page is Windows-1252, byte for byte") {
    for (int byte = 0; byte < 256; ++byte) {
        CAPTURE(byte);
        const std::uint8_t raw[] = {static_cast<std::uint8_t>(byte)};
        const QString text = ansiToText(raw);
        REQUIRE(text.size() == 1);
        CHECK(textToAnsi(text) == QByteArray(1, static_cast<char>(byte)));
    }
    const std::uint8_t high[] = {0x80, 0x81, 0x8D, 0x91, 0x9F, 0xE9};
    CHECK(ansiToText(high) == QString::fromUtf16(u"\u20AC\u0081\u008D\u2018\u0178\u00E9"));
    CHECK(textToAnsi(QString::fromUtf16(u"Z\u00FCrich \u20AC")) == QByteArray("Z\xFCrich \x80"));
}

TEST_CASE("port list order and fallback") {
    // The user's locale, ignoring case: COM10 before COM2.
    CHECK(
        sortPortNames({QStringLiteral("COM3"), QStringLiteral("com10"), QStringLiteral("COM2")}) ==
        QStringList{QStringLiteral("com10"), QStringLiteral("COM2"), QStringLiteral("COM3")});
    const QStringList fallback = portListEntries({});
    REQUIRE(fallback.size() == 22);
    CHECK(fallback.front() == QStringLiteral("None"));
    CHECK(fallback[1] == networkPortEntry());
    CHECK(fallback[2] == QStringLiteral("COM1"));
    CHECK(fallback[11] == QStringLiteral("COM10"));
    CHECK(fallback.back() == QStringLiteral("COM20"));
    CHECK(portDevicePath(QStringLiteral("COM5")) == QStringLiteral("\\\\.\\COM5"));
}

TEST_CASE("no virtual port: the list does not offer it and --virtual-port is refused") {
    CHECK_FALSE(virtualPortAvailable());
    CHECK_FALSE(portListEntries({QStringLiteral("COM3")}).contains(virtualPortEntry()));
    const CommandLine command =
        parseCommandLine({QStringLiteral("keldora"), QStringLiteral("--headless"),
                          QStringLiteral("--virtual-port"), QStringLiteral("C:\\ttyK")},
                         [] { return SavedSettings{}; });
    CHECK(command.mode == CommandLine::Mode::Error);
    CHECK(command.text ==
          QStringLiteral("--virtual-port: Keldora's virtual port is a pseudo-terminal, which only "
                         "Linux has; give --port with one port of a com0com pair"));
    // The session refuses it too, naming the link.
    bool refused = false;
    try {
        openVirtualPort("C:\\ttyK", {});
    } catch (const SerialPortError& error) {
        refused = std::string(error.what()).find("C:\\ttyK: ") == 0;
    }
    CHECK(refused);
}

TEST_CASE("line settings from the lists") {
    const auto line = lineSettingsFromChoices(QStringLiteral("256000"), 0, 1, 2);
    REQUIRE(line.has_value());
    CHECK(line->baudRate == 256000u);
    CHECK(line->dataBits == 5);
    CHECK(line->stopBits == 2);
    CHECK(line->parity == Parity::Even);
    CHECK_FALSE(lineSettingsFromChoices(QString(), 3, 0, 0).has_value());
}
