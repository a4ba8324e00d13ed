#include <QApplication>

#include "app/MainU.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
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
