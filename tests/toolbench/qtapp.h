// One Qt application object per test executable, made on first use on the main thread.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

inline QCoreApplication &qtApp()
{
    static int argc = 1;
    static char name[] = "toolbench_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    return *app;
}

// Spins the GUI thread's event loop until `done` holds or `ms` pass; true when it held.
template <class F> bool spinUntil(F &&done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}
