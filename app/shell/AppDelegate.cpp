// The application delegate.
#include "AppDelegate.h"

#include "AppInfo.h"
#include "ApplicationIcon.h"
#include "BandwidthInstall.h"
#include "Bus.h"
#include "CacheDNS.h"
#include "ChildProcess.h"
#include "Constants.h"
#include "CurrentLocation.h"
#include "DNSPerfInstall.h"
#include "Defaults.h"
#include "Donation.h"
#include "Execute.h"
#include "ExitGate.h"
#include "Files.h"
#include "FlowViewsInstall.h"
#include "FlowWindowsInstall.h"
#include "GeoLocation.h"
#include "HelpViewer.h"
#include "LocalNetworkInstall.h"
#include "Logger.h"
#include "MACdataStats.h"
#include "MainThread.h"
#include "MapInstall.h"
#include "MasterTimer.h"
#include "Netflow.h"
#include "NetworkConfigMonitor.h"
#include "Path.h"
#include "PathlarkHelper.h"
#include "PrivilegedTask.h"
#include "Preferences.h"
#include "PreferencesDesktop.h"
#include "PreferencesGeneral.h"
#include "PreferencesTracePing.h"
#include "PrivilegedActions.h"
#include "QuitWatchdog.h"
#include "RepeaterStatsWindow.h"
#include "NetworkMonitor.h"
#include "BandwidthCollector.h"
#include "BandwidthWindow.h"
#include "Services.h"
#include "SparklePreferences.h"
#include "ToolsInstall.h"
#include "UninstallWindow.h"
#include "WindowFrame.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <signal.h>
#include <unistd.h>

namespace
{
AppDelegate *g_delegate = nullptr;
}

const QStringList AppDelegate::kWindowVisibleKeys = {QStringLiteral("APP_FlowDistributionVisible"),
                                                     QStringLiteral("APP_FlowMonitorVisible"),
                                                     QStringLiteral("APP_FlowUsageVisible"),
                                                     QStringLiteral("MAP_WindowVisible"),
                                                     QStringLiteral("BW_WindowVisible"),
                                                     QStringLiteral("INSPECTOR_WindowVisible"),
                                                     QStringLiteral("LOCALNETWORK_WindowVisible"),
                                                     QStringLiteral("WIFIMONITOR_WindowVisible"),
                                                     QStringLiteral("DNSSERVERPERF_WindowVisible")};
const QString AppDelegate::kWebSite = QStringLiteral("https://www.pathlark.org/");
const QString AppDelegate::kPaymentPage = QStringLiteral("https://www.pathlark.org/donate");

AppDelegate *AppDelegate::shared()
{
    return g_delegate;
}

void AppDelegate::installFeatures()
{
    installTools();
    installMap();
    installBandwidth();
    installLocalNetwork();
    installDNSPerf();
    installFlowWindows();
    installFlowViews();
}

AppDelegate::AppDelegate()
{
    g_delegate = this;
    Shell::shared().attach(this);
    buildServices();
    for (const Shell::Maker &make : Shell::shared().madeWithShell())
        m_made.append(make());
    // A change of screens redraws the window that provides the desktop picture.
    auto watch = [this](QScreen *screen) {
        connect(screen, &QScreen::geometryChanged, this,
                &AppDelegate::applicationDidChangeScreenParameters);
    };
    for (QScreen *s : QGuiApplication::screens())
        watch(s);
    connect(qApp, &QGuiApplication::screenAdded, this, [this, watch](QScreen *s) {
        watch(s);
        applicationDidChangeScreenParameters();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this,
            &AppDelegate::applicationDidChangeScreenParameters);
}

AppDelegate::~AppDelegate()
{
    for (const QPointer<QMainWindow> &w : m_action_windows)
        delete w.data();
    delete m_uninstall.data();
    delete m_donation.data();
    while (!m_made.isEmpty())
        m_made.removeLast();
    Shell::shared().detach(this);
    if (g_delegate == this)
        g_delegate = nullptr;
}

void AppDelegate::buildServices()
{
    // Each service comes up after those it uses and goes down before them.
    m_services.add(
        QStringLiteral("settings"),
        [] { Defaults::shared().setProblemHandler(&AppDelegate::settingsCannotBeSaved); },
        [] {
            Defaults::shared().setProblemHandler({});
            Defaults::shared().sync();
        });
    m_services.add(
        QStringLiteral("helper client"),
        [] {
            PrivilegedActions::shared().installHelper();
            MasterTimer::shared().start();
        },
        [] {
            MasterTimer::shared().stop();
            // Tool runs as root (tcpdump) end before the helper is told to quit, within a bound.
            PrivilegedTask::terminateAll(SIGINT, std::chrono::seconds(3));
            PathlarkHelper::shared().shutdown();
        });
    // The interface table is built and its change monitor started before any pane or window
    // asks for interfaces.
    m_services.add(
        QStringLiteral("network configuration monitor"), [] { NetworkConfigMonitor::shared(); },
        [] { NetworkConfigMonitor::shared().stop(); });
    m_services.add(
        QStringLiteral("capture monitors"),
        [] {
            stopLeftoverCollector();
            NetworkMonitor::shared();
        },
        [] {
            const Shell &shell = Shell::shared();
            if (shell.flowMonitorActions.stopAll)
                shell.flowMonitorActions.stopAll();
            if (shell.stopNetflowCollectors)
                shell.stopNetflowCollectors();
        });
    m_services.add(
        QStringLiteral("settings panes"), [] { Preferences::shared().loadPreferences(); },
        [] {
            Preferences::shared().savePreferences();
            Preferences::shared().stopMenubar();
        });
    m_services.add(
        QStringLiteral("lookup caches"),
        [] {
            // The geolocation database is prepared on the geolocation service's own queue.
            const PreferencesTracePing *tracePing = Preferences::shared().prefsTracePing;
            GeoLocation::shared().SetupMMDB(tracePing->m_use_mmdb->isChecked(), false,
                                            tracePing->m_mmdb_update_interval->currentIndex());
            Services::serviceByPort(0, QStringLiteral("tcp"), true);
            // The exit's start (finishWorkBeforeExit) ends the name queries still under way.
            CacheDNS::endQueriesAtExit();
            CacheDNS::shared().startCleaner(CacheDNS::CLEAN_INTERVAL);
            if (tracePing->m_use_location_services->isChecked())
                CurrentLocation::shared().start();
        },
        [] {
            // Only the web lookup on the wire is waited for; queued ones are dropped. The
            // database set-up (a copy of the bundled database, a refresh, the open) is waited
            // for: left running, it would go on using what the application's end takes down.
            // A copy under way stops at its next chunk, a refresh's download at once.
            GeoLocation::shared().waitforlocate();
            GeoLocation::shared().stopSetup();
            GeoLocation::shared().drainQueue();
            CacheDNS::shared().stopCleaner();
        });
    m_services.add(QStringLiteral("bandwidth collector"), &AppDelegate::startBandwidthCollector,
                   &AppDelegate::stopBandwidthCollector);
    m_services.add(
        QStringLiteral("hardware address statistics"), [] { MACdataStats::shared(); },
        [] { MACdataStats::shared().clear(); });
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (m_launched)
        return;
    m_launched = true;
    log(QStringLiteral("Pathlark starts."));
    checkToolPaths();
    m_services.startAll();
    const bool background = Preferences::shared().prefsGeneral->m_start_background->isChecked();
    newActionWindow();
    if (background)
        for (const QPointer<QMainWindow> &w : m_action_windows)
            if (!w.isNull())
                w->showMinimized();
    // Windows that were open at the last quit reopen, in the order of their flags.
    const Shell::FlowMonitorActions &flowMonitorActions = Shell::shared().flowMonitorActions;
    for (const QString &key : kWindowVisibleKeys) {
        if (key == QLatin1String("APP_FlowMonitorVisible") && flowMonitorActions.openFlowMonitors &&
            Defaults::shared().loadBool(key, false))
            flowMonitorActions.openFlowMonitors(
                Preferences::shared().prefsGeneral->m_resume_monitors->isChecked());
        if (Shell::shared().window(key) != nullptr && Defaults::shared().loadBool(key, false))
            showRegisteredWindow(key);
    }
    if (Defaults::shared().loadBool(QStringLiteral("BW_WindowVisible"), false))
        openBandwidth();
    // The reminder sits over the first tool window.
    QWidget *over = m_action_windows.isEmpty() ? nullptr : m_action_windows.first().data();
    m_donation = Donation::make(QUrl(kPaymentPage), over);
    if (!m_donation.isNull()) {
        m_donation->setAttribute(Qt::WA_DeleteOnClose);
        if (!Donation::hasDonated()) {
            if (background)
                m_donation->showMinimized();
            else
                m_donation->show();
        }
    }
}

void AppDelegate::applicationWillTerminate()
{
    // A quit that did not pass quitApplication (the last window closed) is bounded from here.
    QuitWatchdog::arm();
    if (m_terminated || !m_launched)
        return;
    m_terminated = true;
    // Each flag records whether its window was open when the quit began.
    if (!m_open_at_quit)
        recordOpenWindows();
    Defaults &d = Defaults::shared();
    for (const QString &key : kWindowVisibleKeys)
        d.saveBool(key, m_open_at_quit->contains(key));
    // Quitting has closed the windows by now: the window's own record says whether it was open.
    d.saveBool(QStringLiteral("BW_WindowVisible"),
               BandwidthWindow::current() != nullptr || gBandwidthWindowReopens);
    m_services.stopAll();
    log(QStringLiteral("Pathlark quits."));
    closeLog();
}

void AppDelegate::finishWorkBeforeExit()
{
    const bool drained = ExitGate::close(std::chrono::steady_clock::now() + kExitWait);
    // Before the teardown, whose end nothing here controls.
    QuitWatchdog::lastWrite();
    if (drained)
        return;
    qWarning("Pathlark: work still running %lld ms after the quit; the process ends without "
             "its exit's clean-up",
             static_cast<long long>(kExitWait.count()));
    std::fflush(nullptr);
    ::_exit(0);
}

void AppDelegate::settingsCannotBeSaved(const QString &why)
{
    main_async([why] {
        AppDelegate *d = shared();
        if (d == nullptr || !d->m_settings_alert.isNull())
            return;
        QWidget *over = QApplication::activeWindow();
        if (over == nullptr && !d->m_action_windows.isEmpty())
            over = d->m_action_windows.first().data();
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Settings Cannot Be Saved"),
                                    tr("Pathlark cannot save its settings.\n\n%1.\n\nChanges "
                                       "made now apply until Pathlark quits and are lost then; "
                                       "the settings saved before are left as they are.")
                                        .arg(why),
                                    QMessageBox::Close, over);
        box->setTextFormat(Qt::PlainText);
        box->setWindowModality(Qt::NonModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        d->m_settings_alert = box;
        box->show();
    });
}

void AppDelegate::applicationDidChangeScreenParameters()
{
    Broadcast(DESKTOP_PREFS_KEY, PreferencesDesktopUpdate{true}, true);
}

void AppDelegate::applicationShouldHandleReopen()
{
    if (!m_launched || m_terminated)
        return;
    m_action_windows.removeIf([](const QPointer<QMainWindow> &w) { return w.isNull(); });
    const bool opened = m_action_windows.isEmpty();
    if (opened)
        newActionWindow();
    // Other windows first, then the first tool window over them, then the dialogs (a reminder,
    // an alert) over it as they were; the last one raised is the active one.
    QWidget *const front = m_action_windows.first().data();
    QList<QWidget *> order, dialogs;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w == front || !w->isVisible())
            continue;
        if (w->windowType() == Qt::Window)
            order << w;
        else if (w->windowType() == Qt::Dialog)
            dialogs << w;
    }
    order << front << dialogs;
    for (QWidget *w : order) {
        if (w->isMinimized())
            w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        w->raise();
    }
    order.last()->activateWindow();
    log(QStringLiteral("Started again: %1 window(s) brought forward%2.")
            .arg(order.size())
            .arg(opened ? QStringLiteral(", a new tool window among them") : QString()));
}

void AppDelegate::actionWindowWillClose(QMainWindow *window)
{
    m_action_windows.removeIf(
        [window](const QPointer<QMainWindow> &w) { return w.isNull() || w.data() == window; });
}

void AppDelegate::newActionWindow()
{
    // A tool window frees itself once its run has ended; the placeholder goes when closed.
    const auto &factory = Shell::shared().toolWindowFactory;
    QMainWindow *window = factory ? factory() : nullptr;
    if (window == nullptr) {
        window = new ToolWindowPlaceholder;
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    buildMainMenu(window->menuBar());
    // A window with a stored frame opens where it was left; any other opens a little below and
    // right of the previous one, the first centred.
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (screen != nullptr && !WindowFrame::restored(window)) {
        const QRect avail = screen->availableGeometry();
        const int offset = 28 * static_cast<int>(m_action_windows.size() % 8);
        QRect frame(QPoint(0, 0), window->size());
        frame.moveCenter(avail.center());
        window->move(frame.topLeft() + QPoint(offset, offset));
    }
    m_action_windows.append(window);
    window->show();
}

void AppDelegate::showPreferences()
{
    Preferences::shared().showPreferences();
}

void AppDelegate::checkUpdates()
{
    Preferences::shared().prefsUpdate->checkForUpdates();
}

void AppDelegate::showUninstall()
{
    if (m_uninstall.isNull())
        m_uninstall = new UninstallWindow;
    m_uninstall->show();
    m_uninstall->raise();
    m_uninstall->activateWindow();
}

void AppDelegate::openBandwidth()
{
    BandwidthWindow *w = BandwidthWindow::current();
    if (w == nullptr)
        w = new BandwidthWindow;
    w->show();
    w->raise();
    w->activateWindow();
}

void AppDelegate::showFlowDistribution()
{
    showRegisteredWindow(QStringLiteral("APP_FlowDistributionVisible"));
}

void AppDelegate::openFlowUsage()
{
    showRegisteredWindow(QStringLiteral("APP_FlowUsageVisible"));
}

void AppDelegate::setFlowUsageMenu(QMenu *menu)
{
    m_flow_usage_source = menu;
    m_flow_usage.removeIf([](const QPointer<QMenu> &item) { return item.isNull(); });
    for (const QPointer<QMenu> &item : m_flow_usage) {
        // The window's actions are shared, not copied: their check marks stay in step.
        for (QAction *a : item->actions())
            item->removeAction(a);
        if (menu != nullptr)
            item->addActions(menu->actions());
        item->setEnabled(menu != nullptr);
    }
}

void AppDelegate::startBandwidthCollector()
{
    BandwidthCollector &collector = BandwidthCollector::shared();
    collector.m_interval_timer = std::make_unique<Repeater>(QStringLiteral("bandwidth.collector"));
    collector.m_interval_timer->start(1.0, [&collector] { collector.runCollector(); });
}

void AppDelegate::stopBandwidthCollector()
{
    BandwidthCollector &collector = BandwidthCollector::shared();
    if (collector.m_interval_timer) {
        collector.m_interval_timer->stop();
        collector.m_interval_timer.reset();
    }
}

void AppDelegate::showRepeaters()
{
    RepeaterStatsWindow::show();
}

void AppDelegate::pathlarkHelp()
{
    HelpViewer::openPage(QStringLiteral("index"));
}

void AppDelegate::pathlarkWebSite()
{
    openurl(QUrl(kWebSite));
}

void AppDelegate::showDonate()
{
    if (m_donation.isNull()) {
        m_donation = Donation::make(QUrl(kPaymentPage));
        if (m_donation.isNull())
            return;
        m_donation->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_donation->show();
    m_donation->raise();
}

void AppDelegate::showAbout()
{
    QMessageBox::about(QApplication::activeWindow(), tr("About Pathlark"),
                       tr("<h3>%1</h3><p>Network diagnostics: traceroute, ping and the tools a "
                          "network engineer reaches for.</p><p>%2</p>")
                           .arg(AppBundleVersionName().toHtmlEscaped(), geoLiteNotice()));
}

QString AppDelegate::geoLiteNotice()
{
    return tr("This product includes GeoLite2 data created by MaxMind, available from "
              "<a href=\"https://www.maxmind.com\">https://www.maxmind.com</a>, under the "
              "<a href=\"https://creativecommons.org/licenses/by-sa/4.0/\">Creative Commons "
              "Attribution-ShareAlike 4.0 International License</a> (CC BY-SA 4.0).");
}

void AppDelegate::buildMainMenu(QMenuBar *bar)
{
    QMenu *app = bar->addMenu(tr("&Pathlark"));
    app->addAction(tr("About Pathlark"), this, &AppDelegate::showAbout);
    app->addSeparator();
    app->addAction(tr("Settings…"), QKeySequence::Preferences, this, &AppDelegate::showPreferences);
    app->addAction(tr("Check for Updates…"), this, &AppDelegate::checkUpdates);
    app->addSeparator();
    app->addAction(tr("Uninstall Pathlark…"), this, &AppDelegate::showUninstall);
    app->addSeparator();
    app->addAction(tr("Quit Pathlark"), QKeySequence::Quit, qApp, &AppDelegate::quitApplication);

    QMenu *window = bar->addMenu(tr("&Window"));
    window->addAction(tr("New Tool Window"), QKeySequence::New, this,
                      &AppDelegate::newActionWindow);
    window->addAction(tr("Bandwidth Monitor"), this, &AppDelegate::openBandwidth);
    const Shell::FlowMonitorActions &flowMonitorActions = Shell::shared().flowMonitorActions;
    if (flowMonitorActions.openFlowMonitor)
        window->addAction(tr("Flow Monitor"), this,
                          [] { Shell::shared().flowMonitorActions.openFlowMonitor(); });
    if (flowMonitorActions.newFlowMonitor)
        window->addAction(tr("New Flow Monitor"), this,
                          [] { Shell::shared().flowMonitorActions.newFlowMonitor(); });
    if (flowMonitorActions.newFlowMonitor) {
        // The columns of the monitor that built its column menu last.
        QAction *columns = window->addAction(tr("Flow Columns"));
        columns->setMenu(new QMenu(window));
        connect(window, &QMenu::aboutToShow, columns, [columns] {
            const QPointer<QMenu> &menu = Shell::shared().flowColumnsMenu;
            columns->setMenu(menu ? menu.data() : nullptr);
            columns->setEnabled(!menu.isNull());
        });
    }
    window->addSeparator();
    bool registered = false;
    for (const QString &key : kWindowVisibleKeys) {
        const Shell::Window *entry = Shell::shared().window(key);
        if (entry == nullptr)
            continue;
        window->addAction(entry->title, this, [this, key] { showRegisteredWindow(key); });
        registered = true;
    }
    if (registered)
        window->addSeparator();
    window->addAction(tr("Repeaters"), this, &AppDelegate::showRepeaters);

    QMenu *flowUsage = bar->addMenu(tr("Flow &Usage"));
    m_flow_usage.append(flowUsage);
    if (!m_flow_usage_source.isNull())
        flowUsage->addActions(m_flow_usage_source->actions());
    flowUsage->setEnabled(!m_flow_usage_source.isNull());

    QMenu *help = bar->addMenu(tr("&Help"));
    help->addAction(tr("Pathlark Help"), QKeySequence::HelpContents, this,
                    &AppDelegate::pathlarkHelp);
    help->addAction(tr("Pathlark Web Site"), this, &AppDelegate::pathlarkWebSite);
    help->addSeparator();
    help->addAction(tr("Donate…"), this, &AppDelegate::showDonate);
}

QWidget *AppDelegate::showRegisteredWindow(const QString &visibleKey)
{
    const Shell::Window *entry = Shell::shared().window(visibleKey);
    if (entry == nullptr || !entry->open)
        return nullptr;
    QWidget *w = entry->open();
    if (w != nullptr) {
        m_windows.insert(visibleKey, w);
        if (auto *main = qobject_cast<QMainWindow *>(w); main != nullptr && main->menuBar()->actions().isEmpty())
            buildMainMenu(main->menuBar());
    }
    return w;
}

void AppDelegate::quitApplication()
{
    QuitWatchdog::arm();
    if (AppDelegate *d = shared())
        d->recordOpenWindows();
    QApplication::closeAllWindows();
    QCoreApplication::quit();
}

void AppDelegate::recordOpenWindows()
{
    QStringList open;
    for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it)
        if (!it.value().isNull() && it.value()->isVisible())
            open.append(it.key());
    // The flow monitors stop and their list is saved before their windows close and leave it.
    const Shell::FlowMonitorActions &flowMonitorActions = Shell::shared().flowMonitorActions;
    if (flowMonitorActions.saveKeys && !m_open_at_quit) {
        if (flowMonitorActions.stopAll)
            flowMonitorActions.stopAll();
        if (flowMonitorActions.saveKeys())
            open.append(QStringLiteral("APP_FlowMonitorVisible"));
    }
    m_open_at_quit = open;
}

QString AppDelegate::collectorPidFile()
{
    return Netflow::collectorPidFile();
}

bool AppDelegate::stopLeftoverCollector()
{
    const QString pidFile = collectorPidFile();
    QFile f(pidFile);
    if (pidFile.isEmpty() || !f.open(QIODevice::ReadOnly))
        return false;
    const QStringList lines =
        QString::fromLatin1(f.read(64 * 1024)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    f.close();
    QFile::remove(pidFile);
    bool ended = false;
    for (const QString &line : lines) {
        const QStringList parts = line.simplified().split(QLatin1Char(' '));
        bool okPid = false, okStart = false;
        const qint64 pid = parts.value(0).toLongLong(&okPid);
        const qulonglong started = parts.value(1).toULongLong(&okStart);
        if (parts.size() != 2 || !okPid || !okStart || pid <= 1 || pid > 0x3fffffff)
            continue;
        // The collector rewrites its command line, so it is known by its executable; the
        // recorded start time tells it from a later process that got the same pid. Its print
        // plug-in outlives a killed core for a while, in the core's group: a member of that
        // group started no earlier than the core is one of them.
        bool ours = false;
        for (const pid_t member : ChildProcess::groupMembers(pid_t(pid))) {
            const unsigned long long memberStart = ChildProcess::startTime(member);
            if (pidpath(member) == NFACCTD &&
                (member == pid ? memberStart == started : memberStart >= started)) {
                ours = true;
                break;
            }
        }
        if (!ours)
            continue;
        if (::kill(static_cast<pid_t>(-pid), SIGKILL) != 0) {
            log(QStringLiteral("could not end the NetFlow collector %1: %2")
                    .arg(pid)
                    .arg(strerror(errno)));
            continue;
        }
        log(QStringLiteral("ended the NetFlow collector %1 left by an earlier run").arg(pid));
        ended = true;
    }
    return ended;
}

ToolWindowPlaceholder::ToolWindowPlaceholder(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("ActionWindow"));
    setWindowTitle(QStringLiteral("Pathlark"));
    setWindowIcon(applicationIcon());
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    auto *icon = new QLabel(central);
    icon->setPixmap(applicationIcon().pixmap(96, 96));
    icon->setAlignment(Qt::AlignCenter);
    auto *title = new QLabel(QStringLiteral("<h2>Pathlark</h2>"), central);
    title->setAlignment(Qt::AlignCenter);
    auto *text = new QLabel(tr("The network tools will appear in this window."), central);
    text->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(icon);
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addStretch();
    setCentralWidget(central);
    statusBar()->showMessage(AppBundleVersionName());
    resize(720, 480);
}

void ToolWindowPlaceholder::closeEvent(QCloseEvent *event)
{
    Shell::shared().toolWindowClosed(this);
    QMainWindow::closeEvent(event);
}
