// The application delegate: brings the application's services up in one fixed order at launch,
// reopens the windows that were open at the last quit, keeps the open tool windows, answers the
// main menu, and takes everything down in one fixed order at quit.
#pragma once

#include "ServiceOrder.h"
#include "Shell.h"

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

class QMenu;
class QMenuBar;
class QMessageBox;
class UninstallWindow;
class Donation;

class AppDelegate : public QObject, public Shell::Host
{
    Q_OBJECT
public:
    // The one delegate, while it exists.
    static AppDelegate *shared();

    // Each feature registers its windows, menu items and settings panes with the shell: once,
    // before the delegate is made.
    static void installFeatures();

    AppDelegate();
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // The last step of the quit, as main returns, after applicationWillTerminate: work still
    // running on threads the exit does not join (a window's refresh on the pool, a child's
    // output, a lookup's answer) could reach the objects the exit destroys, so none starts from
    // now on and what is under way is waited for, up to kExitWait. The settings are then saved
    // and the log closed; when the wait ran out the process ends here and nothing is destroyed.
    static void finishWorkBeforeExit();
    static constexpr std::chrono::milliseconds kExitWait{2000};
    // From the quit's start to the process's end, whatever the network does.
    static constexpr std::chrono::milliseconds kQuitBound{3000};
    // When the quit's watchdog (QuitWatchdog, which the application's entry point enables) ends
    // the process: the rest of kQuitBound is for the process's own end, its threads and memory
    // released (up to 0.35 s measured in an address-sanitized build on a busy machine).
    static constexpr std::chrono::milliseconds kQuitWatchdog{2500};
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
    void applicationDidChangeScreenParameters();
    // The user started the application again and that start handed over to this one: the
    // visible windows come forward (minimised ones restored), a tool window over the others and
    // the dialogs over it; with no tool window open a new one opens. Until the launch has shown
    // its windows, nothing.
    void applicationShouldHandleReopen();
    void actionWindowWillClose(QMainWindow *window);
    void toolWindowClosed(QMainWindow *window) override { actionWindowWillClose(window); }

    // Menu actions.
    // A tool window (the tools' registered one, else a placeholder).
    void newActionWindow();
    void showPreferences();
    void checkUpdates();
    void showUninstall();
    void showRepeaters();
    // The bandwidth monitor window: made when none is open, then shown.
    void openBandwidth();
    // The flow usage window (registered under "APP_FlowUsageVisible"): made when none is open.
    void openFlowUsage();
    // The open flow usage window's menu goes under every main menu's flow-usage item, which is
    // then enabled; with none, each item gets its own (empty) submenu back, disabled.
    void setFlowUsageMenu(QMenu *menu) override;
    // The collector samples once a second from launch to quit.
    static void startBandwidthCollector();
    static void stopBandwidthCollector();
    // The flow distribution window (registered by its layer under "APP_FlowDistributionVisible").
    void showFlowDistribution();
    void pathlarkHelp();
    void pathlarkWebSite();
    void showDonate();
    void showAbout();
    // The licence notice of the bundled GeoLite2 City database (rich text), in the About box.
    static QString geoLiteNotice();

    // The main menu, put on every top-level window.
    void buildMainMenu(QMenuBar *bar) override;

    // Features register their windows with the shell (Shell::registerWindow) under their
    // visible flag (one of kWindowVisibleKeys) and the Window menu's title. At quit each flag
    // records whether its window was open; at launch the flagged windows reopen, in
    // kWindowVisibleKeys order.
    QWidget *showRegisteredWindow(const QString &visibleKey);
    // Notes which registered windows are open; the quit actions call it before closing them.
    void recordOpenWindows();
    // Every quit (the menu's, the tray item's, a termination signal): the open windows are noted
    // before they close, so that they reopen at the next launch. The quit's bound starts here.
    static void quitApplication();
    void quit() override { quitApplication(); }

    // Ends the NetFlow collectors an earlier run left, by the process groups recorded in the
    // cache directory (one "PID STARTTIME" line each), and only where the group is still that
    // collector's. True when one was signalled.
    static bool stopLeftoverCollector();
    static QString collectorPidFile();

    // The open tool windows, in the order they were opened.
    QList<QPointer<QMainWindow>> m_action_windows;
    QPointer<UninstallWindow> m_uninstall;
    QPointer<Donation> m_donation;
    // The flow-usage item of every main menu made, and the window menu they carry while open.
    QList<QPointer<QMenu>> m_flow_usage;
    QPointer<QMenu> m_flow_usage_source;

    // The services, in the order they start at launch (they stop in the reverse order at quit).
    const ServiceOrder &services() const { return m_services; }

    // Tells the user, once, that the settings file cannot be written and why (the settings
    // store calls it from its writer); the alert, while it is shown.
    static void settingsCannotBeSaved(const QString &why);
    QPointer<QMessageBox> m_settings_alert;

    static const QStringList kWindowVisibleKeys;
    static const QString kWebSite;
    static const QString kPaymentPage;

private:
    void buildServices();

    ServiceOrder m_services;
    // What the features registered to be made with the shell, in that order.
    QList<std::shared_ptr<void>> m_made;
    QHash<QString, QPointer<QWidget>> m_windows;
    std::optional<QStringList> m_open_at_quit;
    bool m_launched = false;
    bool m_terminated = false;
};

// A tool window placeholder: shown where the tool window goes until that window exists.
class ToolWindowPlaceholder : public QMainWindow
{
    Q_OBJECT
public:
    explicit ToolWindowPlaceholder(QWidget *parent = nullptr);

protected:
    void closeEvent(QCloseEvent *event) override;
};
