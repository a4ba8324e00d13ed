#pragma once

#include <QString>

namespace keldora {

// Where the traffic's scratch file goes: $TMPDIR when it names an existing folder (or a link to
// one), else the system's temporary folder (/tmp; on Windows the one the system names).
QString scratchFolder();

} // namespace keldora
