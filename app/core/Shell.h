// The application shell as the layers below it see it. Each feature's install function
// registers here the windows it opens (the one window registry: a visible flag, a Window menu
// title and how the window opens), its settings panes, and what it needs made with the shell
// and done at quit; the shell (app/shell) reads the registrations at start-up and attaches
// itself for the few requests windows make of it: their main menu, quitting, the flow usage
// menu. A layer tested without the shell makes the same calls; the requests then do nothing.
// GUI thread only.
#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

class PreferencesPane;
class QMainWindow;
class QMenu;
class QMenuBar;
class QWidget;

class Shell
{
public:
    // What the shell does for windows; the application delegate provides it.
    class Host
    {
    public:
        virtual ~Host() = default;
        virtual void buildMainMenu(QMenuBar *bar) = 0;
        virtual void setFlowUsageMenu(QMenu *menu) = 0;
        virtual void toolWindowClosed(QMainWindow *window) = 0;
        virtual void quit() = 0;
    };

    static Shell &shared();

    // The shell attaches itself while it runs.
    void attach(Host *host) { m_host = host; }
    void detach(const Host *host);
    Host *host() const { return m_host; }

    // Requests of windows; nothing happens without a shell, except that quitting closes the
    // windows and ends the event loop.
    void buildMainMenu(QMenuBar *bar);
    void setFlowUsageMenu(QMenu *menu);
    void toolWindowClosed(QMainWindow *window);
    void quitApplication();

    // ---- The window registry. A window opens from the Window menu under its title; at quit
    // its visible flag records whether it was open, and at launch the flagged windows reopen.
    using Opener = std::function<QWidget *()>;
    struct Window {
        QString title;
        Opener open;
    };
    void registerWindow(const QString &visibleKey, const QString &menuTitle, Opener open);
    // The registration under that flag, or null.
    const Window *window(const QString &visibleKey) const;
    // The window open under that flag (a window of which there is one at a time notes itself
    // with setOpenWindow, and clears itself as it goes), or null.
    QWidget *openWindow(const QString &visibleKey) const;
    template <class W>
    W *openWindowAs(const QString &visibleKey) const
    {
        return qobject_cast<W *>(openWindow(visibleKey));
    }
    void setOpenWindow(const QString &visibleKey, QWidget *window);
    // The window goes: the flag has none open, unless another window took it meanwhile.
    void windowClosed(const QString &visibleKey, const QWidget *window);

    // The tool window, made for "New Tool Window" and at launch (a placeholder without one).
    std::function<QMainWindow *()> toolWindowFactory;

    // The flow monitors, of which several may be open: the Window menu's "Flow Monitor" (the
    // front one, else a new one) and "New Flow Monitor", the reopening at launch (started or
    // not), stopping them all at quit, and, before the windows close at quit, saving the list
    // of open monitors and emptying the registry (true when any was open).
    struct FlowMonitorActions {
        std::function<void()> openFlowMonitor;
        std::function<void()> newFlowMonitor;
        std::function<void(bool start)> openFlowMonitors;
        std::function<void()> stopAll;
        std::function<bool()> saveKeys;
    };
    FlowMonitorActions flowMonitorActions;
    // The column menu of the flow monitor that built one last (none once it closed): the main
    // menu's "Flow Columns" shows it.
    QPointer<QMenu> flowColumnsMenu;

    // Objects the shell makes when it starts, in registration order, and drops in the reverse
    // order when it ends (the statistics inspector). A second registration under a name
    // replaces the first, so an install may run twice.
    using Maker = std::function<std::shared_ptr<void>()>;
    void registerMadeWithShell(const QString &name, Maker make);
    QList<Maker> madeWithShell() const;

    // Stops every running NetFlow collector; set by the flows engine once one runs, called at
    // quit before the helper is told to quit.
    std::function<void()> stopNetflowCollectors;

    // The menu-bar item (the bandwidth feature's): the General pane shows it in a display type
    // (0 icon, 1 bandwidth, 2 graph), hides it (it goes once its own menu has returned), asks
    // whether it is shown, and removes it at once when the pane goes.
    struct MenubarItem {
        std::function<void(int displayType)> show;
        std::function<void()> hide;
        std::function<bool()> shown;
        std::function<void()> destroy;
    };
    MenubarItem menubarItem;

    // ---- Settings panes of features, shown in the settings window in `order` among the
    // shell's own (General 10, Trace and Ping 20, Desktop 50, Update 60); the order identifies
    // the pane (a second registration replaces the first). The window makes each pane once,
    // loads them at start-up and saves them at quit.
    struct Pane {
        int order = 0;
        std::function<PreferencesPane *()> make;
        std::function<void(PreferencesPane *)> load;
        std::function<void(PreferencesPane *)> save;
    };
    void registerPane(Pane pane);
    QList<Pane> panes() const;
    // A feature's pane may be made before the settings window takes it (by a window that shows
    // it first): one that no settings window took by the application's end goes then.
    void dropAtExitUnlessTaken(PreferencesPane *pane);

private:
    Host *m_host = nullptr;
    QHash<QString, Window> m_windows;
    QHash<QString, QPointer<QWidget>> m_open;
    QList<std::pair<QString, Maker>> m_made;
    QList<Pane> m_panes;
    QList<QPointer<QWidget>> m_untaken;
};
