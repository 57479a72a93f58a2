// The desktop program; it takes no arguments.
#include "ui/appcore/CInstanceMutex.h"
#include "app/Program.h"

#include <QApplication>
#include <csignal>

// Built during static initialisation, before main, so that a second copy finds the lock taken
// before it does anything else; the kernel frees it when this process ends in any way.
CInstanceMutex g_instanceMutex("{TARNWICK}");

int main(int argc, char** argv) {
    // Past a file size limit (ulimit -f) a save then fails like one on a full disk and is
    // reported, instead of the signal ending the program with the run half done.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    return RunProgram(app, g_instanceMutex);
}
