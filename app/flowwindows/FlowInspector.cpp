// The statistics inspector panel (see FlowInspector.h).
#include "FlowInspector.h"

#include "ui_FlowInspector.h"

#include "ExternalIP.h"
#include "MainThread.h"
#include "Names.h"
#include "SettingsSnapshot.h"
#include "ShellSettings.h"
#include "WindowFrame.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

namespace
{
// Fields are rewritten only when their text changes, so an idle panel redraws nothing.
void setText(QLabel *field, const QString &text)
{
    if (field != nullptr && field->text() != text)
        field->setText(text);
}

void setInteger(QLabel *field, int64_t value)
{
    setText(field, QString::number(value));
}

QString formatted(const char *format, double value)
{
    return QString::asprintf(format, value);
}

double perSecond(double delta, double elapsed)
{
    return elapsed == 0 ? 0 : delta / elapsed;
}
} // namespace

InspectorLookups InspectorLookups::services()
{
    InspectorLookups l;
    l.locationStats = [] { return GeoLocation::shared().get_stats(); };
    l.dnsStats = [] { return CacheDNS::shared().m_stats(); };
    return l;
}

FlowInspector::FlowInspector(InspectorLookups lookups, std::function<void()> clearFirstMonitor)
    : m_ui(std::make_unique<Ui::FlowInspector>()), m_lookups(std::move(lookups)),
      m_clear_first_monitor(std::move(clearFirstMonitor))
{
    setWindowFlag(Qt::Tool);
    m_ui->setupUi(this);
    WindowFrame::setAutosaveName(this, windowTitle());
    m_public_ip = m_ui->m_public_ip;
    m_public_dns = m_ui->m_public_dns;
    m_location = m_ui->m_location;
    m_map_button = m_ui->m_map_button;
    m_flow_stats = m_ui->m_flow_stats;
    m_flows_active = m_ui->m_flows_active;
    m_flows_evicted = m_ui->m_flows_evicted;
    m_flows_displayed = m_ui->m_flows_displayed;
    m_flows_per_sec = m_ui->m_flows_per_sec;
    m_location_networks = m_ui->m_location_networks;
    m_location_places = m_ui->m_location_places;
    m_location_queued = m_ui->m_location_queued;
    m_location_hit_rate = m_ui->m_location_hit_rate;
    m_location_fetch_rate = m_ui->m_location_fetch_rate;
    m_dns_addr_lookups = m_ui->m_dns_addr_lookups;
    m_dns_name_lookups = m_ui->m_dns_name_lookups;
    m_dns_addr_size = m_ui->m_dns_addr_size;
    m_dns_name_size = m_ui->m_dns_name_size;
    m_dns_addr_pending = m_ui->m_dns_addr_pending;
    m_dns_name_pending = m_ui->m_dns_name_pending;
    m_packets_received = m_ui->m_packets_received;
    m_packets_dropped = m_ui->m_packets_dropped;
    connect(m_ui->m_map_button, &QPushButton::clicked, this, &FlowInspector::showGoogleMaps);
    connect(m_ui->m_refresh_button, &QPushButton::clicked, this, &FlowInspector::refreshExternal);
    connect(m_ui->m_clear_flows_button, &QPushButton::clicked, this,
            &FlowInspector::clearFlowsAction);
    connect(m_ui->m_clear_locations_button, &QPushButton::clicked, this,
            &FlowInspector::clearLocations);
    connect(m_ui->m_clear_dns_button, &QPushButton::clicked, this, &FlowInspector::clearDNS);
    m_map_button->setEnabled(false);
    windowDidLoad();
}

FlowInspector::~FlowInspector()
{
    *m_alive = false;
    m_timer.stop();
}

void FlowInspector::windowDidLoad()
{
    clearFlows();
    m_flow_stats_title = m_flow_stats->title();
    setInteger(m_location_networks, 0);
    setInteger(m_location_places, 0);
    setInteger(m_location_queued, 0);
    startTimer();
}

void FlowInspector::startTimer()
{
    // The repeater runs on its own queue; the panel's work hops to the GUI thread.
    std::weak_ptr<bool> alive = m_alive;
    m_timer.start(1.0, [this, alive] {
        main_async([this, alive] {
            if (const auto a = alive.lock(); a && *a && m_running)
                update();
        });
    });
    m_running = true;
}

void FlowInspector::windowWillClose()
{
    m_timer.stop();
    m_running = false;
}

void FlowInspector::closeEvent(QCloseEvent *event)
{
    windowWillClose();
    QWidget::closeEvent(event);
}

void FlowInspector::set_flows_per_sec(double value)
{
    setText(m_flows_per_sec, formatted("%.1f", value));
}

void FlowInspector::set_location_hit_rate(double value)
{
    setText(m_location_hit_rate, formatted("%.2f", value * 100));
}

void FlowInspector::set_location_fetch_rate(double value)
{
    setText(m_location_fetch_rate, formatted("%.2f", value));
}

void FlowInspector::updateFlows(const QString &title, const FlowStats &stats,
                                const CaptureStats &capture, int64_t monitorId)
{
    const double elapsed = double(m_flow_update_time.elapsed()) / 1000000.0;
    if (elapsed < 1.0)
        return;
    setInteger(m_flows_active, stats.db_stats.m_total_size);
    // Since the last start or clear, as the monitor's status line counts them.
    setInteger(m_flows_evicted, stats.db_stats.m_evicted_since_clear);
    setInteger(m_flows_displayed, stats.displayed);
    if (m_prev_monitor_id && *m_prev_monitor_id != monitorId) {
        // Another monitor became the first: its count starts the rate afresh.
        set_flows_per_sec(0);
    } else {
        set_flows_per_sec(
            perSecond(double(stats.db_stats.m_flows_created - m_prev_flow_count), elapsed));
    }
    m_prev_flow_count = stats.db_stats.m_flows_created;
    m_prev_monitor_id = monitorId;
    setInteger(m_packets_received, capture.received);
    setInteger(m_packets_dropped, capture.dropped);
    m_flow_update_time = Timeval();
    const QString boxTitle = m_flow_stats_title + QStringLiteral(" - ") + title;
    if (m_flow_stats->title() != boxTitle)
        m_flow_stats->setTitle(boxTitle);
}

void FlowInspector::update()
{
    const double elapsed = double(m_update_time.elapsed()) / 1000000.0;
    if (elapsed < 1.0)
        return;
    locationInfo();

    const LocationStats loc = m_lookups.locationStats();
    setInteger(m_location_networks, loc.m_networks);
    setInteger(m_location_places, loc.m_places);
    setInteger(m_location_queued, loc.m_queued);
    set_location_hit_rate(loc.m_lookups == 0 ? 0 : double(loc.m_hits) / double(loc.m_lookups));
    set_location_fetch_rate(perSecond(double(loc.m_fetched - m_locate_fetched), elapsed));
    m_locate_fetched = loc.m_fetched;

    const DNSCacheStats dns = m_lookups.dnsStats();
    const double addr =
        perSecond(double(dns.total_addr_lookups - m_prev_dns_stats.total_addr_lookups), elapsed);
    const double name =
        perSecond(double(dns.total_name_lookups - m_prev_dns_stats.total_name_lookups), elapsed);
    // Smoothed so that the rates approach a steady lookup rate geometrically.
    m_addr_rate += (addr - m_addr_rate) * 0.8;
    m_name_rate += (name - m_name_rate) * 0.8;
    setText(m_dns_addr_lookups, formatted("%.2f", m_addr_rate));
    setText(m_dns_name_lookups, formatted("%.2f", m_name_rate));
    setInteger(m_dns_addr_size, dns.addr_size);
    setInteger(m_dns_name_size, dns.name_size);
    setInteger(m_dns_addr_pending, dns.addr_active);
    setInteger(m_dns_name_pending, dns.name_active);
    m_prev_dns_stats = dns;
    m_update_time = Timeval();
}

void FlowInspector::locationInfo()
{
    m_map_button->setEnabled(false);
    m_current_location.reset();
    const std::optional<nadr> address = ExternalIP::shared().externalAddress();
    const std::optional<QString> text =
        address ? Names::addressToString(*address) : std::optional<QString>();
    if (!text) {
        setText(m_public_ip, tr("Unknown"));
        setText(m_location, tr("Unknown"));
        setText(m_public_dns, QString());
        m_public_dns->setToolTip(QString());
        return;
    }
    setText(m_public_ip, *text);
    const int timeout = SettingsSnapshot::current()->dnsTimeout;
    // Answered from the name cache at once; a name not known yet comes on a later second.
    const QString name = getHostByAddress(*address, timeout, true);
    const QString shown = name == *text ? QString() : name;
    setText(m_public_dns, shown);
    if (m_public_dns->toolTip() != shown)
        m_public_dns->setToolTip(shown);
    if (const std::optional<LocationRec> loc = FindLocation(*address, timeout)) {
        setText(m_location, GeoLocation::shared().phys_addr(*loc));
        m_map_button->setEnabled(true);
        m_current_location = loc;
    }
}

void FlowInspector::clearFlows()
{
    setInteger(m_flows_active, 0);
    setInteger(m_flows_evicted, 0);
    setInteger(m_flows_displayed, 0);
    set_flows_per_sec(0);
    m_prev_flow_count = 0;
}

void FlowInspector::refreshExternal()
{
    if (ShellSettings *settings = ShellSettings::shared())
        settings->refreshExternalAddress();
}

void FlowInspector::showGoogleMaps()
{
    if (!m_current_location)
        return;
    m_current_location->latlong.show_on_map(false, {m_public_ip->text()},
                                            m_current_location->accuracy);
}

void FlowInspector::clearFlowsAction()
{
    if (m_clear_first_monitor)
        m_clear_first_monitor();
}

void FlowInspector::clearLocations()
{
    GeoLocation::shared().purge(0);
}

void FlowInspector::clearDNS()
{
    CacheDNS::shared().flushAll();
}
