#pragma once

#include <QString>

#include <optional>

#include "ports/LocalSide.h"

namespace keldora {

// The local side of a bridge named by one text, as the command line, the bridges file, the
// window and the event lines write it:
//   none                      no local port
//   /dev/ttyUSB0 or ttyUSB0   a serial port: a device path, or a name under /dev
//   COM5                      a serial port (Windows)
//   pty:LINK                  Keldora's virtual port, with its link at LINK (Linux)
//   rfc2217://ADDRESS:PORT    the RFC 2217 network serial port served on a dotted IPv4 address
// Gives none, and the reason in `why`, for a text that names nothing this build can open.
std::optional<LocalSide> localSideFromText(const QString& text, QString* why = nullptr);

// The text that names `side`; localSideFromText() gives the same side back.
QString localSideText(const LocalSide& side);

} // namespace keldora
