#include "app/WindowRun.h"

#include <QApplication>

#include "app/MainU.h"
#include "platform/TerminationSignals.h"

namespace keldora {

int runWindow(MainSeams seams) {
    // Before the window, so that from its first moment a signal ends it in order.
    TerminationSignals termination;
    seams.stopRequested = [] { return TerminationSignals::requested(); };
    int result = 0;
    {
        TMainFrm MainFrm(std::move(seams));
        QObject::connect(&termination, &TerminationSignals::terminationRequested, &MainFrm,
                         [&MainFrm] { MainFrm.close(); });
        MainFrm.show();
        result = QApplication::exec();
        // Leaving this scope runs the window's destruction steps, after the loop has ended
        // and the window is hidden.
        MainFrm.hide();
    }
    return result;
}

} // namespace keldora
