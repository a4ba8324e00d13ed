#include "views/ScratchFolder.h"

#include <QDir>
#include <QFileInfo>

namespace keldora {

QString scratchFolder() {
#ifdef Q_OS_WIN
    return QDir::tempPath();
#else
    // QDir::tempPath() gives an empty path for a TMPDIR that does not exist, and a scratch
    // file made there would land in the current folder or in /.
    QString chosen = qEnvironmentVariable("TMPDIR");
    if (!chosen.isEmpty() && QFileInfo(chosen).isDir())
        return chosen;
    return QStringLiteral("/tmp");
#endif
}

} // namespace keldora
