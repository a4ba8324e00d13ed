#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app/MainU.h"

#ifndef KELDORA_VERSION
#define KELDORA_VERSION "unknown"
#endif

namespace {

constexpr int kBadOptions = 2;

// Reads the command line. Returns an exit status when the program should end without a window.
std::optional<int> readCommandLine(const QStringList& arguments) {
    QCoreApplication::setApplicationVersion(QStringLiteral(KELDORA_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Sets up a WiFi-to-serial bridge device, forwards a serial port through "
                       "it and shows the traffic both ways."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return kBadOptions;
    }
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "Unexpected argument: %s\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        return kBadOptions;
    }
    return std::nullopt;
}

// --help and --version answer without reaching a window system, so they work without a display.
bool asksForText(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        for (const char* flag : {"-h", "-?", "--help", "--help-all", "-v", "--version"}) {
            if (std::strcmp(argv[i], flag) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    if (asksForText(argc, argv)) {
        QCoreApplication reader(argc, argv);
        return readCommandLine(QCoreApplication::arguments()).value_or(0);
    }
    // QApplication takes the window system's own options (-platform, -style...) out first.
    QApplication application(argc, argv);
    if (const std::optional<int> status = readCommandLine(QCoreApplication::arguments()))
        return *status;
    int result = 0;
    {
        TMainFrm MainFrm;
        MainFrm.show();
        result = QApplication::exec();
        // Leaving this scope runs the window's destruction steps, after the loop has ended
        // and the window is hidden.
        MainFrm.hide();
    }
    return result;
}
