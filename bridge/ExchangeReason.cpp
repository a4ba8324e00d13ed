#include "bridge/ExchangeReason.h"

#include "platform/TcpSocket.h"

namespace keldora {

namespace {

QString seconds(std::chrono::milliseconds wait) {
    return QString::number(static_cast<double>(wait.count()) / 1000.0);
}

} // namespace

QString exchangeFailureText(ExchangeFailure failure, int systemError,
                            const ExchangeTimings& timings) {
    const auto system = [systemError] {
        return QString::fromLocal8Bit(socketErrorText(systemError));
    };
    switch (failure) {
    case ExchangeFailure::None:
        break;
    case ExchangeFailure::NoAddress:
        return QStringLiteral("the address gives no IPv4 address to connect to");
    case ExchangeFailure::NoSocket:
        return QStringLiteral("no socket: %1").arg(system());
    case ExchangeFailure::Refused:
        return QStringLiteral("connection refused");
    case ExchangeFailure::ConnectFailed:
        return QStringLiteral("no connection: %1").arg(system());
    case ExchangeFailure::ConnectTimedOut:
        return QStringLiteral("no connection within %1 s").arg(seconds(timings.connectWait));
    case ExchangeFailure::NoReply:
        return QStringLiteral("no reply within %1 s").arg(seconds(timings.replyWait));
    case ExchangeFailure::Closed:
        return QStringLiteral("the device closed the connection without a reply");
    case ExchangeFailure::ConnectionLost:
        return QStringLiteral("the connection failed before a reply: %1").arg(system());
    case ExchangeFailure::WrongReply:
        return QStringLiteral("wrong reply");
    }
    return QStringLiteral("acknowledged");
}

bool meansUnreachable(ExchangeFailure failure) {
    switch (failure) {
    case ExchangeFailure::None:
    case ExchangeFailure::WrongReply:
        return false;
    case ExchangeFailure::NoAddress:
    case ExchangeFailure::NoSocket:
    case ExchangeFailure::Refused:
    case ExchangeFailure::ConnectFailed:
    case ExchangeFailure::ConnectTimedOut:
    case ExchangeFailure::NoReply:
    case ExchangeFailure::Closed:
    case ExchangeFailure::ConnectionLost:
        break;
    }
    return true;
}

} // namespace keldora
