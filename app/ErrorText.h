#pragma once

#include <QString>

namespace keldora {

// The general error report's text: the message with a full stop added unless it already
// ends in one or in a character that sorts before it.
QString withFullStop(const QString& message);

// The application's title: the executable's file name up to its first full stop, every
// letter after the first in lower case ("keldora" -> "Keldora").
QString applicationTitle(const QString& executablePath);

} // namespace keldora
