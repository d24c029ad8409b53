// Pathlark's entry point: the application object, its delegate's start-up before the event loop
// and its shutdown after it. Pathlark takes no command-line arguments of its own.
#include "AppDelegate.h"
#include "AppInfo.h"
#include "ApplicationIcon.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pathlark"));
    QApplication::setApplicationVersion(QStringLiteral(PATHLARK_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("pathlark"));
    QApplication::setWindowIcon(applicationIcon());
    QApplication::setQuitOnLastWindowClosed(
        AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    AppDelegate delegate;
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    QApplication::exec();
    delegate.applicationWillTerminate();
    return 0;
}
