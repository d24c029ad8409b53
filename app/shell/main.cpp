// Pathlark's entry point: one copy per user, the application object, its delegate's start-up
// before the event loop and its shutdown after it. Pathlark takes no command-line arguments of
// its own.
#include "AppDelegate.h"
#include "ApplicationIcon.h"
#include "Defaults.h"
#include "QuitWatchdog.h"
#include "SingleInstance.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
int g_signalPipe[2] = {-1, -1};

// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl-C in a terminal, the launching terminal closed or
// the session ending) end the application through its normal shutdown, so that what windows
// save as they close is saved: the handler only writes a byte that the event loop reads.
void onSignal(int)
{
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &b, 1);
}

void quitOnSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
        char b = 0;
        [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &b, 1);
        notifier->setEnabled(false);
        AppDelegate::quitApplication();
    });
    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &sa, nullptr);
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pathlark"));
    QApplication::setApplicationVersion(QStringLiteral(PATHLARK_VERSION));
    // A second start for the same settings hands over to the running copy and ends here, before
    // it touches the helper, the settings, the log or a collector the running copy owns. One that
    // cannot hand over says why on screen (it has no window otherwise) and fails.
    QString failure;
    std::unique_ptr<SingleInstance> instance =
        SingleInstance::claim(QFileInfo(Defaults::defaultPath()).absolutePath(), &failure);
    if (!instance) {
        if (failure.isEmpty())
            return 0;
        QMessageBox::critical(nullptr, QApplication::applicationName(), failure);
        return 1;
    }
    QApplication::setDesktopFileName(QStringLiteral("pathlark"));
    QApplication::setWindowIcon(applicationIcon());
    QApplication::setQuitOnLastWindowClosed(
        AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    quitOnSignals();

    AppDelegate::installFeatures();
    AppDelegate delegate;
    QObject::connect(instance.get(), &SingleInstance::reopenRequested, &delegate,
                     &AppDelegate::applicationShouldHandleReopen);
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    // The process ends at most kQuitBound after the quit began, however long Qt's teardown
    // waits (its host lookups, with a name server that never answers).
    QuitWatchdog::enable(AppDelegate::kQuitWatchdog);
    QApplication::exec();
    // Later starts wait for the lock, which is held until the quit has told the helper.
    instance->stopListening();
    delegate.applicationWillTerminate();
    AppDelegate::finishWorkBeforeExit();
    // The lock goes with the process, after the static objects (the settings' last write among
    // them): a later start runs only once nothing of this one is left.
    static const SingleInstance *const heldToTheEnd = instance.release();
    (void)heldToTheEnd;
    return 0;
}
