#pragma once

#include <QString>

#include <cstddef>
#include <variant>

#include "app/BridgeOptions.h"

namespace keldora {

// The largest bridges file read; far more than any number of bridges needs.
inline constexpr std::size_t kBridgesFileLimit = std::size_t{1024} * 1024;

// Reads the TOML file of --config: an optional [listen] table (address, port) and one
// [bridge.NAME] table per bridge, whose keys are the long options without their dashes.
// Relative paths of `log` and of a `pty:` link are taken from the file's folder. Gives the
// options, or the one line that says what will not do: "FILE:LINE: KEY: what" (or "FILE: what").
std::variant<HeadlessOptions, QString> readBridgesFile(const QString& path);

} // namespace keldora
