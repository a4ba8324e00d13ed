#include "app/PortList.h"

#include <QCollator>

#include <algorithm>

#include "ports/VirtualPort.h"

namespace keldora {

QStringList sortPortNames(QStringList names) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(false);
    std::stable_sort(names.begin(), names.end(), [&](const QString& a, const QString& b) {
        const int byLocale = collator.compare(a, b);
        return byLocale != 0 ? byLocale < 0 : a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

QString virtualPortEntry() {
    return QStringLiteral("Keldora virtual port");
}

QString networkPortEntry() {
    return QStringLiteral("Keldora network port");
}

QStringList portListEntries(const QStringList& systemNames) {
    QStringList entries{QStringLiteral("None")};
    if (virtualPortAvailable())
        entries << virtualPortEntry();
    entries << networkPortEntry();
    if (systemNames.isEmpty())
        entries << fallbackPortNames();
    else
        entries << sortPortNames(systemNames);
    return entries;
}

} // namespace keldora
