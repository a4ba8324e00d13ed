// Serial ports on Windows: the registry's serial port map, opened as "\\.\" + name.
#include "app/PortList.h"

#include "app/win32/SerialPortMap.h"
#include "platform/win32/Registry.h"

namespace keldora {

QStringList readSerialPortMap(const QString& keyPath) {
    const win32::RegistryKey map(keyPath);
    QStringList names;
    for (const QString& value : map.valueNames()) {
        const win32::RegistryValueInfo info = map.info(value);
        if (info.bytes == 0) {
            names << QString();
            continue;
        }
        const std::optional<QString> name = map.text(value);
        if (!name) {
            throw PortListError(QStringLiteral("Invalid data type for '%1'")
                                    .arg(value)
                                    .toLocal8Bit()
                                    .toStdString());
        }
        names << *name;
    }
    return names;
}

QStringList fallbackPortNames() {
    QStringList names;
    for (int i = 1; i <= kFallbackPortCount; ++i)
        names << QStringLiteral("COM%1").arg(i);
    return names;
}

QStringList systemPortNames(const QStringList&) {
    return readSerialPortMap();
}

QString portDevicePath(const QString& entry) {
    return QStringLiteral("\\\\.\\") + entry;
}

} // namespace keldora
