// The flow monitor window (see FlowMonitor.h). Longer than our usual file: it is the one place
// where the window's form meets the engine (controls, settings, columns and sorting, the table's
// menus, process actions and export), each part small and tied to the form's widgets.
#include "FlowMonitor.h"

#include "ui_FlowMonitor.h"

#include "ActionArgs.h"
#include "Colours.h"
#include "Defaults.h"
#include "SettingsTable.h"
#include "FlowCollector.h"
#include "FlowFilter.h"
#include "FlowTableMenus.h"
#include "FlowTableModel.h"
#include "HelpViewer.h"
#include "Inspector.h"
#include "MapTrajectories.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "NumberStepper.h"
#include "ProcessActions.h"
#include "SavePanel.h"
#include "Sheets.h"
#include "Strings.h"
#include "TrafficSuspension.h"
#include "WindowFrame.h"
#include "Csv.h"
#include "Files.h"
#include "SettingsSnapshot.h"
#include "Shell.h"

#include <QCloseEvent>
#include <QLocale>
#include <QFileDialog>
#include <QMenuBar>
#include <QHeaderView>
#include <QRegularExpression>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <utility>
#include <tuple>

using namespace flowtable;

namespace
{
// Settings names, each after the monitor's prefix.
constexpr const char *S_IDLE = "FLOW_MONITOR_Idle";
constexpr const char *S_UPDATE_INTERVAL = "FLOW_MONITOR_Update_interval";
constexpr const char *S_INACTIVE = "FLOW_MONITOR_Inactive_interval";
constexpr const char *S_NETFLOW_PORT = "FLOW_MONITOR_Netflow_port";
constexpr const char *S_NETFLOW_HOST = "FLOW_MONITOR_Netflow_host";
constexpr const char *S_SHOW_NAMES = "FLOW_MONITOR_Show_names";
constexpr const char *S_SHOW_TCP = "FLOW_MONITOR_Show_TCP";
constexpr const char *S_SHOW_UDP = "FLOW_MONITOR_Show_UDP";
constexpr const char *S_SHOW_OTHER = "FLOW_MONITOR_Show_Other";
constexpr const char *S_SHOW_IPV4 = "FLOW_MONITOR_Show_IPV4";
constexpr const char *S_SHOW_IPV6 = "FLOW_MONITOR_Show_IPV6";
constexpr const char *S_MERGE = "FLOW_MONITOR_Merge_Flows";
constexpr const char *S_PROMISCUOUS = "FLOW_MONITOR_Promiscuous";
constexpr const char *S_SORT_KEY = "FLOW_MONITOR_SortKey";
constexpr const char *S_ASCENDING = "FLOW_MONITOR_Ascending";
constexpr const char *S_INTERFACE = "FLOW_MONITOR_interface";
constexpr const char *S_USE_NETFLOW = "FLOW_MONITOR_Use_Netflow";
// The window's frame as WindowFrame writes it; earlier versions kept QWidget::saveGeometry's
// bytes in base64 here, which are still read.
constexpr const char *S_WINDOW = "FLOW_MONITOR_window";
// The shown columns, each "identifier width", in table order.
constexpr const char *S_COLUMNS = "FLOW_MONITOR_Columns";

// Every setting a monitor saves under its prefix (besides its filter's condition).
constexpr const char *kSettingNames[] = {
    S_IDLE,      S_UPDATE_INTERVAL, S_INACTIVE,    S_NETFLOW_PORT, S_NETFLOW_HOST, S_SHOW_NAMES,
    S_SHOW_TCP,  S_SHOW_UDP,        S_SHOW_OTHER,  S_SHOW_IPV4,    S_SHOW_IPV6,    S_MERGE,
    S_PROMISCUOUS, S_SORT_KEY,      S_ASCENDING,   S_INTERFACE,    S_USE_NETFLOW,  S_WINDOW,
    S_COLUMNS};

// Interfaces listed in the pop-up: up, with an address.
constexpr uint32_t kListedInterfaces = 3;
} // namespace

// ---- Construction and the window's settings ----

FlowMonitor::FlowMonitor(QWidget *parent) : QMainWindow(parent), ui(new Ui::FlowMonitor)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    m_engine = std::make_unique<FlowMonitorEngine>();
    connect(m_engine.get(), &FlowMonitorEngine::stateChanged, this,
            &FlowMonitor::engineStateChanged);
    connect(m_engine.get(), &FlowMonitorEngine::tableReady, this, &FlowMonitor::swapRows);
    connect(m_engine.get(), &FlowMonitorEngine::tick, this, &FlowMonitor::updateStatusField);
    connect(m_engine.get(), &FlowMonitorEngine::netflowFailed, this,
            &FlowMonitor::alertNetflowFailed);
    ui->m_data_source->insertSeparator(1);

    m_start_title = ui->m_start_stop->text();
    m_model = new FlowTableModel(
        &m_flowdata,
        [this](const QString &key, bool ascending) {
            if (m_sort_key == key && m_sort_ascending == ascending)
                return;
            updateSortKey(key, ascending);
            queueRefresh();
        },
        this);
    ui->m_tableview->setModel(m_model);
    QHeaderView *header = ui->m_tableview->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->setSortIndicatorShown(true);
    header->setHighlightSections(false);
    ui->m_tableview->verticalHeader()->setVisible(false);
    ui->m_tableview->verticalHeader()->setDefaultSectionSize(
        QFontMetrics(smallFixedPitchFont()).height() + 4);
    ui->m_tableview->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);

    m_col_id = populate_col_id();
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        const ColumnSpec &spec = kColumns[size_t(c)];
        header->resizeSection(c, spec.width);
        ui->m_tableview->setColumnHidden(c, !spec.visible);
        col_attr &attr = (*m_col_id)[keyName(c)];
        attr.isHidden = !spec.visible;
        attr.width = spec.width;
    }

    m_idle_time = new NumberStepper(ui->m_ph_idle_time, 0, 10000, 1, 30);
    m_update_interval = new NumberStepper(ui->m_ph_update_interval, 1, 10000, 1, 4);
    m_inactive = new NumberStepper(ui->m_ph_inactive, 1, 1000000, 1, 3600);
    m_netflow_port = new NumberStepper(ui->m_ph_netflow_port, 1024, 65535, 1, 2100);

    connect(ui->m_start_stop, &QPushButton::clicked, this, &FlowMonitor::doMonitor);
    connect(ui->m_header_start, &QToolButton::clicked, this, &FlowMonitor::headerStart);
    connect(ui->m_header_pause, &QToolButton::clicked, this, &FlowMonitor::headerPause);
    connect(ui->m_header_stop, &QToolButton::clicked, this, &FlowMonitor::headerStop);
    connect(ui->m_clear, &QToolButton::clicked, this, &FlowMonitor::clearFlows);
    connect(ui->m_help, &QToolButton::clicked, this, &FlowMonitor::helpFlowMonitor);
    connect(ui->m_data_source, &QComboBox::activated, this, &FlowMonitor::useDataSource);
    connect(ui->m_search, &QLineEdit::textChanged, this, &FlowMonitor::searchChanged);
    for (QCheckBox *box : {ui->m_show_names, ui->m_show_tcp, ui->m_show_udp, ui->m_show_other,
                           ui->m_show_ipv4, ui->m_show_ipv6, ui->m_merge_flows,
                           ui->m_promiscuous_mode})
        connect(box, &QCheckBox::clicked, this, &FlowMonitor::flagsHaveChanged);
    for (NumberStepper *stepper : {m_idle_time, m_update_interval, m_inactive})
        connect(stepper, &NumberStepper::valueChanged, this, &FlowMonitor::doUpdateDisplay);
    connect(m_netflow_port, &NumberStepper::valueChanged, this,
            [this] { updateWindowTitle(); });

    takeSnapshot();
    AddListener(KEY_NETCONFIG, this);
    setupProcessesFilterAndMenus();
}

FlowMonitor::~FlowMonitor()
{
    windowWillClose();
    // The engine's last words find no window.
    m_engine->disconnect(this);
    // The table must not ask for rows once they are gone.
    ui->m_tableview->setModel(nullptr);
    delete ui;
}

QHash<QString, FlowMonitor::col_attr> FlowMonitor::populate_col_id() const
{
    QHash<QString, col_attr> attrs;
    for (int c = 0; c < COLUMN_COUNT; ++c)
        attrs.insert(keyName(c), col_attr{kColumns[size_t(c)].numeric, true, 0, keyName(c)});
    return attrs;
}

QString FlowMonitor::prefixKey(const QString &prefix, const char *name) const
{
    return prefix + QLatin1String(name);
}

void FlowMonitor::setDefaults(const QString &prefix, bool start)
{
    loadDefaults(prefix);
    m_prefix = prefix;
    // A reopened monitor keeps saving where it was read from, while its source is still there,
    // and also when it has none (its interface went away): it is that monitor still.
    const QString source = dataSourceTitle();
    if (prefix == source + QLatin1Char('.') ||
        (prefix.startsWith(source + QStringLiteral(" #")) && prefix.endsWith(QLatin1Char('.')))) {
        m_own_prefix = prefix;
        m_own_source = source;
    } else if (source.isEmpty() && prefix.endsWith(QLatin1Char('.')) && prefix.size() > 1) {
        static const QRegularExpression copyNumber(QStringLiteral(" #\\d+$"));
        m_own_prefix = prefix;
        m_own_source = prefix.chopped(1).remove(copyNumber);
    }
    m_saved_prefix = m_own_prefix;
    // The filter's columns in the order the table lists them.
    QStringList columns;
    const QHeaderView *header = ui->m_tableview->horizontalHeader();
    for (int v = 0; v < header->count(); ++v)
        columns << keyName(header->logicalIndex(v));
    m_flowfilter->addColumns(prefix, columns);
    enableToolbarControls();
    FlowMonitors::shared().add(this);
    m_configured = true;
    takeSnapshot();
    m_engine->startTicking();
    if (start) {
        saveDefaults();
        startMonitor();
    }
    updateStatusField();
}

SettingsTable FlowMonitor::controlSettings(const QString &prefix) const
{
    const auto key = [this, &prefix](const char *name) { return prefixKey(prefix, name); };
    const auto number = [&](const char *name, NumberStepper *stepper, int def) {
        return std::tuple(key(name), def, stepper);
    };
    SettingsTable table;
    for (const auto &[k, def, stepper] :
         {number(S_IDLE, m_idle_time, 30), number(S_UPDATE_INTERVAL, m_update_interval, 4),
          number(S_INACTIVE, m_inactive, 3600), number(S_NETFLOW_PORT, m_netflow_port, 2100)})
        table.add(k, def, stepper, &NumberStepper::integerValue, &NumberStepper::setIntegerValue);
    table.add(key(S_NETFLOW_HOST), QStringLiteral("0.0.0.0"), ui->m_netflow_host, &QLineEdit::text,
              &QLineEdit::setText);
    table.addChecked(key(S_SHOW_NAMES), true, ui->m_show_names)
        .addChecked(key(S_SHOW_TCP), true, ui->m_show_tcp)
        .addChecked(key(S_SHOW_UDP), true, ui->m_show_udp)
        .addChecked(key(S_SHOW_OTHER), true, ui->m_show_other)
        .addChecked(key(S_SHOW_IPV4), true, ui->m_show_ipv4)
        .addChecked(key(S_SHOW_IPV6), true, ui->m_show_ipv6)
        .addChecked(key(S_MERGE), true, ui->m_merge_flows)
        .addChecked(key(S_PROMISCUOUS), false, ui->m_promiscuous_mode);
    return table;
}

void FlowMonitor::loadDefaults(const QString &prefix)
{
    Defaults &d = Defaults::shared();
    controlSettings(prefix).load(d);
    if (const std::optional<QStringList> shown = d.loadStringArray(prefixKey(prefix, S_COLUMNS))) {
        QHash<QString, int> widths;
        for (const QString &entry : *shown) {
            const QStringList parts = entry.split(QLatin1Char(' '));
            bool ok = false;
            const int width = parts.value(1).toInt(&ok);
            if (parts.size() == 2 && isColumn(keyIndex(parts[0])))
                widths.insert(parts[0], ok ? std::clamp(width, 8, 2000) : -1);
        }
        QHeaderView *header = ui->m_tableview->horizontalHeader();
        for (int c = 0; c < COLUMN_COUNT; ++c) {
            const auto it = widths.constFind(keyName(c));
            setColumnHidden(keyName(c), it == widths.constEnd());
            if (it != widths.constEnd() && *it > 0)
                header->resizeSection(c, *it);
        }
    }
    updateSortKey(d.loadString(prefixKey(prefix, S_SORT_KEY), col_id_idle),
                  d.loadBool(prefixKey(prefix, S_ASCENDING), true));
    m_saved_sort_key = m_sort_key;
    m_saved_sort_ascending = m_sort_ascending;

    const QString saved = d.loadString(prefixKey(prefix, S_INTERFACE), QString());
    if (d.loadBool(prefixKey(prefix, S_USE_NETFLOW), false)) {
        ui->m_data_source->setCurrentIndex(0);
    } else {
        addInterfaceNames();
        QString title = saved;
        // Only a new monitor is given the preferred interface: a reopened one saved without a
        // source (its interface had gone) comes back without one, as it was.
        if (title.isEmpty() && prefix.isEmpty()) {
            const std::shared_ptr<const NetworkDevices> devices =
                NetworkConfigMonitor::shared().devices();
            const QString preferred = devices->preferredInterface();
            title = preferred.isEmpty() ? QString() : devices->getfriendlyname(preferred);
        }
        const int index = title.isEmpty() ? -1 : ui->m_data_source->findText(title);
        ui->m_data_source->setCurrentIndex(index >= 2 ? index : -1);
    }
    const QString frame = d.loadString(prefixKey(prefix, S_WINDOW), QString());
    if (const std::optional<QRect> placed = WindowFrame::parse(frame))
        WindowFrame::place(this, *placed);
    else if (!frame.isEmpty())
        restoreGeometry(QByteArray::fromBase64(frame.toLatin1()));
    doUpdateDisplay();
}

void FlowMonitor::saveDefaults()
{
    const QString prefix = ownPrefix();
    // A monitor that has never had a source has no key to save under (and is not reopened).
    if (prefix.isEmpty())
        return;
    Defaults &d = Defaults::shared();
    const Defaults::Batch once(d); // one write of the file for all of them
    if (!m_saved_prefix.isEmpty() && m_saved_prefix != prefix) {
        // The monitor moved to another source: what it saved under its old key is nobody's.
        for (const QString &key : ownedKeys(m_saved_prefix))
            d.remove(key);
    }
    m_saved_prefix = prefix;
    controlSettings(prefix).save(d);
    d.saveBool(prefixKey(prefix, S_USE_NETFLOW), usesNetflow());
    d.saveString(prefixKey(prefix, S_SORT_KEY), m_sort_key.value_or(col_id_idle));
    d.saveBool(prefixKey(prefix, S_ASCENDING), m_sort_ascending);
    d.saveString(prefixKey(prefix, S_INTERFACE), interface());
    // A window not shown yet has no frame of the user's: the stored one stays.
    if (isVisible())
        d.saveString(prefixKey(prefix, S_WINDOW), WindowFrame::text(this));
    QStringList shown;
    const QHeaderView *header = ui->m_tableview->horizontalHeader();
    for (int v = 0; v < header->count(); ++v) {
        const int c = header->logicalIndex(v);
        if (!header->isSectionHidden(c))
            shown.append(keyName(c) + QLatin1Char(' ') + QString::number(header->sectionSize(c)));
    }
    d.saveStringArray(prefixKey(prefix, S_COLUMNS), shown);
    // The filter's condition lives beside the other settings.
    m_flowfilter->setPrefix(prefix);
}

bool FlowMonitor::holdsOwnPrefix() const
{
    if (m_own_prefix.isEmpty())
        return false;
    // Without a source (its interface went away) the monitor keeps its key.
    const QString source = dataSourceTitle();
    return m_own_source == source || source.isEmpty();
}

QStringList FlowMonitor::ownedKeys(const QString &prefix) const
{
    QStringList keys;
    for (const char *name : kSettingNames)
        keys << prefixKey(prefix, name);
    keys << prefix + FlowFilter::PREDICATE_KEY;
    return keys;
}

QString FlowMonitor::ownPrefix() const
{
    if (holdsOwnPrefix())
        return m_own_prefix;
    const QString source = dataSourceTitle();
    if (source.isEmpty())
        return QString();
    QStringList taken;
    for (FlowCollection *member : FlowMonitors::shared().monitors()) {
        const FlowMonitor *other = member->monitorWindow();
        if (other != nullptr && other != this && other->holdsOwnPrefix())
            taken.append(other->m_own_prefix);
    }
    QString prefix = source + QLatin1Char('.');
    for (int n = 2; taken.contains(prefix); ++n)
        prefix = source + QStringLiteral(" #") + QString::number(n) + QLatin1Char('.');
    m_own_prefix = prefix;
    m_own_source = source;
    return prefix;
}

QString FlowMonitor::interface() const
{
    return ui->m_data_source->currentIndex() < 0 ? QString() : ui->m_data_source->currentText();
}

bool FlowMonitor::usesNetflow() const
{
    return ui->m_data_source->currentIndex() == 0;
}

QString FlowMonitor::dataSourceTitle() const
{
    if (usesNetflow())
        return tr("Netflow") + QStringLiteral(" :") + QString::number(m_netflow_port->integerValue());
    return interface();
}

void FlowMonitor::updateWindowTitle()
{
    setWindowTitle(trim(tr("Flow Monitor") + QLatin1Char(' ') + dataSourceTitle()));
}

void FlowMonitor::showAlert(const QString &text, const QString &info)
{
    m_alert = showAlertSheet(this, text, info);
}

void FlowMonitor::alertNetflowFailed()
{
    showAlert(tr("Cannot start Netflow"),
              tr("Unable to start the Netflow daemon.\n\nPerhaps netflow is already running on "
                 "port") +
                  QLatin1Char(' ') + QString::number(m_netflow_port->integerValue()));
}

void FlowMonitor::alertBadIP(const QString &text)
{
    showAlert(tr("Invalid IP"), tr("Invalid IP address: ") + text);
}

void FlowMonitor::useDataSource()
{
    enableToolbarControls();
    saveDefaults();
}

void FlowMonitor::helpFlowMonitor()
{
    HelpViewer::openPage(QStringLiteral("flowmonitor"));
}

// ---- The application's side ----

FlowMonitor *FlowMonitor::makeFlowMonitor(const QString &key, bool start)
{
    auto *monitor = new FlowMonitor;
    Shell::shared().buildMainMenu(monitor->menuBar());
    monitor->setDefaults(key, start);
    monitor->show();
    return monitor;
}

FlowMonitor *FlowMonitor::openFlowMonitor()
{
    if (FlowMonitor *front = FlowMonitors::shared().first()) {
        front->show();
        front->raise();
        front->activateWindow();
        return front;
    }
    return makeFlowMonitor(QString(), false);
}

FlowMonitor *FlowMonitor::newFlowMonitor()
{
    return makeFlowMonitor(QString(), false);
}

void FlowMonitor::openFlowMonitors(bool start)
{
    const std::optional<QStringList> keys = Defaults::shared().loadStringArray(FlowMonitors::KEYS);
    if (!keys)
        return;
    for (const QString &key : *keys)
        makeFlowMonitor(key, start);
}

void FlowMonitor::installAppActions()
{
    Shell::FlowMonitorActions &a = Shell::shared().flowMonitorActions;
    a.openFlowMonitor = [] { openFlowMonitor(); };
    a.newFlowMonitor = [] { newFlowMonitor(); };
    a.openFlowMonitors = [](bool start) { openFlowMonitors(start); };
    a.stopAll = [] { FlowMonitors::shared().stopAll(); };
    a.saveKeys = [] {
        FlowMonitors &registry = FlowMonitors::shared();
        const bool open = registry.count() > 0;
        registry.saveKeys();
        registry.clear();
        return open;
    };
}

// ---- Window life ----

void FlowMonitor::closeEvent(QCloseEvent *event)
{
    windowWillClose();
    QMainWindow::closeEvent(event);
    // Closing returns at once: a source still ending or a refresh still running keeps the
    // window (hidden) until it has told its end.
    if (event->isAccepted() && testAttribute(Qt::WA_DeleteOnClose) &&
        (monitorState() != MonitorState::Idle || !m_refresh_drained)) {
        setAttribute(Qt::WA_DeleteOnClose, false);
        m_free_when_done = true;
    }
}

void FlowMonitor::freeWhenDone()
{
    if (m_free_when_done && monitorState() == MonitorState::Idle && m_refresh_drained) {
        m_free_when_done = false;
        deleteLater();
    }
}

void FlowMonitor::windowWillClose()
{
    if (m_closed)
        return;
    m_closed = true;
    auto goodbye = std::make_shared<MapFlowData>();
    goodbye->monitor_id = m_monitor_id;
    goodbye->use_netflow = usesNetflow();
    goodbye->max_idle = m_maximum_idle;
    goodbye->addresses = m_engine->interfaceAddresses();
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(goodbye), true);
    RemoveListener(KEY_NETCONFIG, this);
    if (Shell &shell = Shell::shared(); m_menus && shell.flowColumnsMenu == m_menus->columnMenu())
        shell.flowColumnsMenu = nullptr;
    m_engine->stopTicking();
    stopMonitor();
    if (m_configured)
        saveDefaults();
    // The statistics inspector, while visible, lets go of the numbers it shows.
    if (Inspector *inspector = Inspector::current())
        inspector->monitorClosed();
    // A refresh still on the worker finishes before the window goes; nobody waits for it.
    m_refresh_drained = false;
    m_engine->close([this] {
        m_refresh_drained = true;
        freeWhenDone();
    });
    FlowMonitors::shared().remove(this);
}

void FlowMonitor::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        windowDidBecomeKey();
}

void FlowMonitor::windowDidBecomeKey()
{
    if (!m_configured || m_closed)
        return;
    FlowMonitors &registry = FlowMonitors::shared();
    FlowMonitor *front = registry.first();
    if (front != nullptr && front->m_monitor_id == m_monitor_id)
        return;
    registry.moveToFront(this);
    if (running())
        queueRefresh();
}

// ---- Running ----

void FlowMonitor::startMonitor()
{
    if (monitorState() == MonitorState::Running) {
        stopMonitor();
        return;
    }
    // A source still ending holds its interface or port: the start waits for the user.
    if (monitorState() == MonitorState::Stopping || m_closed)
        return;
    FlowMonitorEngine::Source source;
    source.netflow = usesNetflow();
    source.title = interface();
    source.mapTitle = tr("Flow Monitor") + QLatin1Char(' ') + dataSourceTitle();
    source.promiscuous = ui->m_promiscuous_mode->isChecked();
    source.netflowPort = m_netflow_port->integerValue();
    source.exporter = ui->m_netflow_host->text();
    source.merge = ui->m_merge_flows->isChecked();
    source.updateSeconds = m_update_interval->integerValue();
    if (m_engine->start(source) == FlowMonitorEngine::StartResult::BadExporter)
        alertBadIP(ui->m_netflow_host->text());
}

void FlowMonitor::stopMonitor()
{
    m_engine->stop();
}

void FlowMonitor::engineStateChanged()
{
    ui->m_start_stop->setText(monitorState() == MonitorState::Idle ? m_start_title : tr("Stop"));
    enableToolbarControls();
    updateStatusField();
    freeWhenDone();
}

void FlowMonitor::swapRows(std::shared_ptr<const FlowTableSnapshot> table)
{
    // Rows leave the table on the refresh worker: a snapshot let go of here is freed there (see
    // FlowMonitorEngine::makeSnapshot), and so are the rows the table shows when replaced.
    if (!table || table->generation != m_engine->generation() || m_closed)
        return;
    // An open pop-up menu holds the rows under it: a refresh waits until it closes, and only
    // the latest one is kept.
    if (m_menus && m_menus->pausedByMenu()) {
        m_held_rows = std::move(table);
        return;
    }
    QList<FlowRow> rows = table->rows;
    // A refresh begun before a click on a header comes back in the old order: it is shown in
    // the new one rather than undoing the click until the next refresh.
    const std::shared_ptr<const FlowRowsView> &madeUnder = table->madeUnder;
    const std::shared_ptr<const FlowRowsView> now = currentView();
    if (madeUnder && now &&
        (madeUnder->sort_key != now->sort_key || madeUnder->ascending != now->ascending))
        sortData(*now, rows);
    m_shown_view = madeUnder;
    m_engine->dropRows(std::exchange(m_flowdata, std::move(rows)));
    m_engine->setDisplayed(m_flowdata.size());
    m_model->reload();
    m_refreshes_done.fetch_add(1);
}

void FlowMonitor::updateStatusField()
{
    if (running()) {
        QString status = tr("Flow Monitor") + QStringLiteral(": ") + dataSourceTitle();
        if (paused())
            status += QStringLiteral(" (") + tr("PAUSED") + QLatin1Char(')');
        // A capture counts nothing while a tool makes traffic of its own (an exporter's
        // records are not this host's capture and go on).
        if (const QString why = TrafficSuspension::shared().why(); !why.isEmpty() && !usesNetflow())
            status += QStringLiteral(" (") + why + QLatin1Char(')');
        // The flow set is bounded: what it had to let go of since the last Start or Clear is
        // counted, never dropped silently.
        if (const int64_t evicted = m_engine->evicted(); evicted > 0)
            status += QStringLiteral(" — ") +
                      tr("%1 flows evicted at the %2-flow limit")
                          .arg(QLocale().toString(evicted),
                               QLocale().toString(qulonglong(m_engine->m_flowdb.limit())));
        ui->m_status->setText(status);
        ui->m_elapsed->setText(Timeval::fromUsec(m_engine->startUsec()).hhmmss());
    } else {
        const bool stopping = monitorState() == MonitorState::Stopping;
        QString status =
            tr("Flow Monitor") + QStringLiteral(" : ") + (stopping ? tr("Stopping") : tr("Idle"));
        if (const QString why = m_engine->stopReason(); !why.isEmpty())
            status += QStringLiteral(" (") + why + QLatin1Char(')');
        ui->m_status->setText(status);
    }
}

void FlowMonitor::enableToolbarControls()
{
    updateWindowTitle();
    const bool run = running();
    const bool netflow = usesNetflow();
    ui->m_promiscuous_mode->setHidden(netflow);
    for (QWidget *w : {static_cast<QWidget *>(ui->m_netflow_port_label),
                       static_cast<QWidget *>(ui->m_netflow_ip_label), ui->m_ph_netflow_port,
                       static_cast<QWidget *>(ui->m_netflow_host)})
        w->setHidden(!netflow);
    for (QWidget *w : {static_cast<QWidget *>(ui->m_promiscuous_mode),
                       static_cast<QWidget *>(ui->m_netflow_port_label),
                       static_cast<QWidget *>(ui->m_netflow_ip_label),
                       static_cast<QWidget *>(m_netflow_port),
                       static_cast<QWidget *>(ui->m_netflow_host),
                       static_cast<QWidget *>(ui->m_data_source),
                       static_cast<QWidget *>(ui->m_header_start)})
        w->setEnabled(!run);
    ui->m_header_stop->setEnabled(run);
    ui->m_header_pause->setEnabled(run);
    // While the source ends nothing can start: its interface or port is still held.
    const bool stopping = monitorState() == MonitorState::Stopping;
    ui->m_start_stop->setEnabled(!stopping);
    if (stopping)
        ui->m_header_start->setEnabled(false);
    ui->m_elapsed->setHidden(!run);
    ui->m_elapsed_label->setHidden(!run);
    if (paused()) {
        ui->m_header_start->setEnabled(true);
        ui->m_header_stop->setEnabled(true);
        ui->m_header_pause->setEnabled(false);
    }
}

void FlowMonitor::addInterfaceNames()
{
    NetworkConfigMonitor &config = NetworkConfigMonitor::shared();
    const std::shared_ptr<const NetworkDevices> devices = config.devices();
    QComboBox *source = ui->m_data_source;
    if (running()) {
        if (usesNetflow())
            return;
        const QString title = interface();
        if (title.isEmpty() || !devices->interface_active(title))
            m_engine->stopFor(tr("interface %1 went away").arg(title));
        return;
    }
    const int64_t sequence = config.sequence();
    if (sequence == m_device_sequence)
        return;
    m_device_sequence = sequence;
    // The user may have the list open while the interfaces change under it.
    const bool open = source->view()->isVisible();
    const int selected = source->currentIndex();
    const QString remembered = selected >= 2 ? source->currentText() : QString();
    while (source->count() > 2)
        source->removeItem(source->count() - 1);
    for (const QString &name : devices->getdevicenames(kListedInterfaces))
        source->addItem(devices->getfriendlyname(name));
    if (selected >= 2) {
        const int again = source->findText(remembered);
        source->setCurrentIndex(again >= 2 ? again : -1);
    } else {
        source->setCurrentIndex(selected);
    }
    // An open list keeps the height it opened with: laid out again, it shows every entry
    // instead of the old number of rows with scroll arrows.
    if (open)
        source->showPopup();
}

void FlowMonitor::listenForMessage(const QString &key, const BusObject &)
{
    if (key == KEY_NETCONFIG)
        addInterfaceNames();
}

QString FlowMonitor::listenDescription() const
{
    return QStringLiteral("FlowMonitor: KEY_NETCONFIG");
}

void FlowMonitor::suspend(bool flag)
{
    if (const std::shared_ptr<FlowCollector> c = collector())
        c->suspend(flag);
    // From a tool's queue: the status line says why on the GUI thread.
    QMetaObject::invokeMethod(this, [this] { updateStatusField(); }, Qt::QueuedConnection);
}

// ---- Actions ----

void FlowMonitor::doMonitor()
{
    saveDefaults();
    startMonitor();
}

void FlowMonitor::headerStart()
{
    if (paused()) {
        m_engine->setPaused(false);
        enableToolbarControls();
        updateStatusField();
        queueRefresh();
        return;
    }
    saveDefaults();
    startMonitor();
}

void FlowMonitor::headerPause()
{
    m_engine->setPaused(true);
    enableToolbarControls();
    updateStatusField();
}

void FlowMonitor::headerStop()
{
    m_engine->setPaused(false);
    enableToolbarControls();
    stopMonitor();
}

void FlowMonitor::flagsHaveChanged()
{
    saveDefaults();
    doUpdateDisplay();
    if (running())
        queueRefresh();
}

void FlowMonitor::clearFlows()
{
    m_engine->clear();
    m_engine->dropRows(std::exchange(m_flowdata, {}));
    m_model->reload();
    Broadcast(MAPCLEAR_KEY, {}, true);
}

void FlowMonitor::searchChanged()
{
    takeSnapshot();
    m_model->reload();
}

// ---- Display ----

void FlowMonitor::doUpdateDisplay()
{
    m_maximum_idle = m_idle_time->integerValue();
    m_resolve = ui->m_show_names->isChecked();
    m_dns_timeout = m_update_interval->integerValue();
    if (const std::shared_ptr<FlowCollector> c = collector())
        c->promiscuous(ui->m_promiscuous_mode->isChecked());
    m_engine->setMerge(ui->m_merge_flows->isChecked(), usesNetflow());
    for (const QString &key : {col_id_protocol, col_id_src_port, col_id_dst_port})
        if (m_col_id && m_col_id->contains(key))
            (*m_col_id)[key].numeric = !m_resolve;
    m_proto_filter_flags = (ui->m_show_tcp->isChecked() ? FLOW_FILTER_TCP : 0) |
                           (ui->m_show_udp->isChecked() ? FLOW_FILTER_UDP : 0) |
                           (ui->m_show_other->isChecked() ? FLOW_FILTER_OTHER : 0) |
                           (ui->m_show_ipv4->isChecked() ? FLOW_FILTER_IPV4 : 0) |
                           (ui->m_show_ipv6->isChecked() ? FLOW_FILTER_IPV6 : 0);
    takeSnapshot();
    m_model->reload();
    m_engine->setUpdateSeconds(m_update_interval->integerValue());
}

void FlowMonitor::takeSnapshot()
{
    FlowRowsView view;
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        view.hidden[size_t(c)] = colIsHidden(keyName(c));
        view.numeric[size_t(c)] =
            m_col_id ? m_col_id->value(keyName(c)).numeric : kColumns[size_t(c)].numeric;
    }
    view.sort_key = keyIndex(m_sort_key.value_or(col_id_idle));
    view.ascending = m_sort_ascending;
    view.maximum_idle = m_maximum_idle;
    view.resolve = m_resolve;
    view.dns_timeout = m_dns_timeout;
    view.lookup_timeout = SettingsSnapshot::current()->dnsTimeout;
    view.proto_filter_flags = m_proto_filter_flags;
    view.inactive_ms = int64_t(m_inactive->integerValue()) * 1000;
    view.search = ui->m_search->text().toLower();
    view.monitor_id = m_monitor_id;
    view.use_netflow = usesNetflow();
    // The engine adds its own parts (the interface's addresses, the map's title).
    m_engine->setView(std::move(view));
}

std::shared_ptr<const FlowRowsView> FlowMonitor::currentView() const
{
    return m_engine->currentView();
}

FlowRowsView FlowMonitor::view() const
{
    return *currentView();
}

// ---- Columns and sorting ----

bool FlowMonitor::colIsHidden(const QString &ident) const
{
    if (!m_col_id || m_col_id->isEmpty())
        return true;
    const auto it = m_col_id->constFind(ident);
    return it == m_col_id->cend() || it->isHidden;
}

void FlowMonitor::setColumnHidden(const QString &ident, bool hidden)
{
    const int c = keyIndex(ident);
    if (!isColumn(c) || !m_col_id)
        return;
    ui->m_tableview->setColumnHidden(c, hidden);
    (*m_col_id)[ident].isHidden = hidden;
    updateSortKey(m_sort_key.value_or(col_id_idle), m_sort_ascending);
    if (running())
        queueRefresh();
}

std::optional<QString> FlowMonitor::firstvisiblecolumn() const
{
    const QHeaderView *header = ui->m_tableview->horizontalHeader();
    for (int v = 0; v < header->count(); ++v) {
        const int c = header->logicalIndex(v);
        if (!header->isSectionHidden(c))
            return keyName(c);
    }
    return std::nullopt;
}

void FlowMonitor::updateSortKey(QString key, bool ascending)
{
    if (!m_col_id || !m_col_id->contains(key)) {
        key = col_id_idle;
        ascending = true;
    }
    if (colIsHidden(key)) {
        if (const std::optional<QString> visible = firstvisiblecolumn())
            key = *visible;
    }
    m_sort_key = key;
    m_sort_ascending = ascending;
    QHeaderView *header = ui->m_tableview->horizontalHeader();
    const QSignalBlocker quiet(header);
    header->setSortIndicator(keyIndex(key), ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    takeSnapshot();
}

void FlowMonitor::setDefaultLayout()
{
    QHeaderView *header = ui->m_tableview->horizontalHeader();
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        const col_attr attr = m_col_id->value(keyName(c));
        ui->m_tableview->setColumnHidden(c, attr.isHidden);
        header->resizeSection(c, int(attr.width));
    }
    updateSortKey(m_saved_sort_key.value_or(col_id_idle), m_saved_sort_ascending);
    m_model->reload();
    createTableContextMenu();
    if (running())
        queueRefresh();
}

// ---- Processes, filter, menus and export ----

void FlowMonitor::setupProcessesFilterAndMenus()
{
    m_flowfilter = new FlowFilter(this);
    connect(ui->m_filter, &QToolButton::clicked, this, &FlowMonitor::filterEditor);

    // The rows' process columns and the filter, read on the refresh worker: the lookups take
    // FlowProcesses' own lock, the filter its condition swapped in by OK.
    FlowRowHooks hooks;
    FlowProcesses *processes = &m_engine->flowProcesses();
    hooks.process = [processes](const Flow &flow,
                                const FlowRowsView &view) -> std::optional<FlowRowProcess> {
        const std::optional<FlowProcInfo> info = processes->getProcInfoForFlow(
            flow, !view.colIsHidden(CONN_STATE), view.interface_addresses);
        if (!info)
            return std::nullopt;
        return FlowRowProcess{info->pid, info->proc_name, info->state, info->bundlepath,
                              info->proc_path};
    };
    const FlowFilter *filter = m_flowfilter;
    hooks.matches = [filter](const FlowRow &row) { return filter->matches(row); };
    hooks.filterKeys = [filter] { return filter->readKeys(); };
    setRowHooks(std::move(hooks));

    FlowTableMenus::Hooks mh;
    mh.rowCount = [this] { return int(m_flowdata.size()); };
    mh.value = [this](int row, const QString &key) { return m_flowdata[row].find(key); };
    mh.columnId = [](int column) { return keyName(column); };
    mh.numericAddress = [this](int row, const QString &id) {
        return id == col_id_src_ip ? m_flowdata[row].src_address : m_flowdata[row].dst_address;
    };
    mh.rowValues = [this](int row) {
        QHash<QString, QString> values;
        for (int k = 0; k < KEY_COUNT; ++k)
            values.insert(keyName(k), m_flowdata[row][k]);
        return values;
    };
    mh.paused = [this] { return paused(); };
    mh.setPaused = [this](bool pause) {
        m_engine->setPaused(pause);
        updateStatusField();
        // Rows that arrived while a menu held the pause are shown now.
        if (!pause && m_held_rows)
            swapRows(std::move(m_held_rows));
        if (!pause && running())
            queueRefresh();
    };
    mh.enableToolbarControls = [this] { enableToolbarControls(); };
    mh.columnToggled = [this](int column, bool hidden) { setColumnHidden(keyName(column), hidden); };
    mh.defaultLayout = [this] { setDefaultLayout(); };
    mh.setPortColor = [this] { setPortColor(); };
    mh.terminateProcess = [this] { terminateProcess(); };
    mh.showInFinder = [this] { showInFinder(); };
    m_menus = new FlowTableMenus(ui->m_tableview, std::move(mh), this);
    // The window's own menu, before the main menu's: Save and Save As reach this window.
    QMenu *flows = menuBar()->addMenu(tr("Flows"));
    flows->addAction(tr("Save"), QKeySequence::Save, this, &FlowMonitor::saveDocument);
    flows->addAction(tr("Save As…"), QKeySequence::SaveAs, this, &FlowMonitor::saveDocumentAs);
    flows->addSeparator();
    flows->addAction(tr("Filter…"), this, &FlowMonitor::filterEditor);
    connect(m_menus, &FlowTableMenus::runTool, this,
            [](int action, const QString &host, const QString &version) {
                Broadcast(ACTION_KEY, ActionArgs(ActionType(action), host, version), true);
            });
    createTableContextMenu();
}

void FlowMonitor::filterEditor()
{
    m_flowfilter->showSheet(this);
}

QMenu *FlowMonitor::createTableContextMenu()
{
    QMenu *menu = m_menus->createTableContextMenu();
    // The main menu's "Flow Columns" lists the columns of the window that built its menu last.
    Shell::shared().flowColumnsMenu = menu;
    return menu;
}

void FlowMonitor::terminateProcess()
{
    const QString id = m_menus->clickedColumnId();
    if (id != col_id_pid && id != col_id_proc_name)
        return;
    const QString *pid = m_menus->clickedValue(col_id_pid);
    const QString *name = m_menus->clickedValue(col_id_proc_name);
    if (pid == nullptr)
        return;
    ProcessActions::alertTerminate(this, name ? *name : QString(), *pid);
}

void FlowMonitor::showInFinder()
{
    const QString id = m_menus->clickedColumnId();
    if (id != col_id_pid && id != col_id_proc_name)
        return;
    const QString *bundle = m_menus->clickedValue(BUNDLEPATH);
    const QString *path = m_menus->clickedValue(PROCPATH);
    ProcessActions::showInFinder(bundle ? *bundle : QString(), path ? *path : QString());
}

void FlowMonitor::setPortColor()
{
    const QString id = m_menus->clickedColumnId();
    if (id != col_id_src_port && id != col_id_dst_port)
        return;
    const QString *cell = m_menus->clickedValue(id);
    if (cell == nullptr)
        return;
    // A service name the table does not know sends nothing (port 0 would become a new port).
    if (const std::optional<uint16_t> port = ProcessActions::portOfCell(*cell))
        Broadcast(MAPEDITPORTCOLOR_KEY, int(*port), true);
}

QString FlowMonitor::tableCSV() const
{
    QStringList keys;
    const QHeaderView *header = ui->m_tableview->horizontalHeader();
    for (int v = 0; v < header->count(); ++v) {
        const int c = header->logicalIndex(v);
        if (!header->isSectionHidden(c))
            keys << keyName(c);
    }
    return asCSV(int(m_flowdata.size()), keys, [this](int row, const QString &key) {
        const QString *v = m_flowdata[row].find(key);
        return v ? std::optional<QString>(*v) : std::nullopt;
    });
}

QFileDialog *FlowMonitor::savePanel() const
{
    return m_save_panel;
}

void FlowMonitor::saveDocument()
{
    if (m_document && !SaveAsTextFile(*m_document, tableCSV()))
        return;
    saveDocumentAs();
}

void FlowMonitor::saveDocumentAs()
{
    // The rows as they are when the panel opens, not as a refresh leaves them later.
    const QString text = tableCSV();
    openSavePanel(this, m_save_panel,
                  {tr("Save Flows"), tr("CSV files (*.csv)"), QStringLiteral("csv"), m_document,
                   m_document ? m_document->fileName()
                              : tr("FlowData-Untitled") + QStringLiteral(".csv"),
                   [text] { return text; }, [this](const QUrl &url) { m_document = url; },
                   [this](const QString &why) {
                       showAlert(tr("The flows could not be saved"), why);
                   }});
}
