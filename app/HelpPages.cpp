#include "app/HelpPages.h"

#include <QDir>
#include <QFileInfo>

#ifndef KELDORA_INSTALLED_HELP_DIR
#define KELDORA_INSTALLED_HELP_DIR "/usr/local/share/keldora/help"
#endif

namespace keldora {

QStringList helpPageFolders(const QString& appDir) {
    const QString base = QFileInfo(appDir).absoluteFilePath();
    return {QDir::cleanPath(base + QLatin1String("/../share/keldora/help")),
            QDir::cleanPath(base + QLatin1String("/share/keldora/help"))};
}

QString findHelpPage(const QString& appDir, const QString& fileName) {
    for (const QString& folder : helpPageFolders(appDir)) {
        const QFileInfo page(QDir(folder).filePath(fileName));
        if (page.isFile())
            return page.absoluteFilePath();
    }
    return {};
}

QUrl helpPageUrl(const QString& appDir, const QString& fileName) {
    QString path = findHelpPage(appDir, fileName);
    if (path.isEmpty())
        path = QDir(QStringLiteral(KELDORA_INSTALLED_HELP_DIR)).filePath(fileName);
    return QUrl::fromLocalFile(path);
}

} // namespace keldora
