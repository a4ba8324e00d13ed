// The anchor of the start-up benchmark: the least a Qt Widgets program does to show a window.
// Prints "SHOWN <CLOCK_MONOTONIC ns> <VmHWM kB>" once its first frame is painted, then exits.
#include <QApplication>
#include <QWidget>

#include <cstdio>

#include "bench/FirstPaint.h"

using namespace keldora::bench;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    const FirstPaint shown(&window, [] {
        const auto now = monotonicNanoseconds();
        std::printf("SHOWN %lld %ld\n", static_cast<long long>(now), peakMemoryKb());
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    window.show();
    return QApplication::exec();
}
