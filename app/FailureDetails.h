#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace keldora {

// What a failure box shows under "Show Details…" and what Connect's tooltip says of the last
// failure: why, where and when, in the words of headless mode's lines.
struct FailureDetails {
    QString reason;  // exchangeFailureText() for a command, the system's text for a port
    QString place;   // "Device: 10.0.0.7, port 2321" or "Port: /dev/ttyUSB0"
    QByteArray when; // logTimeStamp() at the failure
    QString summary; // one line for the tooltip: what failed
    QString reply;   // the bytes of a wrong reply in hex ("00"); empty: none

    // A command exchange that was not acknowledged; `what` leads in: "Connect to", "A send to",
    // "Disconnect from".
    static FailureDetails exchange(const QString& what, const QString& reason,
                                   const QString& device, std::uint16_t port,
                                   const QByteArray& when, const QString& reply = {});
    // A local port that could not be opened.
    static FailureDetails localPort(const QString& reason, const QString& portName,
                                    const QByteArray& when);

    // The box's details: one fact a line.
    QString text() const;
    // Connect's tooltip line.
    QString tipLine() const;
};

} // namespace keldora
