#include "settings/SettingsStore.h"

#include <QStandardPaths>

#include "settings/FileSettingsStore.h"

#ifdef Q_OS_WIN
#include "settings/RegistrySettingsStore.h"
#endif

namespace keldora {

std::unique_ptr<SettingsStore> openSettingsStore(const QString& file) {
#ifdef Q_OS_WIN
    if (file.isEmpty())
        return std::make_unique<RegistrySettingsStore>(
            QStringLiteral("HKEY_CURRENT_USER\\Software\\Tovrik\\Keldora"));
#endif
    return std::make_unique<FileSettingsStore>(file.isEmpty() ? userSettingsFile() : file);
}

QString userSettingsFile() {
    // Where earlier versions kept it, through QSettings' own choice of file for this
    // organisation and application.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Tovrik/Keldora.conf");
}

void failSetting(const char* format, const QString& name) {
    throw SettingsError(QString::fromLatin1(format).arg(name).toStdString());
}

} // namespace keldora
