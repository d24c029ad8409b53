// A test program: launches as the application does, opens a flow monitor over flows of its own
// and quits the application's own way (the quit, the event loop's end, applicationWillTerminate,
// the exit's last step and main's return) while the monitor's refresh is in the middle of its
// rows. Each row's filter looks the row's process up, as the Process column does. It prints
// "quitting" as the quit begins and "destroyed" once the exit has destroyed the static objects.
// By its argument:
// - "held": the refresh stays at its first row until the static objects are gone, then goes on;
// - "slow": every row takes 50 ms, a table of 100 rows 5 s, well past the exit's wait.
#include "AppDelegate.h"
#include "FlowMonitor.h"
#include "MainThread.h"
#include "NumberedFlows.h"
#include "ProcessAttribution.h"
#include "ui_FlowMonitor.h"

#include <QApplication>
#include <QCheckBox>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{
// The held row's release. Never destroyed: the exit handler and the refresh use it last.
struct Held {
    std::mutex mutex;
    std::condition_variable cond;
    bool holding = false; // a row waits to be let go
    bool letGo = false;
    bool wentOn = false;
};
Held &held()
{
    static Held *h = new Held;
    return *h;
}

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Registered before any of the application's static objects is made, so it runs after their
// destructors: it lets a held row go and waits (10 s at most) until the row has gone on.
void afterStatics()
{
    say("destroyed");
    Held &h = held();
    std::unique_lock<std::mutex> lock(h.mutex);
    h.letGo = true;
    h.cond.notify_all();
    if (h.holding)
        h.cond.wait_for(lock, std::chrono::seconds(10), [&h] { return h.wentOn; });
}
} // namespace

using flowtest::flowNumber;

int main(int argc, char **argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "held") != 0 && std::strcmp(argv[1], "slow") != 0))
        return 2;
    const bool hold = std::strcmp(argv[1], "held") == 0;
    std::atexit(afterStatics);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pathlark"));
    AppDelegate::installFeatures();
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();

    auto *monitor = new FlowMonitor;
    monitor->setDefaults(QString(), false);
    monitor->show();
    monitor->form()->m_show_names->setChecked(false);
    monitor->flagsHaveChanged();
    FlowMonitorEngine &engine = monitor->engine();
    engine.m_flowdb.start();
    for (int i = 0; i < 1000; ++i)
        engine.addFlow(flowNumber(i));
    // Tables in place, so that a lookup reads them.
    ProcessAttribution::shared().refreshNow();

    FlowRowHooks hooks;
    hooks.matches = [hold](const FlowRow &) {
        static std::atomic<bool> first{true};
        if (first.exchange(false)) {
            main_async([] {
                say("quitting");
                AppDelegate::quitApplication();
            });
        }
        Held &h = held();
        if (hold) {
            std::unique_lock<std::mutex> lock(h.mutex);
            h.holding = true;
            h.cond.wait(lock, [&h] { return h.letGo; });
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        (void)ProcessAttribution::shared().lookup(flowNumber(0), {});
        if (hold) {
            std::lock_guard<std::mutex> lock(h.mutex);
            h.wentOn = true;
            h.cond.notify_all();
        }
        return true;
    };
    monitor->setRowHooks(std::move(hooks));
    engine.queueRefresh();

    QApplication::exec();
    delegate.applicationWillTerminate();
    AppDelegate::finishWorkBeforeExit();
    return 0;
}
