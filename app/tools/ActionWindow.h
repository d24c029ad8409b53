// The network tools window: a host entry with its history, the tool pop-up, the shown tool's
// panel, a header with the run state and the tool's read-only output. The window's tool runner
// does the runs; the window checks the host text, starts and stops them, shows their end and
// queues outside requests.
#pragma once

#include "ActionArgs.h"
#include "ActionMenu.h"
#include "AssociatedObject.h"
#include "BoundedOutputView.h"
#include "Bus.h"
#include "Timeval.h"
#include "ToolRunner.h"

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
class QProgressBar;
class QPushButton;
class QToolButton;
class ToolPanel;

class ActionWindow : public QMainWindow, public Listener, private ToolRunner::Client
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

    // Windows opened since the application started.
    static int windowCount();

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
    // Any thread, before the run's task returns: the header's word once the run has ended, in
    // place of "Completed" (a trace that found no route says so).
    void setEndStatus(const QString &status);
    // Any thread, before the run's task returns: the run ends as failed, for a tool that says
    // why in its output (a program the helper refused to start, or that ended in error).
    void setRunFailed();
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
    bool isBusy() const { return m_runner.busy(); }
    bool isRunning() const { return m_runner.running(); }
    ToolRunner &runner() { return m_runner; }
    std::optional<QUrl> document() const { return m_document; }
    // The tool whose panel is shown.
    ActionMenu::ActionType shownTool() const { return m_function_index; }

    // The window's controls, for the panels' option readers and the tests.
    QLabel *hostLabel() const { return m_host_label; }
    QComboBox *hostEntry() const { return m_hostname; }
    QCheckBox *ipv6Box() const { return m_use_ipv6; }
    QComboBox *toolPopUp() const { return m_function; }
    QPushButton *actionButton() const { return m_action; }
    QProgressBar *progressBar() const { return m_progressbar; }
    QLabel *headerStatus() const { return m_header_status; }
    BoundedOutputView *outputView() const { return m_scroller; }

    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override;
    bool listenOnMainThread() const override { return true; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    struct Request {
        QString name, host, ipVersion;
        QMap<QString, QString> extra;
    };

    void buildMenu();
    void windowWillClose();
    // The runner's client.
    std::any readOptions(ActionMenu::ActionType tool, bool again) override;
    void runTool(const ToolDefinition &def, ActionRun &run) override;
    void runFinished(const ToolRunner::Outcome &outcome) override;
    void endStep(const ToolRunner::Outcome &outcome);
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

    ActionMenu::ActionType m_function_index = ActionMenu::ActionType::ACT_TRACE;
    Timeval m_prog_last_update;
    Timeval m_elapsed_time;
    std::array<ToolPanel *, ActionMenu::COUNT> m_panels{};
    ToolPanel *m_shown_panel = nullptr;
    ToolRunner m_runner{*this};
    std::optional<QUrl> m_document;
    QList<Request> m_requests;
    bool m_start_pending = false;
    // The run ended on a failure (no address, no source address, a refused host).
    bool m_run_failed = false;
    // The run's own word for how it ended; empty for "Completed".
    QString m_end_status;
    bool m_closing = false;
    bool m_closed = false;
    std::atomic<int> m_capture_handlers{0};
    QPointer<QMessageBox> m_sheet;
    QPointer<QFileDialog> m_save_panel;
    QList<QAction *> m_tagged_items;
    QString m_base_title;
};

// The snapshot function of a tool whose options record is a T kept under `key` in the window.
template <class T> std::function<std::any(ActionWindow &)> optionsSnapshot(const QString &key)
{
    return [key](ActionWindow &w) -> std::any {
        return std::shared_ptr<const T>(std::make_shared<T>(*w.options<T>(key)));
    };
}
