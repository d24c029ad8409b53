// FlowInspector: the statistics inspector panel. Once a second it shows the machine's public
// address with its name and place, the geolocation cache with its hit and fetch rates and the
// DNS name cache with its lookup rates; the first flow monitor's counts arrive through its
// Inspector. Its buttons clear the flows, the cached locations and the DNS cache, fetch the
// public address again and show the public address's place on a map.
#pragma once

#include "CacheDNS.h"
#include "GeoLocation.h"
#include "InspectorFlowData.h"
#include "Repeater.h"
#include "Timeval.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QGroupBox;
class QLabel;
class QPushButton;

namespace Ui
{
class FlowInspector;
}

// The cache statistics the panel reads each second; services() asks the application's caches.
struct InspectorLookups {
    std::function<LocationStats()> locationStats;
    std::function<DNSCacheStats()> dnsStats;

    static InspectorLookups services();
};

class FlowInspector : public QWidget
{
    Q_OBJECT
public:
    // clearFirstMonitor clears the first flow monitor's flows, when there is one.
    explicit FlowInspector(InspectorLookups lookups = InspectorLookups::services(),
                           std::function<void()> clearFirstMonitor = {});
    ~FlowInspector() override;

    // The first monitor's numbers; title is its data-source title, monitorId its identifier.
    // At most one update a second is taken.
    void updateFlows(const QString &title, const FlowStats &stats, const CaptureStats &capture,
                     int64_t monitorId);
    // The once-a-second refresh of everything else; locationInfo is its public-address part.
    void update();
    void locationInfo();
    // Zeroes the flow numbers (a closing monitor calls it while the panel is visible).
    void clearFlows();

    // Buttons.
    void refreshExternal();
    void showGoogleMaps();
    void clearFlowsAction();
    void clearLocations();
    void clearDNS();

    // The repeater's start when the panel is shown, and whether it runs.
    void startTimer();
    bool running() const { return m_running; }

    // Outlets.
    QPointer<QLabel> m_public_ip;
    QPointer<QLabel> m_public_dns;
    QPointer<QLabel> m_location;
    QPointer<QPushButton> m_map_button;
    QPointer<QGroupBox> m_flow_stats;
    QPointer<QLabel> m_flows_active;
    QPointer<QLabel> m_flows_evicted;
    QPointer<QLabel> m_flows_displayed;
    QPointer<QLabel> m_flows_per_sec;
    QPointer<QLabel> m_location_networks;
    QPointer<QLabel> m_location_places;
    QPointer<QLabel> m_location_queued;
    QPointer<QLabel> m_location_hit_rate;
    QPointer<QLabel> m_location_fetch_rate;
    QPointer<QLabel> m_dns_addr_lookups;
    QPointer<QLabel> m_dns_name_lookups;
    QPointer<QLabel> m_dns_addr_size;
    QPointer<QLabel> m_dns_name_size;
    QPointer<QLabel> m_dns_addr_pending;
    QPointer<QLabel> m_dns_name_pending;
    QPointer<QLabel> m_packets_received;
    QPointer<QLabel> m_packets_dropped;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void windowDidLoad();
    void windowWillClose();
    // The three formatting properties.
    void set_flows_per_sec(double value);
    void set_location_hit_rate(double value);
    void set_location_fetch_rate(double value);

    std::unique_ptr<Ui::FlowInspector> m_ui;
    InspectorLookups m_lookups;
    std::function<void()> m_clear_first_monitor;

    Repeater m_timer{QStringLiteral("inspector")};
    bool m_running = false;
    Timeval m_update_time;
    Timeval m_flow_update_time;
    int64_t m_prev_flow_count = 0;
    // The monitor of the last accepted flow update: another one's count is no base for a rate.
    std::optional<int64_t> m_prev_monitor_id;
    int64_t m_locate_fetched = 0;
    QString m_flow_stats_title;
    DNSCacheStats m_prev_dns_stats;
    double m_addr_rate = 0;
    double m_name_rate = 0;
    std::optional<LocationRec> m_current_location;
    // Tells the repeater's queued hops that the panel is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
