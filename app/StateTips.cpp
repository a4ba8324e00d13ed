#include "app/StateTips.h"

#include <QDateTime>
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

QString clock(const QDateTime& utc) {
    return utc.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QString seconds(std::chrono::milliseconds wait) {
    return QString::number(static_cast<double>(wait.count()) / 1000.0, 'f', 1);
}

// Whether the device answers, when it does not or has come back.
QString deviceLine(const BridgeFacts& facts) {
    const DeviceState& state = facts.deviceState;
    if (!state.answers)
        return QStringLiteral("The device at %1 does not answer since %2 (%3); Keldora tries again "
                              "every %4 s.")
            .arg(facts.device, clock(state.awaySince), state.reason)
            .arg(std::chrono::duration_cast<std::chrono::seconds>(state.retryInterval).count());
    if (state.backAt.isValid())
        return QStringLiteral("The device at %1 came back at %2 after %3 s and was set up again.")
            .arg(facts.device, clock(state.backAt), seconds(state.absence));
    return {};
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
        lines << QStringLiteral("Connected to %1.").arg(facts.device);
        if (const QString device = deviceLine(facts); !device.isEmpty())
            lines << device;
        lines << portLine(facts);
        if (!facts.followedLine.isEmpty())
            lines << QStringLiteral("Line: %1, as the program on the port set it.")
                         .arg(facts.followedLine);
        lines << listenLine(facts)
              << QStringLiteral("Since Connect: %1 sent, %2 received.")
                     .arg(bytes(facts.sent), bytes(facts.received));
        if (facts.dropped > 0 || facts.notWritten > 0)
            lines << QStringLiteral("Lost since Connect: %1 dropped in %2, %3 not written to the "
                                    "port.")
                         .arg(bytes(facts.dropped),
                              facts.droppedPieces == 1
                                  ? QStringLiteral("1 piece")
                                  : QStringLiteral("%1 pieces").arg(facts.droppedPieces),
                              bytes(facts.notWritten));
        break;
    case TipPlace::SentViews:
        lines
            << QStringLiteral("Sent to %1 since Connect: %2.").arg(facts.device, bytes(facts.sent))
            << portLine(facts);
        if (facts.dropped > 0)
            lines << QStringLiteral("Dropped since Connect: %1, read from the port and not taken "
                                    "by the device.")
                         .arg(bytes(facts.dropped));
        if (const QString device = deviceLine(facts); !device.isEmpty() && !facts.deviceState.answers)
            lines << device;
        break;
    case TipPlace::ReceivedViews:
        lines << QStringLiteral("Received from %1 since Connect: %2.")
                     .arg(facts.device, bytes(facts.received))
              << listenLine(facts) << portLine(facts);
        if (facts.port.isEmpty() || !facts.portOpen)
            lines << QStringLiteral("Received bytes are shown here and written to no port.");
        if (facts.notWritten > 0)
            lines << QStringLiteral("Not written to the port since Connect: %1.")
                         .arg(bytes(facts.notWritten));
        break;
    }
    return lines.join(u'\n') + failure;
}

} // namespace keldora
