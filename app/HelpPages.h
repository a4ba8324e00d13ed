#pragma once

#include <QLatin1String>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace keldora {

// Pages that ship with the program, so that its links work offline.
inline constexpr QLatin1String kHelpPageFile{"index.html"};
inline constexpr QLatin1String kAboutPageFile{"about.html"};

// Folders that may hold the pages, in the order they are searched: the installed layout
// (<appDir>/../share/keldora/help, executable in bin/) before the build tree
// (<appDir>/share/keldora/help, executable at the top of the build folder).
QStringList helpPageFolders(const QString& appDir);

// The absolute path of a shipped page, or empty when no folder holds it.
QString findHelpPage(const QString& appDir, const QString& fileName);

// The address that opens a shipped page: the file found beside the program, or else the
// place where an installation with the configured prefix puts it.
QUrl helpPageUrl(const QString& appDir, const QString& fileName);

} // namespace keldora
