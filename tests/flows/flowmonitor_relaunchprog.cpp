// A test program: launches as the application does (the flow monitors open at the last quit
// reopen), then by its first argument:
// - "make IFNAME": opens two flow monitors from the Window menu on the interface whose pop-up
//   item names IFNAME, gives them different sizes, steppers and boxes, shows the first one's PID
//   column from its header menu, and quits as the application does;
// - "show": prints one line per open monitor, then quits the same way;
// - "gone IFNAME": opens a flow monitor on IFNAME and starts it, removes the interface, then adds
//   a dummy interface once the monitor has stopped, and quits the same way once the pop-up has
//   been rebuilt without IFNAME (prints "stuck" when that does not happen in time);
// - "state": prints one line per open monitor: its settings prefix, interface, whether it runs
//   and the pop-up's items.
#include "AppDelegate.h"
#include "FlowMonitor.h"
#include "FlowMonitors.h"
#include "FlowTableMenus.h"
#include "FlowWindowsInstall.h"
#include "NumberStepper.h"
#include "ui_FlowMonitor.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace
{
// A new monitor window with ifname chosen as its source.
FlowMonitor *newMonitorOn(const QString &ifname)
{
    FlowMonitor::newFlowMonitor();
    FlowMonitor *w = FlowMonitors::shared().monitors().last()->monitorWindow();
    QComboBox *source = w->form()->m_data_source;
    for (int i = 2; i < source->count(); ++i)
        if (source->itemText(i).contains(ifname))
            source->setCurrentIndex(i);
    w->useDataSource();
    return w;
}

void make(const QString &ifname)
{
    const struct {
        int width, height, idle;
        bool tcp, merge, pid;
    } looks[2] = {{1000, 520, 45, false, true, true}, {820, 700, 120, true, false, false}};
    for (const auto &look : looks) {
        FlowMonitor *w = newMonitorOn(ifname);
        w->resize(look.width, look.height);
        w->idleTime()->setIntegerValue(look.idle);
        w->form()->m_show_tcp->setChecked(look.tcp);
        w->form()->m_merge_flows->setChecked(look.merge);
        w->flagsHaveChanged();
        if (look.pid)
            for (QAction *item : w->tableMenus()->columnMenu()->actions())
                if (item->text() == QLatin1String("PID"))
                    item->trigger();
    }
}

void show()
{
    for (FlowCollection *member : FlowMonitors::shared().monitors()) {
        FlowMonitor *w = member->monitorWindow();
        const QHeaderView *header = w->form()->m_tableview->horizontalHeader();
        printf("%s|%s|%dx%d|idle %d|tcp %d|merge %d|pid %d\n",
               qPrintable(w->settingsPrefix()), qPrintable(w->interface()), w->width(),
               w->height(), w->idleTime()->integerValue(), int(w->form()->m_show_tcp->isChecked()),
               int(w->form()->m_merge_flows->isChecked()),
               int(!header->isSectionHidden(flowtable::PID)));
    }
}
void state()
{
    for (FlowCollection *member : FlowMonitors::shared().monitors()) {
        FlowMonitor *w = member->monitorWindow();
        printf("%s|%s|running %d|items %d\n", qPrintable(w->settingsPrefix()),
               qPrintable(w->interface()), int(w->running()), w->form()->m_data_source->count());
    }
}

// Starts a monitor on ifname and takes the interface away; `done` once the monitor has stopped
// and its pop-up has been rebuilt after a further interface came.
void gone(const QString &ifname, const std::function<void(bool)> &done)
{
    FlowMonitor *w = newMonitorOn(ifname);
    w->doMonitor();
    auto *poll = new QTimer(w);
    auto step = std::make_shared<int>(0);
    auto ticks = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, w, [=] {
        if (++*ticks > 600) { // 30 s
            poll->stop();
            done(false);
            return;
        }
        if (*step == 0 && w->running()) {
            std::system(qPrintable(QStringLiteral("ip link del ") + ifname));
            *step = 1;
        } else if (*step == 1 && !w->running()) {
            std::system("ip link add plgone9 type dummy && ip addr add 10.99.237.9/24 dev plgone9 "
                        "&& ip link set plgone9 up");
            *step = 2;
        } else if (*step == 2 && w->interface().isEmpty()) {
            poll->stop();
            done(true);
        }
    });
    poll->start(50);
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pathlark"));
    installFlowWindows();
    AppDelegate delegate;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString ifname = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QTimer::singleShot(0, &delegate, [&] {
        delegate.applicationDidFinishLaunching();
        if (mode == QLatin1String("gone")) {
            gone(ifname, [](bool ok) {
                if (!ok)
                    printf("stuck\n");
                fflush(stdout);
                AppDelegate::quitApplication();
            });
            return;
        }
        if (mode == QLatin1String("make"))
            make(ifname);
        else if (mode == QLatin1String("state"))
            state();
        else
            show();
        fflush(stdout);
        AppDelegate::quitApplication();
    });
    QApplication::exec();
    delegate.applicationWillTerminate();
    return 0;
}
