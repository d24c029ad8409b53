// FlowMonitor: one flow monitor window. It wires a FlowMonitorEngine (the source, the merged
// flows and the refresh on a worker) to its controls and table: it hands the engine its controls
// as an immutable FlowRowsView, shows the rows of each FlowTableSnapshot the engine publishes
// (the GUI thread only swaps them in), keeps the settings of its data source, and offers the
// table's menus, the filter sheet and the export. Windows register in FlowMonitors::shared(),
// which gives them their m_monitor_id.
#pragma once

#include "Bus.h"
#include "Flow.h"
#include "FlowMonitorEngine.h"
#include "FlowMonitors.h"
#include "FlowRows.h"

#include <QHash>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

#include <atomic>
#include <memory>
#include <optional>

class FlowCollector;
class FlowFilter;
class FlowTableMenus;
class Netflow;
class QFileDialog;
class QMenu;
class NumberStepper;
class SettingsTable;
namespace Ui
{
class FlowMonitor;
}

class FlowTableModel;

class FlowMonitor final : public QMainWindow, public FlowCollection, public Listener
{
    Q_OBJECT
public:
    // Column identifiers (the row keys, sort keys and filter keys) and the keys without a column.
    static inline const QString col_id_src_locn = QStringLiteral("src_locn");
    static inline const QString col_id_dst_locn = QStringLiteral("dst_locn");
    static inline const QString col_id_proc_name = QStringLiteral("proc_name");
    static inline const QString col_id_pid = QStringLiteral("pid");
    static inline const QString col_id_idle = QStringLiteral("idle");
    static inline const QString col_id_age = QStringLiteral("age");
    static inline const QString col_id_ip_version = QStringLiteral("ip_version");
    static inline const QString col_id_src_ip = QStringLiteral("src_ip");
    static inline const QString col_id_dst_ip = QStringLiteral("dst_ip");
    static inline const QString col_id_protocol = QStringLiteral("protocol");
    static inline const QString col_id_src_port = QStringLiteral("src_port");
    static inline const QString col_id_dst_port = QStringLiteral("dst_port");
    static inline const QString col_id_packets_in = QStringLiteral("packets_in");
    static inline const QString col_id_packets_out = QStringLiteral("packets_out");
    static inline const QString col_id_bytes_in = QStringLiteral("bytes_in");
    static inline const QString col_id_bytes_out = QStringLiteral("bytes_out");
    static inline const QString col_id_kbps_in = QStringLiteral("kbps_in");
    static inline const QString col_id_kbps_out = QStringLiteral("kbps_out");
    static inline const QString col_id_pps_in = QStringLiteral("pps_in");
    static inline const QString col_id_pps_out = QStringLiteral("pps_out");
    static inline const QString col_id_conn_state = QStringLiteral("conn_state");
    static inline const QString col_id_src_asn = QStringLiteral("src_asn");
    static inline const QString col_id_dst_asn = QStringLiteral("dst_asn");
    static inline const QString BUNDLEPATH = QStringLiteral("bundlepath");
    static inline const QString PROCPATH = QStringLiteral("procpath");
    static inline const QString DSTISO = QStringLiteral("iso_dst");
    static inline const QString SRCISO = QStringLiteral("iso_src");

    struct col_attr {
        bool numeric = false;
        bool isHidden = true;
        double width = 0;
        QString ident;
    };

    // Rows shown in the table and flows sent to the map at most.
    static constexpr int kMaxRows = FlowMonitorEngine::kMaxRows;

    explicit FlowMonitor(QWidget *parent = nullptr);
    ~FlowMonitor() override;

    // The application's side: a new window configured from the settings under `key` (empty: a
    // new monitor), started when `start`, and shown.
    static FlowMonitor *makeFlowMonitor(const QString &key, bool start);
    // The Window menu: the front monitor (a new one when none is open); always a new one.
    static FlowMonitor *openFlowMonitor();
    static FlowMonitor *newFlowMonitor();
    // At launch: one window per saved key ("FlowMonitor_keys"), started when `start`.
    static void openFlowMonitors(bool start);
    // Hands these to the application delegate (menu, launch and quit).
    static void installAppActions();

    // Configuration and settings.
    void setDefaults(const QString &prefix, bool start);
    void loadDefaults(const QString &prefix);
    void saveDefaults();
    QString interface() const;
    QString dataSourceTitle() const;
    void updateWindowTitle();
    void alertNetflowFailed();
    void alertBadIP(const QString &text);

    // The engine behind the window, and its steps as the window's controls drive them.
    FlowMonitorEngine &engine() { return *m_engine; }
    using MonitorState = FlowMonitorEngine::State;
    void startMonitor();
    void stopMonitor() override;
    MonitorState monitorState() const { return m_engine->state(); }
    void addFlow(const Flow &flow) { m_engine->addFlow(flow); }
    void enableToolbarControls();
    void addInterfaceNames();
    void updateStatusField();
    bool running() const { return m_engine->running(); }
    bool paused() const { return m_engine->paused(); }

    // Actions.
    void doMonitor();
    void headerStart();
    void headerPause();
    void headerStop();
    void flagsHaveChanged();
    void clearFlows();
    void useDataSource();
    void searchChanged();
    void setDefaultLayout();
    void helpFlowMonitor();

    // Rows and display.
    // Asks the worker for a refresh; one already waiting is not asked twice.
    void queueRefresh() { m_engine->queueRefresh(); }
    // Copies the controls into the snapshot the worker reads and reloads the table.
    void doUpdateDisplay();
    const QList<FlowRow> &flowData() const { return m_flowdata; }
    // Swaps rows in as a refresh hands them over (tests give rows of their own, and the view
    // they were sorted under when that was another).
    void showRows(QList<FlowRow> rows, std::shared_ptr<const FlowRowsView> madeUnder = {})
    {
        swapRows(m_engine->makeSnapshot(std::move(rows), m_engine->generation(),
                                        std::move(madeUnder)));
    }
    int64_t displayed() const { return m_engine->displayed(); }
    // Refreshes started and rows swapped in so far (tests wait on them).
    int64_t refreshesDone() const { return m_refreshes_done.load(); }
    // The longest a refresh held the flow set's locks so far (ns; benchmarks read it).
    int64_t longestSnapshotHold() const { return m_engine->longestSnapshotHold(); }
    // True when the rows shown were made under the present settings: a refresh begun before a
    // change of columns, names, search or sort shows the old ones until the next.
    bool showsCurrentView() const { return m_shown_view && m_shown_view == currentView(); }
    FlowRowsView view() const;
    // Process attribution and the filter fill these seams.
    void setRowHooks(FlowRowHooks hooks) { m_engine->setRowHooks(std::move(hooks)); }

    // Process attribution of this window's flows. Also read by the flow usage window (through
    // the registry's first monitor) for its process line: getProcInfoForFlow(flow, false,
    // engine().interfaceAddresses()) from any thread.
    FlowProcesses &flowProcesses() { return m_engine->flowProcesses(); }
    // The filter sheet and its condition.
    FlowFilter *flowFilter() const { return m_flowfilter; }
    void filterEditor();
    // The table's menus: the column menu (also under the main menu's "Flow Columns") and the
    // row pop-up (m_popup_menu).
    QMenu *createTableContextMenu();
    FlowTableMenus *tableMenus() const { return m_menus; }
    // The pop-up's actions on the clicked cell.
    void terminateProcess();
    void showInFinder();
    void setPortColor();
    // The table as CSV (the shown columns in view order, the rows as shown), and its saving.
    QString tableCSV() const;
    void saveDocument();
    void saveDocumentAs();
    const std::optional<QUrl> &document() const { return m_document; }
    QFileDialog *savePanel() const;

    // Columns and sorting.
    QHash<QString, col_attr> populate_col_id() const;
    bool colIsHidden(const QString &ident) const;
    // Shows or hides a column; a hidden sort column hands the sort to the first visible one.
    void setColumnHidden(const QString &ident, bool hidden);
    std::optional<QString> firstvisiblecolumn() const;
    void updateSortKey(QString key, bool ascending);

    // FlowCollection.
    void suspend(bool flag) override;
    QString monitorKey() const override
    {
        const QString prefix = ownPrefix();
        return prefix.isEmpty() ? QString() : prefix.chopped(1);
    }
    bool usesNetflow() const override;
    FlowMonitor *monitorWindow() override { return this; }

    // Listener (KEY_NETCONFIG, on the GUI thread).
    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override;
    bool listenOnMainThread() const override { return true; }

    // The running capture, if any (shared with the threads that read its counters).
    std::shared_ptr<FlowCollector> collector() const { return m_engine->collector(); }
    Netflow *netflow() const { return m_engine->netflow(); }
    QString stopReason() const { return m_engine->stopReason(); }
    // The settings prefix this window was configured with (empty for a new monitor).
    const QString &settingsPrefix() const { return m_prefix; }
    // The prefix this monitor saves its settings under and the registry lists it by: its data
    // source's title and ".", or, when another open monitor of the same source holds that, the
    // title with " #2", " #3" ... Held once given, as long as the source stays the same, so that
    // two monitors of one source keep settings and frames of their own.
    QString ownPrefix() const;
    // Whether the monitor keeps the prefix it was given: its source is the one it was given for,
    // or it has none now. Empty for a monitor that has never had a source.
    bool holdsOwnPrefix() const;
    // The settings keys a monitor writes under a prefix.
    QStringList ownedKeys(const QString &prefix) const;
    QMessageBox *alert() const { return m_alert; }

    // The window's controls (its generated form) and the table's model, for tests.
    Ui::FlowMonitor *form() const { return ui; }
    NumberStepper *idleTime() const { return m_idle_time; }
    NumberStepper *updateInterval() const { return m_update_interval; }
    NumberStepper *inactiveInterval() const { return m_inactive; }
    NumberStepper *netflowPort() const { return m_netflow_port; }
    FlowTableModel *model() const { return m_model; }
    // The start/stop button's title while stopped.
    const QString &startTitle() const { return m_start_title; }
    const std::optional<QString> &sortKey() const { return m_sort_key; }
    bool sortAscending() const { return m_sort_ascending; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The settings kept by one control each, under `prefix`, in the order they are read and
    // written.
    SettingsTable controlSettings(const QString &prefix) const;
    void setupProcessesFilterAndMenus();
    void windowWillClose();
    void windowDidBecomeKey();
    // The engine's state changed: the controls, the status line, and a closed window's end.
    void engineStateChanged();
    // A closed window is freed once no source and no refresh of it is under way.
    void freeWhenDone();
    // Shows the rows of one refresh on the GUI thread (made and sorted under its madeUnder;
    // none: under the window's present settings).
    void swapRows(std::shared_ptr<const FlowTableSnapshot> table);
    void showAlert(const QString &text, const QString &info);
    void takeSnapshot();
    std::shared_ptr<const FlowRowsView> currentView() const;
    QString prefixKey(const QString &prefix, const char *name) const;

    Ui::FlowMonitor *ui;
    NumberStepper *m_idle_time = nullptr;
    NumberStepper *m_update_interval = nullptr;
    NumberStepper *m_inactive = nullptr;
    NumberStepper *m_netflow_port = nullptr;
    FlowTableModel *m_model = nullptr;

    QString m_start_title;
    int64_t m_device_sequence = -1;
    std::optional<QHash<QString, col_attr>> m_col_id;
    std::optional<QString> m_sort_key;
    bool m_sort_ascending = true;
    std::optional<QString> m_saved_sort_key;
    bool m_saved_sort_ascending = true;
    int64_t m_maximum_idle = 30;
    bool m_resolve = false;
    int64_t m_dns_timeout = 5;
    int32_t m_proto_filter_flags = 0;

    std::unique_ptr<FlowMonitorEngine> m_engine;
    QList<FlowRow> m_flowdata;
    // A refresh that arrived while a pop-up menu held the display.
    std::shared_ptr<const FlowTableSnapshot> m_held_rows;
    FlowFilter *m_flowfilter = nullptr;
    FlowTableMenus *m_menus = nullptr;
    std::optional<QUrl> m_document; // where Save writes; set by a successful Save As
    QPointer<QFileDialog> m_save_panel;
    QString m_prefix;
    // The prefix ownPrefix gave and the data-source title it was given for.
    mutable QString m_own_prefix;
    mutable QString m_own_source;
    // The prefix the settings were last saved (or read) under.
    QString m_saved_prefix;
    std::atomic<int64_t> m_refreshes_done{0};
    std::shared_ptr<const FlowRowsView> m_shown_view; // the view the shown rows were made under
    QPointer<QMessageBox> m_alert;
    bool m_closed = false;
    bool m_configured = false;
    bool m_free_when_done = false; // closed with work under way: freed when it ends
    bool m_refresh_drained = true;
};
