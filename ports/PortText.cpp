/*
 * Turns one text into the local side of a bridge and back again. Parsing tries the empty text,
 * "none" and the two schemes in turn, and takes whatever is left as a serial device. Names are
 * held in the side without their scheme, which the way back puts in front again. Nothing is opened
 * here, so a missing device passes.
 */
#include "ports/PortText.h"

#include <QFile>

#include "ports/NetworkPort.h"
#include "ports/VirtualPort.h"

namespace keldora {

namespace {

const QString kPtyScheme = QStringLiteral("pty:");
const QString kRfc2217Scheme = QStringLiteral("rfc2217://");

#ifdef Q_OS_WIN
const QString kDevicePrefix = QStringLiteral("\\\\.\\");
#else
const QString kDevicePrefix = QStringLiteral("/dev/");
#endif

// Lets each failing branch fill in the reason and return in one statement; a caller that wants no
// reason passes null.
std::optional<LocalSide> refuse(QString* why, const QString& reason) {
    if (why != nullptr)
        *why = reason;
    return std::nullopt;
}

} // namespace

std::optional<LocalSide> localSideFromText(const QString& text, QString* why) {
    if (text.isEmpty())
        return refuse(why, QStringLiteral("give a serial port, pty:LINK, rfc2217://ADDRESS:PORT "
                                          "or none"));
    if (text.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return LocalSide::none();
    if (text.startsWith(kRfc2217Scheme, Qt::CaseInsensitive)) {
        const QString endpoint = text.mid(kRfc2217Scheme.size());
        if (!NetworkEndpoint::fromText(endpoint.toStdString()))
            return refuse(why, QStringLiteral("%1: give a dotted IPv4 address and a port, as "
                                              "rfc2217://127.0.0.1:7000")
                                   .arg(text));
        return LocalSide{LocalSide::Kind::NetworkPort, endpoint.toStdString()};
    }
    if (text.startsWith(kPtyScheme)) {
        if (!virtualPortAvailable())
            return refuse(why, QStringLiteral("%1: Keldora's virtual port is a pseudo-terminal, "
                                              "which only Linux has")
                                   .arg(text));
        const QString link = text.mid(kPtyScheme.size());
        if (link.isEmpty())
            return refuse(why, QStringLiteral("%1: give the path of the link to make").arg(text));
        return LocalSide{LocalSide::Kind::VirtualPort, QFile::encodeName(link).toStdString()};
    }
#ifdef Q_OS_WIN
    const QString path = text.startsWith(kDevicePrefix) ? text : kDevicePrefix + text;
#else
    // Only a leading slash marks a full path: "ttyUSB0" becomes "/dev/ttyUSB0", and "serial/x"
    // becomes "/dev/serial/x".
    const QString path = text.startsWith(QLatin1Char('/')) ? text : kDevicePrefix + text;
#endif
    return LocalSide::serialPort(QFile::encodeName(path).toStdString());
}

QString localSideText(const LocalSide& side) {
    // Undoes the encodeName() of the parser, which stores paths in the file system's encoding.
    QString name = QFile::decodeName(QByteArray::fromStdString(side.name));
    switch (side.kind) {
    case LocalSide::Kind::None:
        break;
    case LocalSide::Kind::SerialPort:
#ifdef Q_OS_WIN
        // Shows "COM5" for the stored device path; the parser adds the prefix again.
        return name.startsWith(kDevicePrefix) ? name.mid(kDevicePrefix.size()) : name;
#else
        return name;
#endif
    case LocalSide::Kind::NetworkPort:
        return kRfc2217Scheme + name;
    case LocalSide::Kind::VirtualPort:
        return kPtyScheme + name;
    }
    return QStringLiteral("none");
}

} // namespace keldora
