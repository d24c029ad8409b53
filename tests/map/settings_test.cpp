// The Map settings pane offscreen: default rows and hues, stored settings into controls, adding
// ports, typing into port cells, the three sorts, the value fields, the colour queries (also from
// another thread), the two views following each other's saves, and a trace's route colours.
#include "FeaturePanes.h"
#include "../app/AppTestEnv.h"

#include "Bus.h"
#include "ColorWell.h"
#include "Colours.h"
#include "Defaults.h"
#include "ExternalIP.h"
#include "DoubleSlider.h"
#include "MapSettingsView.h"
#include "PortColourModel.h"
#include "Preferences.h"
#include "TraceRoute.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableView>

#include <netinet/in.h>

#include <atomic>
#include <thread>

namespace
{

const QStringList kKeys = {
    "MAPSETTINGS_color_tcp",     "MAPSETTINGS_color_udp",      "MAPSETTINGS_color_other",
    "MAPSETTINGS_show_routes",   "MAPSETTINGS_show_flows",     "MAPSETTINGS_show_places",
    "MAPSETTINGS_use_mercator",  "MAPSETTINGS_line_width",     "MAPSETTINGS_bwscale",
    "MAPSETTINGS_show_accuracy", "MAPSETTINGS_accuracy_shade", "MAPSETTINGS_show_night",
    "MAPSETTINGS_show_twilight", "MAPSETTINGS_night_alpha",    "MAPSETTINGS_night_color",
    "MAPSETTINGS_sort_key",      "MAPSETTINGS_sort_ascending", "MAPSETTINGS_color_map"};

QList<int> ports(const MapSettingsView &v)
{
    QList<int> out;
    for (const auto &row : v.m_port_array)
        out << row.port;
    return out;
}

// Counts reloads; the view's own construction-time load is not counted.
class CountingView : public MapSettingsView
{
public:
    void loadDefaults() override
    {
        ++loads;
        MapSettingsView::loadDefaults();
    }
    int loads = 0;
};

class MapSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Preferences::destroyShared();
        for (const QString &k : kKeys)
            Defaults::shared().remove(k);
        // Loading the preferences asks for the public address: of loopback, never the default.
        apptest::keepPublicAddressLocal();
    }
    void TearDown() override
    {
        Preferences::destroyShared();
        // The public-address request the load started (to a closed loopback port) ends before
        // the process does: one still out at exit meets a network stack already gone.
        EXPECT_TRUE(apptest::waitFor([] { return !ExternalIP::shared().busy(); }));
    }
};

TEST_F(MapSettingsTest, DefaultRowsHuesAndControls)
{
    MapSettingsView v;
    EXPECT_EQ(ports(v), (QList<int>{25, 53, 80, 123, 443}));
    const double hues[] = {0.1953125, 0.4140625, 0.625, 0.9609375, 0.4609375};
    for (int i = 0; i < 5; ++i) {
        // QColor keeps hues in hundredths of a degree.
        EXPECT_NEAR(v.m_port_array[i].color.hsvHueF(), hues[i], 1e-4);
        EXPECT_EQ(v.m_port_array[i].color.hsvSaturationF(), 1.0);
        EXPECT_EQ(v.m_port_array[i].color.alphaF(), 1.0);
    }
    EXPECT_EQ(v.m_ports->model()->rowCount(), 5);
    EXPECT_EQ(v.protocolColor(IPPROTO_TCP), darkRed());
    EXPECT_EQ(v.protocolColor(IPPROTO_UDP), darkBlue());
    EXPECT_EQ(v.protocolColor(IPPROTO_ICMP), darkGreen());
    EXPECT_EQ(v.protocolColor(132), darkGreen());
    EXPECT_TRUE(v.m_use_mercator->isChecked());
    EXPECT_FALSE(v.m_use_miller->isChecked());
    EXPECT_EQ(v.m_night_alpha_value->text(), "0.250");
    EXPECT_TRUE(v.m_show_twilight->isEnabled());
    EXPECT_FALSE(v.preferencesIcon().isNull());
    EXPECT_EQ(v.preferencesIdentifier(), "Map");
}

TEST_F(MapSettingsTest, StoredSettingsIntoControls)
{
    Defaults &d = Defaults::shared();
    d.saveBool("MAPSETTINGS_use_mercator", false);
    d.saveBool("MAPSETTINGS_show_night", false);
    d.saveDouble("MAPSETTINGS_accuracy_shade", 0.75);
    d.saveColor("MAPSETTINGS_color_udp", QColor(1, 2, 3, 200));
    // Entries this view never writes are skipped; the rest replace the default rows.
    d.saveDictionary("MAPSETTINGS_color_map", {{"8080", "#ff00ff00"},
                                               {"abc", "#ffff0000"},
                                               {"70000", "#ffff0000"},
                                               {"-1", "#ffff0000"},
                                               {" 22", "#ffff0000"},
                                               {"443", "not a colour"},
                                               {"22", "#800000ff"}});
    MapSettingsView v;
    EXPECT_FALSE(v.m_use_mercator->isChecked());
    EXPECT_TRUE(v.m_use_miller->isChecked());
    EXPECT_FALSE(v.m_show_twilight->isEnabled());
    EXPECT_FALSE(v.m_night_color->isEnabled());
    EXPECT_EQ(v.m_accuracy_shade_value->text(), "0.750");
    EXPECT_EQ(v.protocolColor(IPPROTO_UDP), QColor(1, 2, 3, 200));
    EXPECT_EQ(ports(v), (QList<int>{22, 8080}));
    EXPECT_EQ(v.findPortColor(22), QColor(0, 0, 255, 128));
    EXPECT_FALSE(v.findPortColor(443).has_value());

    d.saveDictionary("MAPSETTINGS_color_map", {});
    MapSettingsView empty;
    EXPECT_TRUE(empty.m_port_array.isEmpty());
    EXPECT_EQ(empty.m_ports->model()->rowCount(), 0);
}

TEST_F(MapSettingsTest, AddingPortsNeverPastTheLast)
{
    struct Case {
        const char *what;
        QList<int> rows;
        int added; // -1: nothing added
    };
    const Case cases[] = {
        {"default table", {25, 53, 80, 123, 443}, 444},
        {"empty table", {}, 1},
        {"last port taken: the lowest free one", {0, 1, 65535}, 2},
        {"near the end", {65534}, 65535},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MapSettingsView v;
        v.m_port_array.clear();
        for (int p : c.rows)
            v.m_port_array.append({p, MapSettingsView::portColor(p)});
        v.editPortTable(0);
        ASSERT_EQ(v.m_port_array.size(), c.rows.size() + 1);
        const int at = v.index_from_port(c.added);
        ASSERT_GE(at, 0);
        EXPECT_NEAR(v.m_port_array[at].color.hsvHueF(), (c.added % 128) / 128.0, 1e-4);
        EXPECT_EQ(v.m_ports->currentIndex().row(), at); // scrolled to and selected
        // Saved at once.
        EXPECT_TRUE(Defaults::shared()
                        .loadDictionary("MAPSETTINGS_color_map", {})
                        .contains(QString::number(c.added)));
    }
    MapSettingsView full;
    full.m_port_array.clear();
    for (int p = 0; p <= 65535; ++p)
        full.m_port_array.append({p, Qt::red});
    full.addNewPort();
    EXPECT_EQ(full.m_port_array.size(), 65536);
}

TEST_F(MapSettingsTest, TypingIntoPortCells)
{
    struct Case {
        QString text;
        bool accepted;
        int port;
    };
    const Case cases[] = {
        {"80", false, 0},    {"70000", false, 0}, {"-1", false, 0},
        {"abc", false, 0},   {"", false, 0},      {"99999999999999999999999", false, 0},
        {"65536", false, 0}, {" 8080 ", true, 8080}, {"0", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        MapSettingsView v;
        QAbstractItemModel *model = v.m_ports->model();
        const QColor colour25 = v.m_port_array[0].color;
        EXPECT_EQ(model->setData(model->index(0, PortColourModel::Port), c.text), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(v.index_from_port(25), -1);
            const int at = v.index_from_port(c.port);
            ASSERT_GE(at, 0);
            EXPECT_EQ(v.m_port_array[at].color, colour25); // the row keeps its colour
            EXPECT_TRUE(std::is_sorted(v.m_port_array.begin(), v.m_port_array.end(),
                                       [](auto &a, auto &b) { return a.port < b.port; }));
        } else {
            EXPECT_EQ(ports(v), (QList<int>{25, 53, 80, 123, 443}));
        }
    }
    MapSettingsView v;
    EXPECT_FALSE(v.endEditPort(5, "8080")); // past the last row
    EXPECT_FALSE(v.endEditPort(-1, "8080"));
}

TEST_F(MapSettingsTest, SortsByPortServiceAndColourBothWays)
{
    MapSettingsView v;
    // Colours whose packed values order differently from their ports and hues.
    v.colorChange(v.index_from_port(25), QColor(0x10, 0, 0, 0xff));
    v.colorChange(v.index_from_port(53), QColor(0xff, 0, 0, 0x20));
    v.colorChange(v.index_from_port(80), QColor(0, 0xff, 0, 0x80));
    v.colorChange(v.index_from_port(123), QColor(0, 0, 0xff, 0x80));
    v.colorChange(v.index_from_port(443), QColor(0, 0, 0, 0xff));
    struct Case {
        int section;
        Qt::SortOrder order;
        QList<int> expect;
    };
    const Case cases[] = {
        {PortColourModel::Port, Qt::DescendingOrder, {443, 123, 80, 53, 25}},
        {PortColourModel::Port, Qt::AscendingOrder, {25, 53, 80, 123, 443}},
        // domain, http, https, ntp, smtp
        {PortColourModel::Service, Qt::AscendingOrder, {53, 80, 443, 123, 25}},
        {PortColourModel::Service, Qt::DescendingOrder, {25, 123, 443, 80, 53}},
        // 0x20ff0000, 0x800000ff, 0x8000ff00, 0xff000000, 0xff100000
        {PortColourModel::Color, Qt::AscendingOrder, {53, 123, 80, 443, 25}},
        {PortColourModel::Color, Qt::DescendingOrder, {25, 443, 80, 123, 53}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section * 10 + c.order);
        // As a click on the column's header does it.
        v.m_ports->horizontalHeader()->setSortIndicator(c.section, c.order);
        EXPECT_EQ(ports(v), c.expect);
        EXPECT_EQ(v.m_sort_key, PortColourModel::kIdentifiers[c.section]);
        EXPECT_EQ(v.m_ports->model()->index(0, 0).data().toString(),
                  QString::number(c.expect[0]));
    }
    // The sort is kept with the other settings when the view goes away.
    v.show();
    v.hide();
    EXPECT_EQ(Defaults::shared().loadString("MAPSETTINGS_sort_key", ""), "color");
    EXPECT_FALSE(Defaults::shared().loadBool("MAPSETTINGS_sort_ascending", true));
    MapSettingsView again;
    EXPECT_EQ(ports(again), (QList<int>{25, 443, 80, 123, 53}));
}

TEST_F(MapSettingsTest, ValueFields)
{
    MapSettingsView v;
    v.show();
    struct Case {
        QLineEdit *field;
        DoubleSlider *slider;
        const char *key;
    };
    const Case fields[] = {{v.m_night_alpha_value, v.m_night_alpha, "MAPSETTINGS_night_alpha"},
                           {v.m_accuracy_shade_value, v.m_accuracy_shade,
                            "MAPSETTINGS_accuracy_shade"}};
    for (const Case &f : fields) {
        SCOPED_TRACE(f.key);
        for (const QString &k : kKeys)
            Defaults::shared().remove(k);
        for (const char *refused : {"2", "abc", "-0.1", "nan", "inf"}) {
            f.field->setText(refused);
            f.field->setFocus();
            QTest::keyClick(f.field, Qt::Key_Return);
            EXPECT_EQ(f.field->selectedText(), refused);
            EXPECT_DOUBLE_EQ(f.slider->doubleValue(), 0.25);
            EXPECT_FALSE(Defaults::shared().contains(f.key));
        }
        f.field->setText("0.5");
        QTest::keyClick(f.field, Qt::Key_Return);
        EXPECT_DOUBLE_EQ(f.slider->doubleValue(), 0.5);
        EXPECT_EQ(f.field->text(), "0.500");
        EXPECT_DOUBLE_EQ(Defaults::shared().loadDouble(f.key, 0), 0.5);
    }
}

TEST_F(MapSettingsTest, FlowColourOnAnyThread)
{
    MapSettingsView v;
    v.m_color_tcp->choose(QColor(10, 20, 30));
    const auto flow = [](int prot, uint16_t src, uint16_t dst) {
        flow_t f{};
        f.hdr.prot = prot;
        f.hdr.src_port = src;
        f.hdr.dst_port = dst;
        return f;
    };
    const QColor c53 = *v.findPortColor(53);
    const QColor c80 = *v.findPortColor(80);
    struct Case {
        flow_t f;
        QColor expect;
    };
    const Case cases[] = {
        {flow(IPPROTO_UDP, 53, 80), c53},        {flow(IPPROTO_TCP, 80, 53), c80},
        {flow(IPPROTO_TCP, 50000, 80), c80},     {flow(IPPROTO_TCP, 50000, 50001), {10, 20, 30}},
        {flow(IPPROTO_UDP, 50000, 50001), darkBlue()}, {flow(IPPROTO_ICMP, 0, 0), darkGreen()},
    };
    // The GUI thread waits in join: a query that needed it would never return.
    std::vector<QColor> got(std::size(cases));
    std::thread worker([&] {
        for (size_t i = 0; i < std::size(cases); ++i)
            got[i] = v.flowColor(cases[i].f);
    });
    worker.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[i], cases[i].expect) << i;
        EXPECT_EQ(v.flowColor(cases[i].f), cases[i].expect) << i;
    }
}

TEST_F(MapSettingsTest, EachViewReloadsOnTheOthersSaveOnly)
{
    CountingView pane;
    CountingView popover;
    AddListener(MAPSETTINGS_KEY, &pane);
    AddListener(MAPSETTINGS_KEY, &popover);

    pane.m_show_places->click(); // a user's change saves and announces
    ASSERT_TRUE(apptest::waitFor([&] { return popover.loads == 1; }));
    QTest::qWait(200);
    EXPECT_EQ(popover.loads, 1);
    EXPECT_EQ(pane.loads, 0);
    EXPECT_TRUE(popover.m_show_places->isChecked());

    popover.m_color_other->choose(QColor(200, 100, 0));
    ASSERT_TRUE(apptest::waitFor([&] { return pane.loads == 1; }));
    QTest::qWait(200);
    EXPECT_EQ(pane.loads, 1);
    EXPECT_EQ(popover.loads, 1);
    EXPECT_EQ(pane.protocolColor(IPPROTO_ICMP), QColor(200, 100, 0));

    // Another key changes nothing; the key with any other sender reloads.
    pane.listenForMessage(QStringLiteral("other.key"), &popover);
    EXPECT_EQ(pane.loads, 1);
    pane.listenForMessage(MAPSETTINGS_KEY, 42);
    EXPECT_EQ(pane.loads, 2);
    pane.listenForMessage(MAPSETTINGS_KEY, static_cast<MapSettingsView *>(&pane));
    EXPECT_EQ(pane.loads, 2);
    RemoveListener(&pane);
    RemoveListener(&popover);
}

TEST_F(MapSettingsTest, TraceRouteTakesThePanesColours)
{
    Preferences &prefs = Preferences::shared();
    prefs.loadPreferences();
    MapSettingsView *pane = MapSettingsView::pane();
    pane->m_color_tcp->choose(QColor(1, 100, 1));
    pane->m_color_udp->choose(QColor(2, 100, 2));
    pane->m_color_other->choose(QColor(3, 100, 3));

    TraceLookups lookups = TraceLookups::services();
    lookups.bogonCheck = [] { return false; };
    lookups.prefixLength = [](int) { return 24; };
    lookups.locate = [](const nadr &masked, int prefix, int) -> std::optional<LocationRec> {
        LocationRec rec;
        rec.netmask.addr = masked;
        rec.netmask.prefixlen = prefix;
        rec.latlong = LatLong(masked.addr[2], masked.addr[2]);
        return rec;
    };
    const auto hop = [](int ttl, const char *from) {
        trace_result_t r{};
        r.ttl = static_cast<uint8_t>(ttl);
        r.valid_from_addr = 1;
        string_to_address(from, &r.from_ip);
        return r;
    };
    const std::vector<trace_result_t> results = {hop(1, "10.99.1.1"), hop(2, "10.99.2.1")};
    const struct {
        int type;
        QColor expect;
    } cases[] = {{IPPROTO_TCP, {1, 100, 1}}, {IPPROTO_UDP, {2, 100, 2}},
                 {IPPROTO_ICMP, {3, 100, 3}}};
    for (const auto &c : cases) {
        traceroute_opts opts;
        opts.trace_type = c.type;
        std::optional<MapTrajectories> route;
        // The route is built on the trace's worker thread.
        std::thread worker(
            [&] { route = TraceRoute::routeFor(QStringLiteral("t"), results, opts, lookups); });
        worker.join();
        ASSERT_EQ(route->trajectories.size(), 1);
        EXPECT_EQ(route->trajectories[0].m_color, c.expect);
    }
    // Saved at quit with the other panes.
    Defaults::shared().remove("MAPSETTINGS_color_tcp");
    prefs.savePreferences();
    EXPECT_EQ(Defaults::shared().loadColor("MAPSETTINGS_color_tcp", Qt::black), QColor(1, 100, 1));
}

} // namespace

PATHLARK_APP_TEST_MAIN()
