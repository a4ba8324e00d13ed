#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/BridgeOptions.h"

namespace keldora {

struct SavedSettings;

// Exit statuses of the program; the window ends with 0.
inline constexpr int kExitStopped = 0;       // stopped by a signal (or the window closed)
inline constexpr int kExitCouldNotStart = 1; // the port, the listener or the device failed
inline constexpr int kExitBadOptions = 2;    // an unknown option, a value out of range, a bad file
inline constexpr int kExitForwardingFailed = 3; // --stop-on-failure ended forwarding

struct CommandLine {
    // BadFile: the bridges file of --config will not do (text: "FILE:LINE: KEY: what").
    enum class Mode { Window, Headless, Help, Version, Error, BadFile };
    Mode mode = Mode::Window;
    HeadlessOptions headless;
    QString text; // the help or version text, or the error message
};

// Reads the program's arguments (the first is the program itself). `loadSaved` gives headless
// mode the defaults of options it is not given; it is called only for headless mode.
// Needs a QCoreApplication (for the help text).
CommandLine parseCommandLine(const QStringList& arguments,
                             const std::function<SavedSettings()>& loadSaved);

} // namespace keldora
