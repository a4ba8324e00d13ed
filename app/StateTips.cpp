#include "app/StateTips.h"

#include <QStringList>

namespace keldora {

namespace {

QString bytes(std::uint64_t count) {
    return count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(count);
}

QString portLine(const BridgeFacts& facts) {
    if (facts.port.isEmpty())
        return QStringLiteral("Serial port: None.");
    if (facts.virtualPort)
        return facts.portOpen
                   ? QStringLiteral("Keldora virtual port: %1.").arg(facts.port)
                   : QStringLiteral("Keldora virtual port %1 failed and is not made again.")
                         .arg(facts.port);
    if (facts.waitingForPort)
        return QStringLiteral("Serial port %1 failed; waiting for it to come back.")
            .arg(facts.port);
    if (!facts.portOpen)
        return QStringLiteral("Serial port %1 failed and is not opened again.").arg(facts.port);
    return QStringLiteral("Serial port: %1.").arg(facts.port);
}

QString listenLine(const BridgeFacts& facts) {
    if (!facts.listening)
        return QStringLiteral("Not listening: port %1 could not be opened, so nothing the "
                              "device returns can arrive.")
            .arg(facts.listenPort);
    if (facts.listenAddress.isEmpty())
        return QStringLiteral("Listening on all addresses, port %1.").arg(facts.listenPort);
    return QStringLiteral("Listening on %1, port %2.")
        .arg(facts.listenAddress)
        .arg(facts.listenPort);
}

} // namespace

QString stateTip(const BridgeFacts& facts, TipPlace place) {
    // Connect's tooltip tells the last failure after the state, until the next Connect.
    const QString failure = place == TipPlace::ConnectButton && !facts.lastFailure.isEmpty()
                                ? QStringLiteral("\n") + facts.lastFailure
                                : QString();
    if (!facts.working)
        return QStringLiteral("Not connected.") + failure;
    QStringList lines;
    switch (place) {
    case TipPlace::ConnectButton:
        lines << QStringLiteral("Connected to %1.").arg(facts.device) << portLine(facts);
        if (!facts.followedLine.isEmpty())
            lines << QStringLiteral("Line: %1, as the program on the port set it.")
                         .arg(facts.followedLine);
        lines << listenLine(facts)
              << QStringLiteral("Since Connect: %1 sent, %2 received.")
                     .arg(bytes(facts.sent), bytes(facts.received));
        break;
    case TipPlace::SentViews:
        lines
            << QStringLiteral("Sent to %1 since Connect: %2.").arg(facts.device, bytes(facts.sent))
            << portLine(facts);
        break;
    case TipPlace::ReceivedViews:
        lines << QStringLiteral("Received from %1 since Connect: %2.")
                     .arg(facts.device, bytes(facts.received))
              << listenLine(facts) << portLine(facts);
        if (facts.port.isEmpty() || !facts.portOpen)
            lines << QStringLiteral("Received bytes are shown here and written to no port.");
        break;
    }
    return lines.join(u'\n') + failure;
}

} // namespace keldora
