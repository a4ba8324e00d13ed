#include "bridge/LineChoices.h"

namespace keldora {

QStringList rateEntries() {
    return {QStringLiteral("110"),    QStringLiteral("300"),    QStringLiteral("600"),
            QStringLiteral("1200"),   QStringLiteral("2400"),   QStringLiteral("4800"),
            QStringLiteral("9600"),   QStringLiteral("14400"),  QStringLiteral("19200"),
            QStringLiteral("38400"),  QStringLiteral("56000"),  QStringLiteral("57600"),
            QStringLiteral("115200"), QStringLiteral("128000"), QStringLiteral("256000")};
}

QStringList bitsEntries() {
    return {QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"), QStringLiteral("8")};
}

QStringList stopEntries() {
    return {QStringLiteral("1"), QStringLiteral("2")};
}

QStringList parityEntries() {
    return {QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even")};
}

QStringList appendEntries() {
    return {QStringLiteral("None"), QStringLiteral("CR"), QStringLiteral("LF"),
            QStringLiteral("CR + LF")};
}

std::optional<LineSettings> lineSettingsFromChoices(const QString& rateText, int bitsIndex,
                                                    int stopIndex, int parityIndex) {
    bool rateOk = false;
    const uint rate = rateText.toUInt(&rateOk);
    if (!rateOk || bitsIndex < 0 || bitsIndex > 3 || stopIndex < 0 || stopIndex > 1 ||
        parityIndex < 0 || parityIndex > 2)
        return std::nullopt;
    LineSettings settings;
    settings.baudRate = rate;
    settings.dataBits = bitsIndex + 5;
    settings.stopBits = stopIndex + 1;
    settings.parity = static_cast<Parity>(parityIndex);
    return settings;
}

QString lineSettingsText(const LineSettings& line) {
    const char parity = line.parity == Parity::Odd ? 'O' : line.parity == Parity::Even ? 'E' : 'N';
    return QStringLiteral("%1 %2%3%4")
        .arg(line.baudRate)
        .arg(line.dataBits)
        .arg(QLatin1Char(parity))
        .arg(line.stopBits);
}

} // namespace keldora
