#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace keldora {

// Where Windows lists the serial ports it has: one value per port, its data the port's name.
inline const QString kSerialPortMapKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM");

// A serial port map that cannot be read as a list of names; what() is the message for the
// general error report, in the 8-bit code page.
class PortListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The data of every value of the map at `keyPath`, opened for reading only and never created,
// in the registry's order. Empty when the key cannot be opened. A value whose data is not text
// throws PortListError "Invalid data type for '<value name>'"; one without data, of whatever
// type, gives an empty name.
QStringList readSerialPortMap(const QString& keyPath = kSerialPortMapKey);

} // namespace keldora
