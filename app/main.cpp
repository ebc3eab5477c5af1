#include "app/startup.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // Read by the QApplication's constructor, which loads the platform plugin.
    ChooseQtPlatform();
    QApplication app(argc, argv);
    return RunTavrel(app);
}
