// A test program: launches as the application does, runs the Tcpdump tool on the interface it
// is given until tcpdump says it listens, prints "capturing", waits for a line on its standard
// input, then quits through the application's own quit and shutdown and leaves at once,
// printing "quit".
#include "ActionMenu.h"
#include "ActionWindow.h"
#include "AppDelegate.h"
#include "Tcpdump.h"
#include "TcpdumpControls.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pathlark"));
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    Tcpdump::registerTool();
    auto *w = new ActionWindow;
    w->show();
    const int tool = ActionMenu::raw(ActionMenu::ActionType::ACT_TCPDUMP);
    w->toolPopUp()->setCurrentIndex(tool);
    w->changeFunction(tool);
    static_cast<TcpdumpControls *>(w->shownPanel())
        ->m_tcpdump_options->setText(
            QStringLiteral("-i %1 -n").arg(QString::fromLocal8Bit(argv[1])));
    w->performAction();
    QElapsedTimer t;
    t.start();
    while (!w->outputText().contains(QStringLiteral("listening on")) && t.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!w->outputText().contains(QStringLiteral("listening on")))
        return 3;
    printf("capturing\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == nullptr)
        return 4;
    QTimer::singleShot(0, [] { AppDelegate::quitApplication(); });
    QApplication::exec();
    delegate.applicationWillTerminate();
    printf("quit\n");
    fflush(stdout);
    _exit(0);
}
