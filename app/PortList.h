#pragma once

#include <QString>
#include <QStringList>

namespace keldora {

inline constexpr int kFallbackPortCount = 20;

// Sorts port names as text, ignoring case, in the user's locale (COM10 before COM2).
QStringList sortPortNames(QStringList names);

// The entries of the port list: "None", then the sorted names, or the fallback names
// (ttyS0 .. ttyS19, in numeric order) when the system reports none.
QStringList portListEntries(const QStringList& systemNames);

// The serial ports this system reports: the devices QSerialPortInfo knows (by name, such
// as ttyUSB0) and every symbolic link directly in `linkFolders` that points to a
// pseudo-terminal (socat's virtual pairs): by name for /dev, by full path elsewhere.
QStringList systemPortNames(const QStringList& linkFolders = {QStringLiteral("/dev"),
                                                              QStringLiteral("/tmp")});

// The device path that opens a port list entry: a full path as it stands, a name under /dev.
QString portDevicePath(const QString& entry);

} // namespace keldora
