#include "settings/SettingsStore.h"
#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <optional>

#include "app/CommandLine.h"
#include "app/HeadlessRun.h"
#include "app/WindowRun.h"
#include "platform/HostName.h"
#include "settings/SavedSettings.h"

#ifdef Q_OS_WIN
#include "app/win32/Console.h"
#else
#include "platform/StandardStreams.h"
#endif

using namespace keldora;

namespace {

// The saved choices, read and never written; whatever cannot be read keeps its default.
SavedSettings readSavedSettings() {
    SavedSettings saved;
    try {
        loadSettings(*openSettingsStore(), saved, [](SettingsValue) {});
    } catch (const SettingsError& error) {
        std::fprintf(stderr, "keldora: saved settings: %s\n", error.what());
    }
    return saved;
}

// Options other than the window's are read before any window system is touched, so that
// --help, --version and --headless need no display.
std::optional<int> runWithoutWindow(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    const CommandLine command = parseCommandLine(QCoreApplication::arguments(), &readSavedSettings);
    switch (command.mode) {
    case CommandLine::Mode::Help:
    case CommandLine::Mode::Version:
        std::fputs(command.text.toLocal8Bit().constData(), stdout);
        return kExitStopped;
    case CommandLine::Mode::Error:
        std::fprintf(stderr, "keldora: %s\nTry 'keldora --help'.\n",
                     command.text.toLocal8Bit().constData());
        return kExitBadOptions;
    case CommandLine::Mode::BadFile:
        std::fprintf(stderr, "keldora: %s\n", command.text.toLocal8Bit().constData());
        return kExitBadOptions;
    case CommandLine::Mode::Headless:
        return runHeadless(command.headless, stderr, &hostNameAddress);
    case CommandLine::Mode::Window:
        break;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[]) {
#ifndef Q_OS_WIN
    openMissingStandardStreams();
#endif
    QCoreApplication::setApplicationName(QStringLiteral("keldora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KELDORA_VERSION));
    if (argc > 1) {
#ifdef Q_OS_WIN
        useParentConsole();
#endif
        if (const std::optional<int> status = runWithoutWindow(argc, argv))
            return *status;
    }

    QApplication application(argc, argv);
    return runWindow();
}
