// The statistics inspector offscreen, with the settable clock and real INSPECTOR_KEY payloads on
// the bus: flow counts and rates of the first monitor only, the cache rates, the public-address
// part before the address is known, and the repeater's start and stop with the panel.
#include "../app/AppTestEnv.h"

#include "ExternalIP.h"
#include "Inspector.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

namespace
{
int64_t g_now = 1700000000LL * 1000000;

timeval testClock()
{
    return timeval{time_t(g_now / 1000000), suseconds_t(g_now % 1000000)};
}

void advance(double seconds)
{
    g_now += int64_t(seconds * 1e6);
}

// `created` counts new flows; the packets offered to the set (seven a flow here) are not.
InspectorFlowData payload(int64_t monitor, int64_t total, int64_t created, int64_t displayed,
                          uint32_t received = 0, uint32_t dropped = 0)
{
    InspectorFlowData d;
    d.monitor_id = monitor;
    d.flowstats = FlowStats{FlowdbStats{total, created * 7, created}, displayed};
    d.capture = CaptureStats{received, dropped};
    return d;
}

class InspectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Timeval::setClock(testClock);
        InspectorMonitors monitors;
        monitors.first = [this] { return first; };
        monitors.clearFirst = [this] { ++cleared; };
        InspectorLookups lookups;
        lookups.locationStats = [this] { return location; };
        lookups.dnsStats = [this] { return dns; };
        inspector = std::make_unique<Inspector>(monitors, lookups);
    }
    void TearDown() override
    {
        inspector.reset();
        Timeval::resetClock();
    }
    FlowInspector &panel()
    {
        if (!inspector->m_inspector)
            inspector->showInspector();
        return *inspector->m_inspector;
    }
    // Delivered synchronously: on the GUI thread the listener runs before Broadcast returns.
    static void send(const InspectorFlowData &d) { Broadcast(INSPECTOR_KEY, d, false); }
    static QString text(QLabel *l) { return l->text(); }

    std::optional<InspectorMonitor> first = InspectorMonitor{1, QStringLiteral("eth0")};
    int cleared = 0;
    LocationStats location;
    DNSCacheStats dns;
    std::unique_ptr<Inspector> inspector;
};
} // namespace

TEST_F(InspectorTest, ShowsTheFirstMonitorsCountsAndItsSourceInTheBoxTitle)
{
    FlowInspector &p = panel();
    const QString loaded = p.m_flow_stats->title();
    EXPECT_EQ(text(p.m_flows_active), "0");
    EXPECT_EQ(text(p.m_flows_per_sec), "0.0");

    advance(1.0);
    send(payload(1, 12, 5, 9, 400, 3));
    EXPECT_EQ(text(p.m_flows_active), "12");
    EXPECT_EQ(text(p.m_flows_displayed), "9");
    EXPECT_EQ(text(p.m_flows_per_sec), "5.0"); // counted from 0 since the panel was made
    EXPECT_EQ(text(p.m_packets_received), "400");
    EXPECT_EQ(text(p.m_packets_dropped), "3");
    EXPECT_EQ(p.m_flow_stats->title(), loaded + " - eth0");

    // Two seconds later 30 more flows: 15 a second.
    advance(2.0);
    send(payload(1, 20, 35, 20, 500, 3));
    EXPECT_EQ(text(p.m_flows_per_sec), "15.0");
    EXPECT_EQ(text(p.m_flows_active), "20");

    // Under a second after the last: skipped.
    advance(0.5);
    send(payload(1, 99, 99, 99, 999, 9));
    EXPECT_EQ(text(p.m_flows_active), "20");
    EXPECT_EQ(text(p.m_packets_received), "500");
}

// The flows the bound evicted count from the monitor's last start or clear, as its status line
// does, not over the monitor's life.
TEST_F(InspectorTest, EvictedCountsSinceTheLastClear)
{
    FlowInspector &p = panel();
    for (const auto &[life, sinceClear] : {std::pair{937500, 0}, std::pair{938750, 1250}}) {
        advance(1.0);
        InspectorFlowData d = payload(1, 250000, 10, 100);
        d.flowstats->db_stats.m_evicted = life;
        d.flowstats->db_stats.m_evicted_since_clear = sinceClear;
        send(d);
        EXPECT_EQ(text(p.m_flows_evicted), QString::number(sinceClear));
    }
}

TEST_F(InspectorTest, IgnoresOtherMonitorsIncompletePayloadsAndAHiddenPanel)
{
    FlowInspector &p = panel();
    advance(1.0);
    send(payload(2, 50, 50, 50)); // not the first monitor
    InspectorFlowData noCapture = payload(1, 60, 60, 60);
    noCapture.capture.reset();
    send(noCapture);
    InspectorFlowData noStats = payload(1, 70, 70, 70);
    noStats.flowstats.reset();
    send(noStats);
    Broadcast(INSPECTOR_KEY, QStringLiteral("not a payload"), false);
    first.reset(); // no monitor at all
    send(payload(1, 80, 80, 80));
    EXPECT_EQ(text(p.m_flows_active), "0");

    first = InspectorMonitor{1, QStringLiteral("eth0")};
    p.close();
    send(payload(1, 90, 90, 90));
    EXPECT_EQ(text(p.m_flows_active), "0");
    inspector->showInspector();
    send(payload(1, 90, 90, 90));
    EXPECT_EQ(text(p.m_flows_active), "90");
}

TEST_F(InspectorTest, AnotherFirstMonitorStartsTheRateAgain)
{
    FlowInspector &p = panel();
    advance(1.0);
    send(payload(1, 10, 10, 10));
    EXPECT_EQ(text(p.m_flows_per_sec), "10.0");
    // The first monitor closes and another one, with its own long count, is first now.
    inspector->monitorClosed();
    EXPECT_EQ(text(p.m_flows_active), "0");
    EXPECT_EQ(text(p.m_flows_per_sec), "0.0");
    first = InspectorMonitor{7, QStringLiteral("lo")};
    advance(1.0);
    send(payload(7, 3, 5000, 3));
    EXPECT_EQ(text(p.m_flows_per_sec), "0.0");
    EXPECT_TRUE(p.m_flow_stats->title().endsWith(" - lo"));
    advance(1.0);
    send(payload(7, 3, 5004, 3));
    EXPECT_EQ(text(p.m_flows_per_sec), "4.0");

    // The button clears the first monitor's flows.
    p.findChild<QPushButton *>("m_clear_flows_button")->click();
    EXPECT_EQ(cleared, 1);
}

TEST_F(InspectorTest, CacheRatesAndTheirSmoothing)
{
    struct Case {
        int64_t hits, lookups;
        const char *shown;
    } cases[] = {{37, 50, "74.00"}, {0, 0, "0.00"}, {50, 50, "100.00"}, {1, 3, "33.33"}};
    FlowInspector &p = panel();
    for (const Case &c : cases) {
        location.m_hits = c.hits;
        location.m_lookups = c.lookups;
        advance(1.0);
        p.update();
        EXPECT_EQ(text(p.m_location_hit_rate), c.shown) << c.hits << "/" << c.lookups;
    }

    // A jump from 0 to 10 lookups a second approaches 10 geometrically.
    location = {};
    location.m_networks = 4, location.m_places = 3, location.m_queued = 2;
    for (const char *shown : {"8.00", "9.60", "9.92"}) {
        dns.total_addr_lookups += 10;
        dns.total_name_lookups += 20;
        location.m_fetched += 3;
        advance(1.0);
        p.update();
        EXPECT_EQ(text(p.m_dns_addr_lookups), shown);
    }
    EXPECT_EQ(text(p.m_dns_name_lookups), "19.84");
    EXPECT_EQ(text(p.m_location_fetch_rate), "3.00");
    EXPECT_EQ(text(p.m_location_networks), "4");
    EXPECT_EQ(text(p.m_location_places), "3");
    EXPECT_EQ(text(p.m_location_queued), "2");

    // A second refresh under a second after the last is skipped.
    dns.total_addr_lookups += 1000;
    dns.addr_size = 12;
    advance(0.5);
    p.update();
    EXPECT_EQ(text(p.m_dns_addr_lookups), "9.92");
    EXPECT_EQ(text(p.m_dns_addr_size), "0");
    // The next one divides by the whole time since the last refresh.
    dns.name_size = 5, dns.addr_active = 1, dns.name_active = 2;
    advance(0.5);
    p.update();
    EXPECT_EQ(text(p.m_dns_addr_lookups), "801.98"); // 9.92 + (1000 - 9.92) * 0.8
    EXPECT_EQ(text(p.m_dns_addr_size), "12");
    EXPECT_EQ(text(p.m_dns_name_size), "5");
    EXPECT_EQ(text(p.m_dns_addr_pending), "1");
    EXPECT_EQ(text(p.m_dns_name_pending), "2");
}

TEST_F(InspectorTest, UnknownPublicAddressAndADisabledMapButton)
{
    ASSERT_FALSE(ExternalIP::shared().externalAddress());
    FlowInspector &p = panel();
    advance(1.0);
    p.update();
    EXPECT_EQ(text(p.m_public_ip), "Unknown");
    EXPECT_EQ(text(p.m_location), "Unknown");
    EXPECT_EQ(text(p.m_public_dns), "");
    EXPECT_FALSE(p.m_map_button->isEnabled());
    p.showGoogleMaps(); // nothing to show: nothing happens
}

TEST_F(InspectorTest, ClosingStopsTheRepeaterAndShowingRestartsIt)
{
    Timeval::resetClock();
    FlowInspector *p = inspector->showInspector();
    EXPECT_TRUE(p->running());
    EXPECT_EQ(ListenerDescriptions(INSPECTOR_KEY).count("Inspector: INSPECTOR_KEY"), 1);
    dns.addr_size = 3;
    ASSERT_TRUE(apptest::waitFor([&] { return p->m_dns_addr_size->text() == "3"; }, 5000));
    p->close();
    EXPECT_FALSE(p->running());
    dns.addr_size = 4;
    QTest::qWait(2500);
    EXPECT_EQ(p->m_dns_addr_size->text(), "3");
    EXPECT_EQ(inspector->showInspector(), p);
    EXPECT_TRUE(p->running());
    ASSERT_TRUE(apptest::waitFor([&] { return p->m_dns_addr_size->text() == "4"; }, 5000));
    // Listening twice is harmless.
    EXPECT_EQ(ListenerDescriptions(INSPECTOR_KEY).count("Inspector: INSPECTOR_KEY"), 1);
}

PATHLARK_APP_TEST_MAIN()
