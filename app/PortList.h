#pragma once

#include <QString>
#include <QStringList>

namespace keldora {

inline constexpr int kFallbackPortCount = 20;

// Sorts port names as text, ignoring case, in the user's locale (COM10 before COM2).
QStringList sortPortNames(QStringList names);

// The names the port list offers when the system reports none, in numeric order: ttyS0 ..
// ttyS19 on Linux, COM1 .. COM20 on Windows.
QStringList fallbackPortNames();

// The entry of Keldora's own virtual port (Linux), which makes its link at Connect.
QString virtualPortEntry();

// The entry of the window's network serial port (RFC 2217), served at Connect on
// kWindowNetworkPort.
QString networkPortEntry();
inline constexpr char kWindowNetworkPort[] = "127.0.0.1:7000";

// The entries of the port list: "None", the virtual port where there is one, the network
// port, then the sorted names, or the fallback names when the system reports none.
QStringList portListEntries(const QStringList& systemNames);

// The serial ports this system reports.
// Linux: the devices QSerialPortInfo knows (by name, such as ttyUSB0) and the symbolic links
// directly in `linkFolders` that point to a pseudo-terminal (socat's virtual pairs): by name
// for /dev, by full path elsewhere. A link is listed only when the pseudo-terminal belongs to
// this user and the link to this user or to root, and never when a running keldora-devsim
// holds its pseudo-terminal as the simulated device's serial line.
// Windows: the registry's serial port map (app/win32/SerialPortMap.h); `linkFolders` is not
// used, since virtual port pairs there are drivers that enter their ports in that map.
QStringList systemPortNames(const QStringList& linkFolders = {QStringLiteral("/dev"),
                                                              QStringLiteral("/tmp")});

// The device path that opens a port list entry. Linux: a full path as it stands, a name under
// /dev. Windows: "\\.\" followed by the name.
QString portDevicePath(const QString& entry);

} // namespace keldora
