// The flow monitor window and its engine (see FlowMonitor.h).
#include "FlowMonitor.h"

#include "ui_FlowMonitor.h"

#include "ActionArgs.h"
#include "AppInfo.h"
#include "Colours.h"
#include "CountryFlag.h"
#include "Defaults.h"
#include "FlowCollector.h"
#include "FlowDistributionData.h"
#include "FlowFilter.h"
#include "FlowTableMenus.h"
#include "FlowUsageState.h"
#include "GeoLocation.h"
#include "HelpViewer.h"
#include "Inspector.h"
#include "InspectorFlowData.h"
#include "MACdataStats.h"
#include "MainThread.h"
#include "MapTrajectories.h"
#include "Netflow.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "NumberStepper.h"
#include "Path.h"
#include "ProcessActions.h"
#include "SavePanel.h"
#include "Sheets.h"
#include "Strings.h"
#include "TrafficSuspension.h"
#include "WindowFrame.h"
#include "WrapDispatchQueue.h"
#include "Csv.h"
#include "Files.h"
#include "SettingsSnapshot.h"
#include "Shell.h"

#include <QCloseEvent>
#include <QLocale>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QHeaderView>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <utility>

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

// Interfaces listed in the pop-up: up, with an address.
constexpr uint32_t kListedInterfaces = 3;
} // namespace

// Hands the collector's flows to the monitor; the collector stops before the monitor goes.
class FlowMonitor::Sink final : public FlowCollectorDelegate
{
public:
    explicit Sink(FlowMonitor *monitor) : m_monitor(monitor) {}
    void addFlow(const Flow &flow) override { m_monitor->addFlow(flow); }
    void addFlows(std::span<const Flow> flows) override { m_monitor->addFlows(flows); }

private:
    FlowMonitor *m_monitor;
};

// ---- The table model ----


FlowTableModel::FlowTableModel(FlowMonitor *monitor)
    : QAbstractTableModel(monitor), m_monitor(monitor), m_font(smallFixedPitchFont())
{
}

void FlowTableModel::findIcon(const QString &path) const
{
    // One queue for every window's lookups; it lives as long as the process.
    static const WrapDispatchQueue *queue =
        new WrapDispatchQueue(QStringLiteral("org.pathlark.flowmonitor.icons"));
    const QPointer<FlowTableModel> self(const_cast<FlowTableModel *>(this));
    queue->async([self, path] {
        std::optional<QImage> image = programIconImage(path);
        if (!image)
            return;
        main_async([self, path, image = std::move(*image)] {
            if (self.isNull())
                return;
            self->m_icons.insert(path, QIcon(QPixmap::fromImage(image)));
            if (const int rows = self->rowCount(); rows > 0)
                emit self->dataChanged(self->index(0, PROC_NAME), self->index(rows - 1, PROC_NAME),
                                       {Qt::DecorationRole});
        });
    });
}

int FlowTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_monitor->flowData().size());
}

int FlowTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant FlowTableModel::data(const QModelIndex &index, int role) const
{
    const QList<FlowRow> &rows = m_monitor->flowData();
    if (!index.isValid() || index.row() >= rows.size() || !isColumn(index.column()))
        return {};
    const FlowRow &row = rows[index.row()];
    const int key = index.column();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return row[key];
    case Qt::FontRole:
        return m_font;
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(kColumns[size_t(key)].numeric
                                       ? Qt::AlignRight | Qt::AlignVCenter
                                       : Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::DecorationRole:
        if (key == PROC_NAME) {
            const QString &path = row[BUNDLEPATH];
            if (path.isEmpty())
                return {};
            auto it = m_icons.constFind(path);
            if (it == m_icons.cend()) {
                m_icons.insert(path, std::nullopt); // looked for once
                findIcon(path);
                return {};
            }
            return *it ? QVariant(**it) : QVariant();
        }
        if (key == SRC_LOCN || key == DST_LOCN) {
            const QString &code = row[key == SRC_LOCN ? SRCISO : DSTISO];
            if (const std::optional<QImage> flag = CountryFlag::shared().flag(code))
                return flag->height() > 11 ? flag->scaledToHeight(11, Qt::SmoothTransformation)
                                           : *flag;
        }
        return {};
    default:
        return {};
    }
}

QVariant FlowTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || !isColumn(section))
        return {};
    if (role == Qt::DisplayRole)
        return FlowMonitor::tr(kColumns[size_t(section)].title);
    if (role == Qt::ToolTipRole)
        return keyName(section);
    return {};
}

void FlowTableModel::sort(int column, Qt::SortOrder order)
{
    if (!isColumn(column))
        return;
    const bool ascending = order == Qt::AscendingOrder;
    if (m_monitor->m_sort_key == keyName(column) && m_monitor->m_sort_ascending == ascending)
        return;
    m_monitor->updateSortKey(keyName(column), ascending);
    m_monitor->queueRefresh();
}

void FlowTableModel::reload()
{
    beginResetModel();
    endResetModel();
}

// ---- Construction and the window's settings ----

FlowMonitor::FlowMonitor(QWidget *parent) : QMainWindow(parent), ui(new Ui::FlowMonitor)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    m_refresh_queue.emplace(QStringLiteral("org.pathlark.flowmonitor.rows"));
    ui->m_data_source->insertSeparator(1);

    m_start_title = ui->m_start_stop->text();
    m_model = new FlowTableModel(this);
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
    // A reopened monitor keeps saving where it was read from, while its source is still there.
    const QString source = dataSourceTitle();
    if (prefix == source + QLatin1Char('.') ||
        (prefix.startsWith(source + QStringLiteral(" #")) && prefix.endsWith(QLatin1Char('.')))) {
        m_own_prefix = prefix;
        m_own_source = source;
    }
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
    m_onesecond_timer = std::make_unique<Repeater>(QStringLiteral("org.pathlark.flowmonitor.update"));
    m_onesecond_timer->start(1.0, [this] { FlowMonitorUpdate(); });
    if (start) {
        saveDefaults();
        startMonitor();
    }
    updateStatusField();
}

void FlowMonitor::loadDefaults(const QString &prefix)
{
    Defaults &d = Defaults::shared();
    m_idle_time->setIntegerValue(int(d.loadInteger(prefixKey(prefix, S_IDLE), 30)));
    m_update_interval->setIntegerValue(int(d.loadInteger(prefixKey(prefix, S_UPDATE_INTERVAL), 4)));
    m_inactive->setIntegerValue(int(d.loadInteger(prefixKey(prefix, S_INACTIVE), 3600)));
    m_netflow_port->setIntegerValue(int(d.loadInteger(prefixKey(prefix, S_NETFLOW_PORT), 2100)));
    ui->m_netflow_host->setText(
        d.loadString(prefixKey(prefix, S_NETFLOW_HOST), QStringLiteral("0.0.0.0")));
    ui->m_show_names->setChecked(d.loadBool(prefixKey(prefix, S_SHOW_NAMES), true));
    ui->m_show_tcp->setChecked(d.loadBool(prefixKey(prefix, S_SHOW_TCP), true));
    ui->m_show_udp->setChecked(d.loadBool(prefixKey(prefix, S_SHOW_UDP), true));
    ui->m_show_other->setChecked(d.loadBool(prefixKey(prefix, S_SHOW_OTHER), true));
    ui->m_show_ipv4->setChecked(d.loadBool(prefixKey(prefix, S_SHOW_IPV4), true));
    ui->m_show_ipv6->setChecked(d.loadBool(prefixKey(prefix, S_SHOW_IPV6), true));
    ui->m_merge_flows->setChecked(d.loadBool(prefixKey(prefix, S_MERGE), true));
    ui->m_promiscuous_mode->setChecked(d.loadBool(prefixKey(prefix, S_PROMISCUOUS), false));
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
        if (title.isEmpty()) {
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
    Defaults &d = Defaults::shared();
    const Defaults::Batch once(d); // one write of the file for all of them
    d.saveInteger(prefixKey(prefix, S_IDLE), m_idle_time->integerValue());
    d.saveInteger(prefixKey(prefix, S_UPDATE_INTERVAL), m_update_interval->integerValue());
    d.saveInteger(prefixKey(prefix, S_INACTIVE), m_inactive->integerValue());
    d.saveInteger(prefixKey(prefix, S_NETFLOW_PORT), m_netflow_port->integerValue());
    d.saveString(prefixKey(prefix, S_NETFLOW_HOST), ui->m_netflow_host->text());
    d.saveBool(prefixKey(prefix, S_SHOW_NAMES), ui->m_show_names->isChecked());
    d.saveBool(prefixKey(prefix, S_SHOW_TCP), ui->m_show_tcp->isChecked());
    d.saveBool(prefixKey(prefix, S_SHOW_UDP), ui->m_show_udp->isChecked());
    d.saveBool(prefixKey(prefix, S_SHOW_OTHER), ui->m_show_other->isChecked());
    d.saveBool(prefixKey(prefix, S_SHOW_IPV4), ui->m_show_ipv4->isChecked());
    d.saveBool(prefixKey(prefix, S_SHOW_IPV6), ui->m_show_ipv6->isChecked());
    d.saveBool(prefixKey(prefix, S_MERGE), ui->m_merge_flows->isChecked());
    d.saveBool(prefixKey(prefix, S_PROMISCUOUS), ui->m_promiscuous_mode->isChecked());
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

QString FlowMonitor::ownPrefix() const
{
    const QString source = dataSourceTitle();
    if (!m_own_prefix.isEmpty() && m_own_source == source)
        return m_own_prefix;
    QStringList taken;
    for (FlowCollection *member : FlowMonitors::shared().monitors()) {
        const FlowMonitor *other = member->monitorWindow();
        if (other != nullptr && other != this && !other->m_own_prefix.isEmpty() &&
            other->m_own_source == other->dataSourceTitle())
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
        (m_state != MonitorState::Idle || !m_refresh_drained)) {
        setAttribute(Qt::WA_DeleteOnClose, false);
        m_free_when_done = true;
    }
}

void FlowMonitor::freeWhenDone()
{
    if (m_free_when_done && m_state == MonitorState::Idle && m_refresh_drained) {
        m_free_when_done = false;
        deleteLater();
    }
}

void FlowMonitor::windowWillClose()
{
    if (m_closed)
        return;
    m_closed = true;
    m_closing = true;
    auto goodbye = std::make_shared<MapFlowData>();
    goodbye->monitor_id = m_monitor_id;
    goodbye->use_netflow = usesNetflow();
    goodbye->max_idle = m_maximum_idle;
    goodbye->addresses = m_interface_addresses;
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(goodbye), true);
    RemoveListener(KEY_NETCONFIG, this);
    if (Shell &shell = Shell::shared(); m_menus && shell.flowColumnsMenu == m_menus->columnMenu())
        shell.flowColumnsMenu = nullptr;
    if (m_onesecond_timer)
        m_onesecond_timer->stop();
    stopMonitor();
    if (m_configured)
        saveDefaults();
    // The statistics inspector, while visible, lets go of the numbers it shows.
    if (Inspector *inspector = Inspector::current())
        inspector->monitorClosed();
    // A refresh still on the worker finishes before the window goes; nobody waits for it.
    m_refresh_drained = false;
    m_refresh_queue->async([self = QPointer<FlowMonitor>(this)] {
        main_async([self] {
            if (self.isNull())
                return;
            self->m_refresh_drained = true;
            self->freeWhenDone();
        });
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

// ---- Engine ----

void FlowMonitor::startMonitor()
{
    if (m_state == MonitorState::Running) {
        stopMonitor();
        return;
    }
    // A source still ending holds its interface or port: the start waits for the user.
    if (m_state == MonitorState::Stopping || m_closed)
        return;
    m_stop_reason.clear();
    m_flowdb.start();
    // NetFlow records count from their source's side (see NetflowReader).
    m_flowdb.setMerge(ui->m_merge_flows->isChecked(), usesNetflow());
    m_interface_addresses.clear();
    m_paused = false;

    // A source that did not start leaves nothing started.
    const auto failed = [this](const QString &reason) {
        m_flow_source.clear();
        m_flowdb.stop();
        m_stop_reason = reason;
        enableToolbarControls();
        updateStatusField();
    };

    if (!usesNetflow()) {
        const std::shared_ptr<const NetworkDevices> devices = NetworkConfigMonitor::shared().devices();
        const QString title = interface();
        const std::optional<QString> device =
            title.isEmpty() ? std::nullopt : devices->getdevicename(title);
        if (!device) {
            failed(title.isEmpty() ? tr("no interface selected")
                                   : tr("interface %1 not found").arg(title));
            return;
        }
        m_flow_source = title;
        if (const auto addresses = devices->getinterfaceaddresses(*device))
            m_interface_addresses = *addresses;
        auto collector = std::make_shared<FlowCollector>();
        collector->delegate = std::make_shared<Sink>(this);
        // The window outlives the collector's run: a closed one is freed only after this.
        if (collector->start(*device, devices->getmacaddress(*device),
                             ui->m_promiscuous_mode->isChecked(),
                             [self = QPointer<FlowMonitor>(this)] {
                                 if (!self.isNull())
                                     self->sourceEnded();
                             }) != 0) {
            failed(tr("the capture did not start"));
            return;
        }
        ++m_live_sources;
        {
            std::lock_guard<std::mutex> hold(m_collector_mutex);
            m_collector = collector;
        }
        // A port scan may be running already; in order with its start and end.
        TrafficSuspension::shared().apply([&](bool suspended) { collector->suspend(suspended); });
    } else {
        m_flow_source = NETFLOW_SOURCE;
        QString exporter = trim(ui->m_netflow_host->text());
        if (exporter == QLatin1String("0.0.0.0"))
            exporter.clear();
        if (!exporter.isEmpty()) {
            nadr addr{};
            if (string_to_address(exporter.toUtf8().constData(), &addr) == nullptr) {
                failed(QString());
                alertBadIP(ui->m_netflow_host->text());
                return;
            }
        }
        auto netflow = std::make_shared<Netflow>();
        Netflow *raw = netflow.get();
        // Told on the GUI thread. A closed window outlives the worker (it is freed after), so
        // the receiver may hold it; the guard is for a window destroyed without closing.
        const auto endFor = [self = QPointer<FlowMonitor>(this), raw](bool failedStart,
                                                                      const QString &reason) {
            if (self.isNull() || self->m_netflow.get() != raw)
                return;
            self->stopFor(reason);
            if (failedStart)
                self->alertNetflowFailed();
        };
        netflow->setEndHandler([endFor](bool failedStart, const QString &reason) {
            endFor(failedStart, reason.isEmpty() ? tr("the Netflow collector ended") : reason);
        });
        // The collector starts, listens and is stopped on a worker: its start waits for it to
        // listen and its stop for it to end, neither of which the GUI thread may wait for.
        m_netflow_worker = std::make_unique<Worker>(QStringLiteral("FlowMonitor.netflow"));
        m_netflow_worker->start(
            [this, netflow, endFor, port = m_netflow_port->integerValue(),
             exporter](const StopToken &token) {
                token.onStop([netflow] { netflow->abandonStart(); });
                if (!netflow->start(port, exporter,
                                    [this](flow_t record) { netflowReceiver(record); })) {
                    if (!token.stopRequested())
                        main_async(
                            [endFor] { endFor(true, tr("the Netflow collector did not start")); });
                    return;
                }
                token.wait();
                netflow->stop();
            },
            [self = QPointer<FlowMonitor>(this)] {
                if (!self.isNull())
                    self->sourceEnded();
            });
        ++m_live_sources;
        m_netflow = std::move(netflow);
    }

    m_start_usec = Timeval().usec();
    m_state = MonitorState::Running;
    m_running = true;
    ui->m_start_stop->setText(tr("Stop"));
    m_timer = std::make_unique<Repeater>(QStringLiteral("org.pathlark.flowmonitor"));
    m_timer->start(m_update_interval->integerValue(), [this] { queueRefresh(); });
    m_map_title = tr("Flow Monitor") + QLatin1Char(' ') + dataSourceTitle();
    takeSnapshot();
    enableToolbarControls();
    updateStatusField();
}

void FlowMonitor::stopMonitor()
{
    // Only a running monitor stops: a second stop while its sources end does nothing.
    if (m_state != MonitorState::Running)
        return;
    m_state = MonitorState::Stopping;
    m_paused = false;
    m_running = false;
    if (m_timer)
        m_timer->stop();
    // Each source is asked to end and returns at once; it tells its end through sourceEnded.
    if (const std::shared_ptr<FlowCollector> c = collector()) {
        c->stop();
        std::lock_guard<std::mutex> holdCollector(m_collector_mutex);
        m_collector.reset();
    }
    if (m_netflow_worker)
        m_netflow_worker->stop();
    m_flow_source.clear();
    m_start_usec = 0;
    retire(m_flowdb.stop());
    enableToolbarControls();
    updateStatusField();
    if (m_live_sources == 0)
        sourceEnded();
}

void FlowMonitor::retire(FlowSet::Retired set)
{
    if (set)
        m_refresh_queue->async([set = std::move(set)]() mutable { set.reset(); });
}

void FlowMonitor::dropRows(QList<FlowRow> rows)
{
    // Rows are made on the refresh worker and freed there too: a table's worth is thousands of
    // small blocks, and freeing them here takes the allocator's locks that the worker and the
    // capture hold, under a flood for tens of milliseconds. The task empties the list itself, so
    // they are freed there whichever thread lets go of the task last.
    if (rows.isEmpty() || !m_refresh_queue)
        return;
    auto held = std::make_shared<QList<FlowRow>>(std::move(rows));
    m_refresh_queue->async([held] { QList<FlowRow>().swap(*held); });
}

void FlowMonitor::sourceEnded()
{
    if (m_live_sources > 0)
        --m_live_sources;
    if (m_state != MonitorState::Stopping || m_live_sources > 0)
        return;
    m_state = MonitorState::Idle;
    m_netflow_worker.reset();
    m_netflow.reset();
    ui->m_start_stop->setText(m_start_title);
    enableToolbarControls();
    updateStatusField();
    freeWhenDone();
}

void FlowMonitor::stopFor(const QString &reason)
{
    if (!running())
        return;
    stopMonitor();
    m_stop_reason = reason;
    updateStatusField();
}

void FlowMonitor::addFlow(const Flow &flow)
{
    // The distribution has the flow before it is merged.
    Broadcast(FLOWDISTRIBUTION_KEY, FlowDistributionData{m_flow_source, flow}, false);
    m_flowdb.addFlow(flow);
    MACdataStats::shared().addFlow(flow.m_flow);
    m_flowprocesses->addPid(flow.m_flow.pid);
}

void FlowMonitor::addFlows(std::span<const Flow> flows)
{
    // A burst's flows, in the order and with the counts of one addFlow each; every receiver
    // takes its lock once for the burst.
    if (flows.empty())
        return;
    Broadcast(FLOWDISTRIBUTION_KEY, FlowDistributionBatch{m_flow_source, flows}, false);
    m_flowdb.addFlows(flows);
    MACdataStats::shared().addFlows(&flows.front().m_flow, flows.size(), sizeof(Flow));
    for (const Flow &flow : flows)
        if (flow.m_flow.pid > 0)
            m_flowprocesses->addPid(flow.m_flow.pid);
}

void FlowMonitor::netflowReceiver(const flow_t &record)
{
    addFlow(Flow(record));
}

void FlowMonitor::queueRefresh()
{
    if (m_closing.load() || m_refresh_waiting.exchange(true))
        return;
    m_refresh_queue->async([this] {
        m_refresh_waiting = false;
        timertask();
    });
}

void FlowMonitor::timertask()
{
    const std::shared_ptr<const FlowRowsView> view = currentView();
    const FlowRowHooks hooks = [this] {
        std::lock_guard<std::mutex> hold(m_view_mutex);
        return m_hooks;
    }();
    m_flowdb.purgeInactive(view->inactive_ms);
    GeoLocation::shared().purge(view->inactive_ms);
    // Hardware addresses not seen for as long leave with their flows.
    MACdataStats::shared().purge(view->inactive_ms);
    if (m_paused.load())
        return;
    const int64_t generation = m_generation.load();
    const int64_t held = m_flowdb.snapshot(view->proto_filter_flags, m_snapshot);
    m_longest_hold_ns = std::max(m_longest_hold_ns.load(), held);
    FlowRefresh refresh =
        populateFlowData(*view, m_snapshot.data(), m_snapshot.size(), hooks, kMaxRows);

    auto map = std::make_shared<MapFlowData>();
    map->title = view->map_title;
    map->monitor_id = view->monitor_id;
    map->use_netflow = view->use_netflow;
    map->flows = std::move(refresh.mapFlows);
    map->max_idle = view->maximum_idle;
    map->addresses = view->interface_addresses;
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(map), true);

    QMetaObject::invokeMethod(
        this,
        [this, rows = std::move(refresh.rows), generation, view]() mutable {
            swapRows(std::move(rows), generation, view);
        },
        Qt::QueuedConnection);
}

void FlowMonitor::swapRows(QList<FlowRow> rows, int64_t generation,
                           std::shared_ptr<const FlowRowsView> madeUnder)
{
    if (generation != m_generation.load() || m_closed) {
        dropRows(std::move(rows));
        return;
    }
    // An open pop-up menu holds the rows under it: a refresh waits until it closes.
    if (m_menus && m_menus->pausedByMenu()) {
        if (m_held_rows)
            dropRows(std::move(m_held_rows->rows));
        m_held_rows = HeldRows{std::move(rows), generation, std::move(madeUnder)};
        return;
    }
    // A refresh begun before a click on a header comes back in the old order: it is shown in
    // the new one rather than undoing the click until the next refresh.
    const std::shared_ptr<const FlowRowsView> now = currentView();
    if (madeUnder && now &&
        (madeUnder->sort_key != now->sort_key || madeUnder->ascending != now->ascending))
        sortData(*now, rows);
    m_shown_view = std::move(madeUnder);
    dropRows(std::exchange(m_flowdata, std::move(rows)));
    m_displayed = m_flowdata.size();
    m_model->reload();
    m_refreshes_done.fetch_add(1);
    if (m_timer && running())
        m_timer->set_interval(m_update_interval->integerValue());
}

void FlowMonitor::FlowMonitorUpdate()
{
    if (m_running.load()) {
        const int64_t started = m_start_usec.load();
        const int64_t secs = started == 0 ? 0 : (Timeval().usec() - started) / 1000000;
        // The first update interval refreshes every second.
        if (secs < m_update_seconds.load())
            queueRefresh();
        // Process attribution runs while a process column is shown or the usage window wants
        // process details.
        const std::shared_ptr<const FlowRowsView> v = currentView();
        // NetFlow rows are other hosts' traffic: no local process owns them.
        const bool wanted = !v->use_netflow &&
                            ((gFlowUsageWindowOpen.load() && gFlowUsageWantsProcInfo.load()) ||
                             !v->colIsHidden(PROC_NAME) || !v->colIsHidden(PID) ||
                             !v->colIsHidden(CONN_STATE));
        m_wants_process_info = wanted;
        m_flowprocesses->setEnabled(wanted);
        if (wanted)
            m_flowprocesses->updateFlowMaps();
    }
    updateInspector();
    QMetaObject::invokeMethod(
        this,
        [this] {
            checkCapture();
            updateStatusField();
        },
        Qt::QueuedConnection);
}

void FlowMonitor::checkCapture()
{
    const std::shared_ptr<FlowCollector> c = collector();
    if (!c)
        return;
    const QString why = c->lastError();
    if (!why.isEmpty())
        stopFor(why);
}

std::shared_ptr<FlowCollector> FlowMonitor::collector() const
{
    std::lock_guard<std::mutex> hold(m_collector_mutex);
    return m_collector;
}

void FlowMonitor::updateInspector()
{
    InspectorFlowData data;
    data.monitor_id = m_monitor_id;
    const FlowdbStats db = m_flowdb.stats();
    m_evicted = db.m_evicted;
    data.flowstats = FlowStats{db, m_displayed.load()};
    const std::shared_ptr<FlowCollector> c = collector();
    data.capture = c ? c->GetStats() : CaptureStats{};
    Broadcast(INSPECTOR_KEY, data, true);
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
        // The flow set is bounded: what it had to let go of is said, never dropped silently.
        if (const int64_t evicted = m_evicted.load(); evicted > 0)
            status += QStringLiteral(" — ") +
                      tr("%1 flows evicted (table full)").arg(QLocale().toString(evicted));
        ui->m_status->setText(status);
        ui->m_elapsed->setText(Timeval::fromUsec(m_start_usec.load()).hhmmss());
    } else {
        const bool stopping = m_state == MonitorState::Stopping;
        QString status =
            tr("Flow Monitor") + QStringLiteral(" : ") + (stopping ? tr("Stopping") : tr("Idle"));
        if (!m_stop_reason.isEmpty())
            status += QStringLiteral(" (") + m_stop_reason + QLatin1Char(')');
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
    const bool stopping = m_state == MonitorState::Stopping;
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
            stopFor(tr("interface %1 went away").arg(title));
        return;
    }
    const int64_t sequence = config.sequence();
    if (sequence == m_device_sequence)
        return;
    m_device_sequence = sequence;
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
        m_paused = false;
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
    m_paused = true;
    enableToolbarControls();
    updateStatusField();
}

void FlowMonitor::headerStop()
{
    m_paused = false;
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
    m_generation.fetch_add(1);
    retire(m_flowdb.clear());
    dropRows(std::exchange(m_flowdata, {}));
    m_displayed = 0;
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
    m_update_seconds = m_update_interval->integerValue();
    if (const std::shared_ptr<FlowCollector> c = collector())
        c->promiscuous(ui->m_promiscuous_mode->isChecked());
    m_flowdb.setMerge(ui->m_merge_flows->isChecked(), usesNetflow());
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
    if (m_timer && running())
        m_timer->set_interval(m_update_interval->integerValue());
}

void FlowMonitor::takeSnapshot()
{
    auto view = std::make_shared<FlowRowsView>();
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        view->hidden[size_t(c)] = colIsHidden(keyName(c));
        view->numeric[size_t(c)] =
            m_col_id ? m_col_id->value(keyName(c)).numeric : kColumns[size_t(c)].numeric;
    }
    view->sort_key = keyIndex(m_sort_key.value_or(col_id_idle));
    view->ascending = m_sort_ascending;
    view->maximum_idle = m_maximum_idle;
    view->resolve = m_resolve;
    view->dns_timeout = m_dns_timeout;
    view->lookup_timeout = SettingsSnapshot::current()->dnsTimeout;
    view->proto_filter_flags = m_proto_filter_flags;
    view->inactive_ms = int64_t(m_inactive->integerValue()) * 1000;
    view->search = ui->m_search->text().toLower();
    view->interface_addresses = m_interface_addresses;
    view->map_title = m_map_title;
    view->monitor_id = m_monitor_id;
    view->use_netflow = usesNetflow();
    std::lock_guard<std::mutex> hold(m_view_mutex);
    m_view = std::move(view);
}

std::shared_ptr<const FlowRowsView> FlowMonitor::currentView() const
{
    std::lock_guard<std::mutex> hold(m_view_mutex);
    return m_view;
}

FlowRowsView FlowMonitor::view() const
{
    return *currentView();
}

void FlowMonitor::setRowHooks(FlowRowHooks hooks)
{
    std::lock_guard<std::mutex> hold(m_view_mutex);
    m_hooks = std::move(hooks);
}

// ---- Columns and sorting ----

bool FlowMonitor::colIsHidden(const QString &ident) const
{
    if (!m_col_id || m_col_id->isEmpty())
        return true;
    const auto it = m_col_id->constFind(ident);
    return it == m_col_id->cend() || it->isHidden;
}

Flow FlowMonitor::mergeHiddenColumns(const Flow &flow) const
{
    return ::mergeHiddenColumns(view(), flow);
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
    m_flowprocesses = std::make_unique<FlowProcesses>();
    m_flowfilter = new FlowFilter(this);
    connect(ui->m_filter, &QToolButton::clicked, this, &FlowMonitor::filterEditor);

    // The rows' process columns and the filter, read on the refresh worker: the lookups take
    // FlowProcesses' own lock, the filter its condition swapped in by OK.
    FlowRowHooks hooks;
    FlowProcesses *processes = m_flowprocesses.get();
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
        m_paused = pause;
        updateStatusField();
        // Rows that arrived while a menu held the pause are shown now.
        if (!pause && m_held_rows) {
            HeldRows held = std::move(*m_held_rows);
            m_held_rows.reset();
            swapRows(std::move(held.rows), held.generation, std::move(held.madeUnder));
        }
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
