// The network tools window: a host entry with its history, the tool pop-up, the shown tool's
// panel, a header with the run state and the tool's read-only output. Runs start and end on the
// GUI thread; in between the tool runs on a serial queue of the run's own, polls the run's
// cancel state and waits only on the window condition, which Stop broadcasts.
#pragma once

#include "ActionArgs.h"
#include "ActionMenu.h"
#include "AssociatedObject.h"
#include "AtomicBool.h"
#include "BoundedOutputView.h"
#include "Bus.h"
#include "Condition.h"
#include "Mutex.h"
#include "Timeval.h"
#include "nadr.h"

#include <QFileDialog>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <any>
#include <sys/socket.h>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace Ui
{
class ActionWindow;
}

class ActionWindow;
class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class ToolPanel;

// The cancel state of one run: the tool of that run polls it, so a later run of the same window
// never revives an earlier one.
struct RunState {
    AtomicBool running{true};
    AtomicBool cancelled{false};
};

// What a tool's run function gets: the run's target and its cancel state.
class ActionRun final
{
public:
    ActionRun(ActionWindow &window, std::shared_ptr<RunState> state, ActionMenu::ActionType tool,
              QString host, int family, int dnsTimeout);

    ActionWindow &window;
    const ActionMenu::ActionType tool;
    // The host part of the host entry (empty for tools without one).
    const QString host;
    // AF_INET or AF_INET6, as chosen for this run.
    const int family;
    // The resolved target (tools marked resolved), zero otherwise.
    nadr address{};
    const int dnsTimeout;

    // False once the run was stopped (Stop, a tool switch, the window closing).
    bool running() const { return m_state->running.value(); }
    bool cancelled() const { return m_state->cancelled.value(); }
    // Waits up to usecs on the window condition without holding m_mutex, returning early when
    // the run is stopped; the result is running(). Waits in short slices, since Stop
    // broadcasts without the lock and a wake-up may fall between a check and a wait.
    bool wait(int64_t usecs);
    // The same for a caller that holds the window's m_mutex.
    bool waitLocked(int64_t usecs);

    std::shared_ptr<RunState> state() const { return m_state; }

private:
    std::shared_ptr<RunState> m_state;
};

// One tool of the window: how its panel is made, how the panel is read into the tool's
// options (GUI thread) and how it runs (run queue). A tool without a run function is listed but
// shown as not available.
struct ToolDefinition {
    std::function<ToolPanel *(ActionWindow *, QWidget *parent)> makePanel;
    std::function<void(ActionWindow &)> setupPrefs;
    std::function<void(ActionWindow &, ActionRun &)> run;
    // Repeating tools (Interfaces, Neighbours): refresh after each listing (GUI thread, reads
    // the panel again), whether to go on, and the pause between listings in seconds.
    std::function<void(ActionWindow &)> refresh;
    std::function<bool(ActionWindow &)> continuous;
    std::function<double(ActionWindow &)> interval;
};

class ActionWindow : public QMainWindow, public Listener
{
    Q_OBJECT
public:
    static constexpr int MAX_HOST_NAMES = 128;
    // Output beyond MAX_OUTPUT_LINES lines is cut to its last KEEP_OUTPUT_LINES lines.
    static constexpr int MAX_OUTPUT_LINES = 12500;
    static constexpr int KEEP_OUTPUT_LINES = 10000;
    // Menu item tags whose state depends on the shown tool.
    static constexpr int TAG_EDIT_HOSTS = 1024;
    static constexpr int TAG_EDIT_DNS = 1025;
    static constexpr int TAG_EDIT_WHOIS = 1026;

    explicit ActionWindow(QWidget *parent = nullptr);
    ~ActionWindow() override;

    // Tools register before the first window opens; a later registration shows in windows
    // opened afterwards.
    static void registerTool(ActionMenu::ActionType tool, ToolDefinition definition);
    static ToolDefinition toolDefinition(ActionMenu::ActionType tool);
    // Windows opened since the application started.
    static int windowCount();
    // Tool properties of the dispatch table.
    static bool needsAddress(ActionMenu::ActionType tool);
    static bool followsEnd(ActionMenu::ActionType tool);
    static QString settingsPrefix(ActionMenu::ActionType tool);

    // The per-window options record of a tool: made with its defaults on first use, then the
    // same object for the life of the window.
    template <class T> std::shared_ptr<T> options(const QString &key)
    {
        std::any stored = associatedObject(this, key);
        if (auto *held = std::any_cast<std::shared_ptr<T>>(&stored)) {
            return *held;
        }
        auto made = std::make_shared<T>();
        associateObject(static_cast<QObject *>(this), key, made);
        return made;
    }

    // Actions of the window's controls and menus.
    void performAction() { doFunction(); }
    void changeHostname() { doFunction(); }
    void changeFunction(int index);
    void performClearText();
    void scrollDown();
    void editHostList();
    void editDNSList();
    void editWhoisList();
    void saveDocument();
    void saveDocumentAs();
    void helpAction();
    bool validateMenuItem(int tag) const;

    // Runs (GUI thread unless said otherwise).
    void doFunction();
    void setPreferences(ActionMenu::ActionType tool);
    void stop();
    bool doCancelled();
    void runExternal(const QString &name, const QString &host, const QString &ipVersion,
                     const QMap<QString, QString> &extra);
    // Any thread: hops to the GUI thread.
    void networkErrorAlert(const QString &message);
    // The sheet names IPv6 when the run asked for an IPv6 address.
    void cannotFindName(const QString &host, int family = AF_INET);
    // The ASN tool's failure sheet (ASNLookup.cpp).
    void showASNError(const QString &message);

    // Any thread. setText waits until the text is in place; setTitleStatus does not wait.
    void setText(const QString &text, bool append, bool scroll);
    void setTitleStatus(const QString &status);
    void updateProgressBar(double value, int64_t usec);

    void enableHeaderControls();
    void setFunction();
    void updateHostCombo(const QString &host);
    void loadPrefs();
    void savePrefs();
    void incrementTitle();
    void updateHostEntryDefaults();

    // A capture handler that reports to this window is registered (any thread); the window is
    // freed only after every such handler has been removed and has said so.
    void captureHandlerAdded();
    void captureHandlerRemoved();

    // The proposed file name of Save As.
    QString proposedSaveName() const;
    QString outputText() const;
    ToolPanel *panel(ActionMenu::ActionType tool) const;
    ToolPanel *shownPanel() const;
    QMessageBox *sheet() const { return m_sheet; }
    QFileDialog *savePanel() const { return m_save_panel; }
    bool isBusy() const { return m_busy.value(); }
    std::optional<QUrl> document() const { return m_document; }

    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override;
    bool listenOnMainThread() const override { return true; }

    // Widgets (owned by the window).
    QLabel *m_host_label;
    QComboBox *m_hostname;
    QCheckBox *m_use_ipv6;
    QComboBox *m_function;
    QPushButton *m_action;
    QFrame *m_controls;
    QProgressBar *m_progressbar;
    QLabel *m_header_status;
    QToolButton *m_header_start;
    QToolButton *m_header_stop;
    QProgressBar *m_header_busy;
    QToolButton *m_header_down;
    BoundedOutputView *m_scroller;

    // Run state.
    AtomicBool m_running;
    AtomicBool m_user_cancelled;
    AtomicBool m_busy;
    ActionMenu::ActionType m_function_index = ActionMenu::ActionType::ACT_TRACE;
    // Target and source of the current run: written by the run task before the tool starts,
    // read by the tool on the same queue.
    nadr m_address{};
    nadr m_src_ip{};
    QString m_source_address;
    QString m_source_interface;
    // The window lock and condition shared by the window's tools and their helper queues.
    Mutex m_mutex;
    Condition m_condition;
    Timeval m_prog_last_update;
    Timeval m_elapsed_time;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    struct Request {
        QString name, host, ipVersion;
        QMap<QString, QString> extra;
    };

    void buildMenu();
    void windowWillClose();
    void runTask(std::shared_ptr<ActionRun> run);
    bool resolve(ActionRun &run, nadr &address);
    void runTool(ActionRun &run);
    void endStep(bool resolutionFailed, const QString &host, int family,
                 ActionMenu::ActionType tool, bool scroll);
    // Refuses a run whose host text the tools could not use: says why in the output.
    void refuseRun(const QString &why);
    // The header's word for a run that has ended.
    QString endStatus() const;
    // The run's last GUI-thread step is done: start what waited for it.
    void runEnded();
    void freeWhenDone();
    void showSheet(const QString &message, const QString &informative);
    void writeText(const QString &text, bool append, bool scroll);

    std::unique_ptr<Ui::ActionWindow> ui;
    std::array<ToolPanel *, ActionMenu::COUNT> m_panels{};
    ToolPanel *m_shown_panel = nullptr;
    std::shared_ptr<RunState> m_run;
    std::optional<QUrl> m_document;
    QList<Request> m_requests;
    bool m_start_pending = false;
    // The run ended on a failure (no address, no source address, a refused host).
    bool m_run_failed = false;
    bool m_closing = false;
    bool m_closed = false;
    std::atomic<int> m_capture_handlers{0};
    QPointer<QMessageBox> m_sheet;
    QPointer<QFileDialog> m_save_panel;
    QList<QAction *> m_tagged_items;
    QString m_base_title;
};
