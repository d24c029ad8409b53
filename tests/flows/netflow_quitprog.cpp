// A test program: launches as the application does, starts two NetFlow collectors on the ports
// it is given and prints their process ids. "quit" then quits through the application's
// shutdown and leaves at once (no destructor runs); "hang" waits to be killed.
#include "AppDelegate.h"
#include "Netflow.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pathlark"));
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    auto *first = new Netflow;
    auto *second = new Netflow;
    if (!first->start(atoi(argv[2]), "", {}) || !second->start(atoi(argv[3]), "", {}))
        return 3;
    printf("%d %d\n", int(first->collectorPid()), int(second->collectorPid()));
    fflush(stdout);
    if (strcmp(argv[1], "quit") == 0) {
        delegate.applicationWillTerminate();
        printf("quit\n");
        fflush(stdout);
        _exit(0);
    }
    for (;;)
        pause();
}
