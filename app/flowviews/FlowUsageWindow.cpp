// The flow usage window.
#include "FlowUsageWindow.h"
#include "ui_FlowUsage.h"

#include "Controls.h"
#include "SettingsTable.h"
#include "WindowFrame.h"
#include "Desktop.h"
#include "FlowMonitor.h"
#include "FlowMonitors.h"
#include "FlowUsageState.h"
#include "FlowUsageView.h"
#include "FlowView.h"
#include "HelpViewer.h"
#include "MapSettingsView.h"
#include "MapTrajectories.h"
#include "Timeval.h"
#include "Treemap.h"
#include "Shell.h"
#include "ShellSettings.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace
{
const QString kVisibleKey = QStringLiteral("APP_FlowUsageVisible");
}

FlowUsageWindow *FlowUsageWindow::current()
{
    return Shell::shared().openWindowAs<FlowUsageWindow>(kVisibleKey);
}
std::function<std::optional<int64_t>()> FlowUsageWindow::firstMonitorId = [] {
    return FlowMonitors::shared().firstMonitorId();
};

namespace
{
// Whole seconds from a time to now; 0 for a time ahead of this clock.
double wholeSecondsSince(const timeval &tv)
{
    const int64_t usecs = Timeval(tv).elapsed();
    return usecs > 0 ? double(usecs / 1000000) : 0.0;
}
} // namespace

FlowUsageWindow::FlowUsageWindow(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::FlowUsage>())
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    m_usage_view = ui->m_usage_view;
    m_status = ui->m_status;
    m_title = ui->m_title;
    m_zoom = ui->m_zoom;
    m_sort_by_protocol = ui->m_sort_by_protocol;
    m_zoom->setId(ui->m_zoom_in, 0);
    m_zoom->setId(ui->m_zoom_out, 1);

    // The window's menu: property and algorithm menus whose item indexes are the numbers the
    // settings store (the property menu's fifth place is a separator, not a property).
    m_properties = new QMenu(tr("Size By"), this);
    m_properties->addActions({ui->m_prop_bytes, ui->m_prop_packets, ui->m_prop_kbps, ui->m_prop_pps});
    m_properties->addSeparator();
    m_properties->addActions({ui->m_prop_idle, ui->m_prop_age});
    m_algorithm = new QMenu(tr("Layout"), this);
    m_algorithm->addActions({ui->m_alg_aspect, ui->m_alg_pivot, ui->m_alg_simple, ui->m_alg_split,
                             ui->m_alg_squarify});
    m_flow_usage_menu = new QMenu(tr("Flow Usage"), this);
    m_flow_usage_menu->addMenu(m_properties);
    m_flow_usage_menu->addMenu(m_algorithm);
    m_flow_usage_menu->addAction(m_sort_by_protocol);
    m_flow_usage_menu->addSeparator();
    m_flow_usage_menu->addActions({ui->m_zoom_in_action, ui->m_zoom_out_action});
    m_flow_usage_menu->addSeparator();
    m_flow_usage_menu->addAction(ui->m_help_action);
    ui->m_property_button->setMenu(m_properties);
    ui->m_algorithm_button->setMenu(m_algorithm);
    ui->m_group_button->setDefaultAction(m_sort_by_protocol);

    connect(m_sort_by_protocol, &QAction::triggered, this, &FlowUsageWindow::sortByProtocol);
    connect(m_zoom, &QButtonGroup::idClicked, this, &FlowUsageWindow::zoom);
    connect(ui->m_zoom_in_action, &QAction::triggered, this, [this] { zoom(0); });
    connect(ui->m_zoom_out_action, &QAction::triggered, this, [this] { zoom(1); });
    connect(ui->m_help, &QToolButton::clicked, this, &FlowUsageWindow::helpFlowUsage);
    connect(ui->m_help_action, &QAction::triggered, this, &FlowUsageWindow::helpFlowUsage);
    connect(m_usage_view, &FlowUsageView::pausedChanged, this, &FlowUsageWindow::publishState);
    m_desktop_timer.setSingleShot(true);
    connect(&m_desktop_timer, &QTimer::timeout, this, &FlowUsageWindow::renderDesktop);

    // Loading (the window's load step).
    WindowFrame::setAutosaveName(this, windowTitle());
    setMenuActions(m_properties, &FlowUsageWindow::selectProperty);
    setMenuActions(m_algorithm, &FlowUsageWindow::selectAlgorithm);
    Shell::shared().buildMainMenu(menuBar());
    Shell::shared().setFlowUsageMenu(m_flow_usage_menu);
    loadDefaults();
    AddListeners({MAPFLOWS_KEY, DESKTOP_PREFS_KEY, MAPSETTINGS_KEY}, this);
    updateTitle();
    setStatus(0);
    Shell::shared().setOpenWindow(kVisibleKey, this);
    publishState();
}

FlowUsageWindow::~FlowUsageWindow()
{
    windowWillClose();
}

FlowUsageWindow *FlowUsageWindow::openFlowUsage()
{
    FlowUsageWindow *w = current();
    if (w == nullptr)
        w = new FlowUsageWindow;
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

void FlowUsageWindow::closeEvent(QCloseEvent *event)
{
    windowWillClose();
    QMainWindow::closeEvent(event);
}

void FlowUsageWindow::windowWillClose()
{
    if (m_closed)
        return;
    m_closed = true;
    m_desktop_timer.stop();
    m_desktop = nullptr;
    saveDefaults();
    RemoveListeners({MAPFLOWS_KEY, DESKTOP_PREFS_KEY, MAPSETTINGS_KEY}, this);
    Shell::shared().setFlowUsageMenu(nullptr);
    Shell::shared().windowClosed(kVisibleKey, this);
    publishState();
    if (m_usage_view != nullptr)
        disconnect(m_usage_view, nullptr, this, nullptr);
}

void FlowUsageWindow::publishState()
{
    gFlowUsageWindowOpen.store(current() != nullptr);
    gFlowUsageWantsProcInfo.store(current() == this && wantsProcInfo());
}

bool FlowUsageWindow::wantsProcInfo() const
{
    return m_usage_view != nullptr && m_usage_view->isPaused();
}

SettingsTable FlowUsageWindow::settings()
{
    SettingsTable t;
    t.add(QStringLiteral("TREEMAP_property"), 2, m_properties, &indexOfCheckedItem, &checkItem)
        .add(QStringLiteral("TREEMAP_algorithm"), 0, m_algorithm, &indexOfCheckedItem, &checkItem)
        .add(QStringLiteral("TREEMAP_group_by_protocol"), false, m_sort_by_protocol, &checked,
             &setChecked);
    return t;
}

void FlowUsageWindow::loadDefaults()
{
    settings().load();
}

void FlowUsageWindow::saveDefaults()
{
    settings().save();
}

void FlowUsageWindow::updateTitle()
{
    QString title = windowTitle();
    if (!m_flow_title.isEmpty())
        title += QStringLiteral(": ") + m_flow_title;
    if (m_zoom_value != 0) {
        const double factor = std::pow(2.0, m_zoom_value);
        title += QStringLiteral(": x") + QString::asprintf(m_zoom_value > 0 ? "%.0f" : "%f", factor);
    }
    m_title->setText(title);
}

void FlowUsageWindow::setMenuActions(QMenu *menu, void (FlowUsageWindow::*action)(QAction *))
{
    for (QAction *item : menu->actions()) {
        if (item->isSeparator())
            continue;
        connect(item, &QAction::triggered, this, [this, action, item] { (this->*action)(item); });
        item->setEnabled(true);
    }
}

void FlowUsageWindow::selectProperty(QAction *sender)
{
    const int index = int(m_properties->actions().indexOf(sender));
    if (index < 0)
        return;
    checkItem(m_properties, index);
    saveDefaults();
    updateFlows();
}

void FlowUsageWindow::selectAlgorithm(QAction *sender)
{
    const int index = int(m_algorithm->actions().indexOf(sender));
    if (index < 0)
        return;
    checkItem(m_algorithm, index);
    saveDefaults();
    updateFlows();
}

void FlowUsageWindow::sortByProtocol()
{
    // The action's own click has toggled its check mark already.
    saveDefaults();
    updateFlows();
}

void FlowUsageWindow::zoom(int segment)
{
    if (segment == 0)
        m_zoom_value += 1.0;
    else if (segment == 1)
        m_zoom_value -= 1.0;
    updateTitle();
    saveDefaults();
    updateFlows();
}

void FlowUsageWindow::helpFlowUsage()
{
    HelpViewer::openPage(QStringLiteral("flowtreemap"));
}

double FlowUsageWindow::flowValue(const Flow &flow) const
{
    const flow_t &f = flow.m_flow;
    const int property = indexOfCheckedItem(m_properties);
    double value = 0;
    if (property == PROPERTY_TOTAL_BYTES)
        value = double(f.bytes_in + f.bytes_out);
    else if (property == PROPERTY_TOTAL_PACKETS)
        value = double(f.packets_in + f.packets_out);
    else if (property == PROPERTY_TOTAL_KBPS)
        value = flow.totalKbps();
    else if (property == PROPERTY_TOTAL_PPS)
        value = flow.totalPPS();
    else if (property == PROPERTY_IDLE)
        value = wholeSecondsSince(f.ts_end);
    else if (property == PROPERTY_AGE)
        value = wholeSecondsSince(f.ts_start);
    // Negative areas would overlap the other rectangles.
    return value > 0 ? value : 0.0;
}

QList<Flow> FlowUsageWindow::zoomedFlowList() const
{
    QList<std::pair<double, Flow>> valued;
    valued.reserve(m_flowlist.size());
    for (const Flow &flow : m_flowlist)
        valued.append({flowValue(flow), flow});
    std::sort(valued.begin(), valued.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    while (!valued.isEmpty() && valued.last().first == 0)
        valued.removeLast();
    qsizetype from = 0;
    qsizetype to = valued.size();
    const qsizetype n = valued.size();
    if (m_zoom_value != 0 && n >= 2) {
        const double q = double(n) / std::pow(2.0, std::fabs(m_zoom_value));
        if (m_zoom_value > 0) {
            // Zoomed in: the smaller flows, from `start` on.
            qsizetype start = qsizetype(double(n) - q + 0.5);
            from = std::max<qsizetype>(std::min<qsizetype>(start, n - 1), 1);
        } else {
            qsizetype keep = qsizetype(q + 0.5);
            to = std::min<qsizetype>(std::max<qsizetype>(keep, 1), n - 1);
        }
    }
    QList<Flow> flows;
    flows.reserve(to - from);
    for (qsizetype i = from; i < to; ++i)
        flows.append(valued[i].second);
    return flows;
}

void FlowUsageWindow::updateFlows()
{
    Treemap<Flow> map;
    TreemapItemList<Flow> list;
    const QList<Flow> flows = zoomedFlowList();
    const bool grouped = checked(m_sort_by_protocol);
    setStatus(0);
    if (!flows.isEmpty()) {
        // Blocks by key: TCP (6), UDP (17) and every other protocol (256).
        std::map<int, std::shared_ptr<TreemapItem<Flow>>> groups;
        for (const Flow &flow : flows) {
            auto leaf = std::make_shared<TreemapItem<Flow>>(flow, flowValue(flow));
            if (!grouped) {
                list.append(std::move(leaf));
                continue;
            }
            const int prot = flow.m_flow.hdr.prot;
            const int key = (prot == 6 || prot == 17) ? prot : 256;
            auto &group = groups[key];
            if (!group)
                group = std::make_shared<TreemapItem<Flow>>(std::nullopt, 0.0);
            if (!group->children)
                group->children = TreemapItemList<Flow>();
            group->children->append(std::move(leaf));
        }
        if (grouped) {
            for (auto &[key, group] : groups)
                list.append(group);
            list.sort();
        }
        const double total = list.weight();
        setStatus(total);
        map.layout(indexOfCheckedItem(m_algorithm), list, TreemapRect{0, 0, 1.0, 1.0});
    }
    m_usage_view->m_addresses = m_addresses;
    m_usage_view->m_items = std::move(map.mapItems);
    m_usage_view->update();
    m_usage_view->setMouseTracking();
    treemapAsDesktop();
}

void FlowUsageWindow::setStatus(double total)
{
    // Label and unit by property number; 4 is no property.
    static const std::array<std::pair<const char *, const char *>, 7> kLabels = {{
        {QT_TR_NOOP("Total Bytes: "), QT_TR_NOOP("Bytes")},
        {QT_TR_NOOP("Total Packets: "), QT_TR_NOOP("Packets")},
        {QT_TR_NOOP("Total Bit Rate: "), QT_TR_NOOP("Kbps")},
        {QT_TR_NOOP("Total Packet Rate: "), QT_TR_NOOP("pps")},
        {"", ""},
        {QT_TR_NOOP("Cumulative Idle: "), QT_TR_NOOP("sec")},
        {QT_TR_NOOP("Cumulative Age: "), QT_TR_NOOP("sec")},
    }};
    const int property = indexOfCheckedItem(m_properties);
    QString label;
    QString unit;
    if (property >= 0 && property < int(kLabels.size()) && property != 4) {
        label = tr(kLabels[size_t(property)].first);
        unit = tr(kLabels[size_t(property)].second);
    }
    m_status->setText(tr("Total flows:") + QStringLiteral(" ") + QString::number(m_flowlist.size()) +
                      QStringLiteral(" ") + label + QString::number(int64_t(total)) +
                      QStringLiteral(" ") + unit);
}

void FlowUsageWindow::listenForMessage(const QString &key, const BusObject &object)
{
    if (m_closed)
        return;
    if (key == DESKTOP_PREFS_KEY) {
        treemapAsDesktop();
        return;
    }
    if (key == MAPSETTINGS_KEY) {
        // Colours tried in the port table would otherwise stay cached for the view's life.
        m_usage_view->clearImages();
        m_usage_view->update();
        return;
    }
    if (key != MAPFLOWS_KEY)
        return;
    const MapFlowDataPtr *data = std::any_cast<MapFlowDataPtr>(&object);
    if (data == nullptr || !*data)
        return;
    const std::optional<int64_t> followed = firstMonitorId ? firstMonitorId() : std::nullopt;
    if (!followed || (*data)->monitor_id != *followed)
        return;
    m_flowlist = (*data)->flows;
    m_addresses = (*data)->addresses;
    if (!m_usage_view->isPaused()) {
        m_flow_title = (*data)->title;
        updateTitle();
        updateFlows();
    } else if (m_usage_view->m_flow_detail_view) {
        m_usage_view->m_flow_detail_view->setFlow(m_usage_view->m_selected_flow,
                                                  m_usage_view->m_addresses);
    }
}

void FlowUsageWindow::treemapAsDesktop()
{
    const ShellSettings *settings = ShellSettings::shared();
    if (settings == nullptr || settings->desktopProvider() != ShellSettings::kProviderTreemap) {
        m_desktop = nullptr;
        m_desktop_timer.stop();
        return;
    }
    m_desktop = &Desktop::shared();
    const int style = settings->desktopFillStyle();
    if (style >= int(Desktop::FillStyle::Fit) && style <= int(Desktop::FillStyle::Tile))
        m_desktop->setFill(Desktop::FillStyle(style), settings->desktopFillColour());
    // One render per interval: a change within it is drawn when the interval is over.
    if (m_desktop_timer.isActive())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!m_desktop_rendered || now - *m_desktop_rendered >= kDesktopInterval) {
        renderDesktop();
        return;
    }
    m_desktop_timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(
        *m_desktop_rendered + kDesktopInterval - now));
}

void FlowUsageWindow::renderDesktop()
{
    if (m_desktop == nullptr)
        return;
    m_desktop_rendered = std::chrono::steady_clock::now();
    m_desktop->setDesktopView(m_usage_view);
}
