// The desktop program; it takes no arguments.
#include "app/CInstanceMutex.h"
#include "app/Program.h"

#include <QApplication>

// Built during static initialisation, before main, so that a second copy finds the lock taken
// before it does anything else; the kernel frees it when this process ends in any way.
CInstanceMutex g_instanceMutex("{TARNWICK}");

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return RunProgram(app, g_instanceMutex);
}
