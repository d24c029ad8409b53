// The flow usage window, its treemap view and the flow detail, offscreen: values and zoom,
// status and title lines, following the first monitor's data on the bus, grouping, the stored
// choices, the main menu's Flow Usage item, selection and the detail popover, and the detail's
// texts. Each test runs in a child process inside a private namespace with only loopback, so the
// name and place lookups the detail starts reach nothing outside.
#include "FeaturePanes.h"
#include "../tools/ToolsTestEnv.h"

#include "AppDelegate.h"
#include "Bus.h"
#include "CacheDNS.h"
#include "Controls.h"
#include "Defaults.h"
#include "Desktop.h"
#include "FlowUsageState.h"
#include "FlowUsageView.h"
#include "FlowUsageWindow.h"
#include "FlowView.h"
#include "MapSettingsView.h"
#include "MapTrajectories.h"
#include "Popover.h"
#include "Preferences.h"
#include "PreferencesDesktop.h"
#include "Timeval.h"
#include "childtest.h"
#include "testnet.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QToolButton>

#include <netinet/in.h>

#include <memory>

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_FLOWUSAGE_CHILD";

void runInPrivateNamespace()
{
    testnet::ScopedNetns ns("fu");
    testnet::runCurrentTestIn(ns.name(), CHILD_ENV,
                              "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
}

#define CHILD_ONLY()                                                                               \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        runInPrivateNamespace();                                                                   \
        return;                                                                                    \
    }

// A fixed "now" for ages and rates.
constexpr time_t kNow = 1800000000;
timeval fixedNow()
{
    return timeval{kNow, 0};
}

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

Flow makeFlow(const char *src, const char *dst, int prot, uint16_t sport, uint16_t dport,
              uint64_t bytesOut, uint64_t packetsOut = 2, double ageSecs = 10,
              double idleSecs = 1)
{
    flow_t f{};
    f.hdr.src_ip = addr(src);
    f.hdr.dst_ip = addr(dst);
    f.hdr.prot = prot;
    f.hdr.src_port = sport;
    f.hdr.dst_port = dport;
    f.bytes_out = bytesOut;
    f.packets_out = packetsOut;
    f.ts_start = (Timeval(fixedNow()) - int64_t(ageSecs * 1e6)).tv();
    f.ts_end = (Timeval(fixedNow()) - int64_t(idleSecs * 1e6)).tv();
    f.pid = -1;
    f.signature = FLOW_SIGNATURE;
    return Flow(f);
}

// Three TCP flows of 1000, 500 and 100 bytes between two test addresses.
QList<Flow> threeFlows()
{
    return {makeFlow("198.18.0.1", "198.18.1.1", IPPROTO_TCP, 40001, 7001, 1000),
            makeFlow("198.18.0.1", "198.18.1.1", IPPROTO_TCP, 40002, 7001, 500),
            makeFlow("198.18.0.1", "198.18.1.1", IPPROTO_TCP, 40003, 7001, 100)};
}

void send(int64_t monitor, const QList<Flow> &flows, const QString &title = QStringLiteral("eth0"))
{
    auto data = std::make_shared<MapFlowData>();
    data->title = title;
    data->monitor_id = monitor;
    data->flows = flows;
    data->addresses = QList<netmask_t>{};
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(data), true);
}

QAction *menuItem(QMenu *menu, int index)
{
    return menu->actions().at(index);
}

struct Window {
    FlowUsageWindow *w;
    explicit Window(int property = 0, int algorithm = 2)
    {
        Defaults::shared().saveInteger(QStringLiteral("TREEMAP_property"), property);
        Defaults::shared().saveInteger(QStringLiteral("TREEMAP_algorithm"), algorithm);
        Defaults::shared().saveBool(QStringLiteral("TREEMAP_group_by_protocol"), false);
        w = FlowUsageWindow::openFlowUsage();
        w->resize(600, 420);
    }
    ~Window()
    {
        if (FlowUsageWindow *w = FlowUsageWindow::current())
            w->close();
        QCoreApplication::processEvents();
    }
    // Sends the flows as monitor 7 and waits until the window has shown them.
    void show(const QList<Flow> &flows, const QString &title = QStringLiteral("eth0"))
    {
        w->m_status->setText(QString());
        send(7, flows, title);
        EXPECT_TRUE(toolstest::waitFor([&] { return !w->m_status->text().isEmpty(); }));
    }
};

class FlowUsageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Timeval::setClock(&fixedNow);
        FlowUsageWindow::firstMonitorId = [] { return std::optional<int64_t>(7); };
    }
    void TearDown() override { Timeval::resetClock(); }
};

TEST_F(FlowUsageTest, ValuesAndZoom)
{
    CHILD_ONLY();
    Window win(0);
    FlowUsageWindow *w = win.w;
    auto bytesOf = [](const QList<Flow> &flows) {
        QList<uint64_t> out;
        for (const Flow &f : flows)
            out.append(f.m_flow.bytes_out);
        return out;
    };
    const QList<Flow> three = {makeFlow("198.18.0.1", "198.18.1.1", 6, 1, 2, 5),
                               makeFlow("198.18.0.1", "198.18.1.1", 6, 1, 3, 9),
                               makeFlow("198.18.0.1", "198.18.1.1", 6, 1, 4, 1)};
    QList<Flow> hundred;
    for (int i = 1; i <= 100; ++i)
        hundred.append(makeFlow("198.18.0.1", "198.18.1.1", 17, uint16_t(i), 53, uint64_t(i)));
    struct Case {
        QList<Flow> flows;
        double zoom;
        QList<uint64_t> want;
    };
    QList<uint64_t> smallest50;
    for (int i = 50; i >= 1; --i)
        smallest50.append(uint64_t(i));
    const Case cases[] = {
        {three, 0, {9, 5, 1}},   {three, 1, {1}},       {three, -1, {9, 5}},
        {three, 5, {1}},         {three, -5, {9}},      {{three[0]}, 3, {5}},
        {{three[0]}, -3, {5}},   {hundred, 1, smallest50},
    };
    for (const Case &c : cases) {
        w->m_flowlist = c.flows;
        w->m_zoom_value = c.zoom;
        EXPECT_EQ(bytesOf(w->zoomedFlowList()), c.want) << "zoom " << c.zoom;
    }

    // Idle and age in whole seconds; times ahead of the clock count as 0, never negative.
    const Flow aged = makeFlow("198.18.0.1", "198.18.1.1", 6, 1, 2, 5, 2, 2.9, 1.5);
    const Flow ahead = makeFlow("198.18.0.1", "198.18.1.1", 6, 1, 2, 5, 2, -30, -20);
    checkItem(w->m_properties, w->PROPERTY_AGE);
    EXPECT_EQ(w->flowValue(aged), 2.0);
    EXPECT_EQ(w->flowValue(ahead), 0.0);
    checkItem(w->m_properties, w->PROPERTY_IDLE);
    EXPECT_EQ(w->flowValue(aged), 1.0);
    EXPECT_EQ(w->flowValue(ahead), 0.0);
    checkItem(w->m_properties, w->PROPERTY_TOTAL_PACKETS);
    EXPECT_EQ(w->flowValue(aged), 2.0);
    checkItem(w->m_properties, w->PROPERTY_TOTAL_KBPS);
    EXPECT_NEAR(w->flowValue(makeFlow("198.18.0.1", "198.18.1.1", 6, 1, 2, 20000, 50, 10)), 16.0,
                1e-9);
    checkItem(w->m_properties, w->PROPERTY_TOTAL_PPS);
    EXPECT_NEAR(w->flowValue(makeFlow("198.18.0.1", "198.18.1.1", 6, 1, 2, 20000, 50, 10)), 5.0,
                1e-9);

    // No property: every value is 0, the treemap is empty and the total is 0.
    w->m_zoom_value = 0;
    w->m_flowlist = three;
    checkItem(w->m_properties, 4);
    EXPECT_EQ(w->flowValue(aged), 0.0);
    w->updateFlows();
    EXPECT_TRUE(w->m_usage_view->m_items.empty());
    EXPECT_EQ(w->m_status->text(), "Total flows: 3 0 ");
    // Ages all 0 give an empty treemap too.
    checkItem(w->m_properties, w->PROPERTY_AGE);
    w->m_flowlist = {ahead};
    w->updateFlows();
    EXPECT_TRUE(w->m_usage_view->m_items.empty());
    EXPECT_EQ(w->m_status->text(), "Total flows: 1 Cumulative Age: 0 sec");
}

TEST_F(FlowUsageTest, FollowsTheFirstMonitorWithStatusAndTitle)
{
    CHILD_ONLY();
    Window win(0);
    FlowUsageWindow *w = win.w;
    EXPECT_EQ(w->m_title->text(), "Flow Usage");
    win.show(threeFlows(), QStringLiteral("veth0"));
    EXPECT_EQ(w->m_status->text(), "Total flows: 3 Total Bytes: 1600 Bytes");
    EXPECT_EQ(w->m_title->text(), "Flow Usage: veth0");
    EXPECT_EQ(w->m_usage_view->m_items.size(), 3u);

    // Zoom in keeps the smaller half; the title shows the factor.
    w->m_zoom->button(0)->click();
    EXPECT_EQ(w->m_title->text(), "Flow Usage: veth0: x2");
    ASSERT_EQ(w->m_usage_view->m_items.size(), 1u);
    EXPECT_EQ(w->m_usage_view->m_items[0]->member->m_flow.bytes_out, 100u);
    w->m_zoom->button(1)->click();
    w->m_zoom->button(1)->click();
    EXPECT_EQ(w->m_title->text(), "Flow Usage: veth0: x0.500000");
    EXPECT_EQ(w->m_usage_view->m_items.size(), 2u);
    w->m_zoom->button(0)->click();

    // Another monitor's data, or data while no monitor is open, changes nothing. The window
    // asks which monitor it follows as each message arrives: monitor 7 for the first, none for
    // the second; both are waited for before anything is checked.
    int asked = 0;
    FlowUsageWindow::firstMonitorId = [&asked] {
        return ++asked == 1 ? std::optional<int64_t>(7) : std::optional<int64_t>();
    };
    send(8, {threeFlows()[0]}, QStringLiteral("other"));
    send(7, {threeFlows()[0]}, QStringLiteral("gone"));
    ASSERT_TRUE(toolstest::waitFor([&] { return asked >= 2; }));
    FlowUsageWindow::firstMonitorId = [] { return std::optional<int64_t>(7); };
    EXPECT_EQ(w->m_status->text(), "Total flows: 3 Total Bytes: 1600 Bytes");
    EXPECT_EQ(w->m_title->text(), "Flow Usage: veth0");
    EXPECT_EQ(w->m_flowlist.size(), 3);

    // A monitor's closing message empties the treemap and the title.
    win.show({}, QString());
    EXPECT_TRUE(w->m_usage_view->m_items.empty());
    EXPECT_EQ(w->m_title->text(), "Flow Usage");
    EXPECT_EQ(w->m_status->text(), "Total flows: 0 Total Bytes: 0 Bytes");
}

TEST_F(FlowUsageTest, GroupingAndStoredChoices)
{
    CHILD_ONLY();
    {
        Window win(0, 2);
        FlowUsageWindow *w = win.w;
        win.show({makeFlow("198.18.0.1", "198.18.1.1", IPPROTO_TCP, 1, 2, 300),
                  makeFlow("198.18.0.1", "198.18.1.1", IPPROTO_UDP, 1, 2, 500),
                  makeFlow("198.18.0.1", "198.18.1.1", IPPROTO_ICMP, 0, 0, 100),
                  makeFlow("198.18.0.1", "198.18.1.1", IPPROTO_TCP, 1, 3, 250),
                  makeFlow("198.18.0.1", "198.18.1.1", IPPROTO_ICMP, 0, 1, 50)});
        w->m_sort_by_protocol->trigger();
        // The slice layout keeps list order: the heaviest block (TCP, 550) first, then UDP
        // (500), then the others (150), each block's flows largest first.
        QList<int> prots;
        QList<uint64_t> bytes;
        for (const auto &item : w->m_usage_view->m_items) {
            prots.append(item->member->m_flow.hdr.prot);
            bytes.append(item->member->m_flow.bytes_out);
        }
        EXPECT_EQ(prots, (QList<int>{6, 6, 17, 1, 1}));
        EXPECT_EQ(bytes, (QList<uint64_t>{300, 250, 500, 100, 50}));
        EXPECT_EQ(w->m_status->text(), "Total flows: 5 Total Bytes: 1200 Bytes");

        menuItem(w->m_properties, w->PROPERTY_TOTAL_PACKETS)->trigger();
        menuItem(w->m_algorithm, 4)->trigger();
        EXPECT_EQ(indexOfCheckedItem(w->m_properties), 1);
        EXPECT_EQ(indexOfCheckedItem(w->m_algorithm), 4);
        EXPECT_EQ(w->m_status->text(), "Total flows: 5 Total Packets: 10 Packets");
    }
    Defaults &d = Defaults::shared();
    EXPECT_EQ(d.loadInteger(QStringLiteral("TREEMAP_property"), -9), 1);
    EXPECT_EQ(d.loadInteger(QStringLiteral("TREEMAP_algorithm"), -9), 4);
    EXPECT_TRUE(d.loadBool(QStringLiteral("TREEMAP_group_by_protocol"), false));
    // A new window starts with the stored choices and zoom 0.
    FlowUsageWindow *w = FlowUsageWindow::openFlowUsage();
    EXPECT_EQ(indexOfCheckedItem(w->m_properties), 1);
    EXPECT_EQ(indexOfCheckedItem(w->m_algorithm), 4);
    EXPECT_TRUE(checked(w->m_sort_by_protocol));
    EXPECT_EQ(w->m_zoom_value, 0.0);
    // Opening again brings the same window forward.
    EXPECT_EQ(FlowUsageWindow::openFlowUsage(), w);
    w->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(FlowUsageWindow::current(), nullptr);
}

TEST_F(FlowUsageTest, MainMenuItemCarriesTheWindowMenuWhileOpen)
{
    CHILD_ONLY();
    AppDelegate delegate;
    QMainWindow before;
    delegate.buildMainMenu(before.menuBar());
    auto usageMenu = [](QMainWindow &m) -> QMenu * {
        for (QAction *a : m.menuBar()->actions())
            if (a->menu() != nullptr && a->text() == "Flow &Usage")
                return a->menu();
        return nullptr;
    };
    QMenu *item = usageMenu(before);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isEnabled());
    EXPECT_TRUE(item->actions().isEmpty());
    EXPECT_FALSE(gFlowUsageWindowOpen.load());

    {
        Window win(0);
        EXPECT_TRUE(gFlowUsageWindowOpen.load());
        EXPECT_FALSE(gFlowUsageWantsProcInfo.load());
        EXPECT_TRUE(item->isEnabled());
        EXPECT_EQ(item->actions(), win.w->m_flow_usage_menu->actions());
        // A main menu made while the window is open carries its menu too, and its items act
        // on the window.
        QMainWindow after;
        delegate.buildMainMenu(after.menuBar());
        QMenu *second = usageMenu(after);
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(second->isEnabled());
        QMenu *sizeBy = second->actions().at(0)->menu();
        ASSERT_EQ(sizeBy, win.w->m_properties);
        sizeBy->actions().at(win.w->PROPERTY_AGE)->trigger();
        EXPECT_EQ(indexOfCheckedItem(win.w->m_properties), win.w->PROPERTY_AGE);
        EXPECT_EQ(win.w->m_properties->actions().at(4)->isSeparator(), true);
    }
    EXPECT_FALSE(item->isEnabled());
    EXPECT_TRUE(item->actions().isEmpty());
    EXPECT_EQ(FlowUsageWindow::current(), nullptr);
    EXPECT_FALSE(gFlowUsageWindowOpen.load());
}

TEST_F(FlowUsageTest, SelectionDetailAndPause)
{
    CHILD_ONLY();
    Window win(0, 4);
    FlowUsageWindow *w = win.w;
    FlowUsageView *v = w->m_usage_view;
    win.show(threeFlows());
    ASSERT_TRUE(toolstest::waitFor([&] { return v->isVisible() && v->width() > 100; }));
    ASSERT_EQ(v->m_items.size(), 3u);
    // The squarified layout puts the largest flow at the origin: the view's lower left.
    const QRectF largest = v->viewRect(v->m_items[0]->bounds);
    EXPECT_NEAR(largest.bottom(), v->height(), 1.0);
    EXPECT_NEAR(largest.left(), 0, 1.0);
    const Flow big = *v->m_items[0]->member;
    ASSERT_TRUE(v->rectForFlow(big).has_value());
    EXPECT_EQ(*v->rectForFlow(big), largest);

    // Every flow is TCP on ports without a colour of their own: one picture serves all.
    v->repaint();
    EXPECT_EQ(v->m_images.size(), 1);
    // A save of the map settings empties the cache (the pictures then made anew).
    v->m_images.insert(12345, QImage());
    Broadcast(MAPSETTINGS_KEY, static_cast<MapSettingsView *>(nullptr), true);
    EXPECT_TRUE(toolstest::waitFor([&] { return !v->m_images.contains(12345); }));

    // The first click selects, the second opens the detail.
    QTest::mouseClick(v, Qt::LeftButton, {}, largest.center().toPoint());
    EXPECT_EQ(v->m_selected_flow, big);
    EXPECT_FALSE(v->isPaused());
    ASSERT_FALSE(v->m_popover.isNull());
    EXPECT_TRUE(v->m_popover->m_popover.isNull());
    QTest::mouseClick(v, Qt::LeftButton, {}, largest.center().toPoint());
    EXPECT_TRUE(v->isPaused());
    EXPECT_TRUE(w->wantsProcInfo());
    EXPECT_TRUE(gFlowUsageWantsProcInfo.load());
    EXPECT_EQ(v->m_popover->m_detached_window->windowTitle(), "Flow Detail");
    FlowView *detail = v->m_flow_detail_view;
    EXPECT_EQ(detail->m_src_port->text(), "40001");
    EXPECT_EQ(detail->m_src_bytes->text(), "1000 (0 kbps)");
    EXPECT_TRUE(detail->m_click_detach->isVisible());

    // While paused the treemap stays; the detail takes the new counters.
    QList<Flow> more = threeFlows();
    more[0].m_flow.bytes_out = 20000;
    more[0].m_flow.packets_out = 50;
    more.append(makeFlow("198.18.0.1", "198.18.1.1", IPPROTO_TCP, 40004, 7001, 5000));
    send(7, more);
    ASSERT_TRUE(toolstest::waitFor([&] { return w->m_flowlist.size() == 4; }));
    EXPECT_EQ(v->m_items.size(), 3u);
    EXPECT_EQ(detail->m_src_bytes->text(), "1000 (0 kbps)");

    // Closing the popup resumes; detaching keeps the detail open in its own window, which then
    // follows each flow clicked.
    v->m_popover->close();
    EXPECT_TRUE(toolstest::waitFor([&] { return !v->isPaused(); }));
    EXPECT_TRUE(toolstest::waitFor([&] { return !gFlowUsageWantsProcInfo.load(); }));
    send(7, more);
    ASSERT_TRUE(toolstest::waitFor([&] { return v->m_items.size() == 4; }));
    const QRectF first = *v->rectForFlow(more[0]);
    QTest::mouseClick(v, Qt::LeftButton, {}, first.center().toPoint());
    QTest::mouseClick(v, Qt::LeftButton, {}, first.center().toPoint());
    ASSERT_TRUE(v->isPaused());
    EXPECT_EQ(detail->m_src_bytes->text(), "20000 (16 kbps)");
    EXPECT_EQ(detail->m_src_packets->text(), "50 (5 pps)");
    v->m_popover->detach();
    EXPECT_TRUE(toolstest::waitFor([&] { return v->isPaused() && gFlowUsageWantsProcInfo.load(); }));
    EXPECT_FALSE(detail->m_click_detach->isVisible());
    const QRectF other = *v->rectForFlow(more[3]);
    QTest::mouseClick(v, Qt::LeftButton, {}, other.center().toPoint());
    EXPECT_EQ(v->m_selected_flow, more[3]);
    EXPECT_EQ(detail->m_src_port->text(), "40004");

    // Closing the window clears what it published.
    w->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(gFlowUsageWantsProcInfo.load());
    EXPECT_FALSE(gFlowUsageWindowOpen.load());
}

TEST_F(FlowUsageTest, SelectionGoneClearsTheDetail)
{
    CHILD_ONLY();
    Window win(0, 4);
    FlowUsageView *v = win.w->m_usage_view;
    win.show(threeFlows());
    ASSERT_TRUE(toolstest::waitFor([&] { return v->isVisible() && v->width() > 100; }));
    const Flow smallest = threeFlows()[2];
    const QRectF r = *v->rectForFlow(smallest);
    QTest::mouseClick(v, Qt::LeftButton, {}, r.center().toPoint());
    QTest::mouseClick(v, Qt::LeftButton, {}, r.center().toPoint());
    FlowView *detail = v->m_flow_detail_view;
    EXPECT_EQ(detail->m_src_port->text(), "40003");
    v->m_popover->detach();
    ASSERT_TRUE(toolstest::waitFor([&] { return v->isPaused(); }));
    // A layout without the selected flow empties the detail at the next drawing.
    v->m_items.pop_back();
    v->repaint();
    EXPECT_EQ(detail->m_src_port->text(), "") << "the selected flow is gone";
    EXPECT_EQ(v->m_selected_flow, smallest);
    // A click where no rectangle is now changes nothing.
    QTest::mouseClick(v, Qt::LeftButton, {}, r.center().toPoint());
    EXPECT_EQ(v->m_selected_flow, smallest);
    EXPECT_EQ(detail->m_src_port->text(), "");
}

TEST_F(FlowUsageTest, DetailTexts)
{
    CHILD_ONLY();
    EXPECT_EQ(FlowView::bytesText(1000, 2, 10), "1000 (0 kbps)");
    EXPECT_EQ(FlowView::packetsText(2, 10), "2 (0 pps)");
    EXPECT_EQ(FlowView::bytesText(20000, 50, 10), "20000 (16 kbps)");
    EXPECT_EQ(FlowView::packetsText(50, 10), "50 (5 pps)");
    EXPECT_EQ(FlowView::bytesText(99999, 1, 10), "99999 (0 kbps)");
    EXPECT_EQ(FlowView::packetsText(1, 10), "1 (0 pps)");
    EXPECT_EQ(FlowView::bytesText(5000, 5, 0), "5000 (0 kbps)");

    CacheDNS::shared().storeAddress(QStringLiteral("198.18.0.1"), QStringLiteral("client.test"),
                                    Timeval::nowTv(), 3600, false);
    FlowView view;
    view.setFlow(makeFlow("198.18.0.1", "198.18.1.1", IPPROTO_TCP, 443, 40000, 20000, 50, 10),
                 std::nullopt);
    EXPECT_EQ(view.m_src_address->text(), "198.18.0.1 (client.test)");
    EXPECT_EQ(view.m_dst_address->text(), "198.18.1.1");
    EXPECT_EQ(view.m_src_port->text(), "https");
    EXPECT_EQ(view.m_dst_port->text(), "40000");
    EXPECT_EQ(view.m_protocol->text(), "tcp");
    EXPECT_EQ(view.m_src_bytes->text(), "20000 (16 kbps)");
    EXPECT_EQ(view.m_dst_bytes->text(), "0 (0 kbps)");
    EXPECT_EQ(view.m_proc_pid->text(), "PID: ");
    EXPECT_TRUE(view.m_proc_name->text().isEmpty());
    // Without local networks nothing is located: no place, no flag, no map.
    EXPECT_TRUE(view.m_src_location->text().isEmpty());
    EXPECT_FALSE(view.m_src_map->isEnabled());
    EXPECT_FALSE(view.m_dst_map->isEnabled());
    EXPECT_FALSE(view.m_start_time->text().isEmpty());

    flow_t odd{};
    odd.hdr.src_ip = addr("198.18.0.1");
    odd.hdr.dst_ip = addr("198.18.1.1");
    odd.hdr.prot = 253;
    view.setFlow(Flow(odd), QList<netmask_t>{});
    EXPECT_EQ(view.m_protocol->text(), "253");
    // An address that cannot be printed leaves the panel as it was.
    flow_t bad = odd;
    bad.hdr.src_ip.family = 77;
    view.setFlow(Flow(bad), std::nullopt);
    EXPECT_EQ(view.m_protocol->text(), "253");

    view.clear();
    EXPECT_TRUE(view.m_src_address->text().isEmpty());
    EXPECT_TRUE(view.m_proc_pid->text().isEmpty());
    view.showSrcMap(); // nothing located: nothing happens
    EXPECT_FALSE(view.m_src_map->isEnabled());
}

TEST_F(FlowUsageTest, DesktopPictureFollowsTheTreemap)
{
    CHILD_ONLY();
    PreferencesDesktop *pane = Preferences::shared().prefsDesktop;
    pane->m_provider = PreferencesDesktop::kProviderTreemap;
    Window win(0);
    const QString png = Desktop::shared().imagePath();
    ASSERT_FALSE(png.isEmpty());
    QDir().mkpath(QFileInfo(png).path());
    QFile::remove(png);
    win.show(threeFlows());
    ASSERT_TRUE(toolstest::waitFor([&] { return QFileInfo::exists(png); }));
    ASSERT_NE(win.w->m_desktop, nullptr);
    // Within the interval a change is drawn once, when the interval is over.
    QFile::remove(png);
    win.show(threeFlows());
    win.show(threeFlows());
    QTest::qWait(500);
    EXPECT_FALSE(QFileInfo::exists(png));
    EXPECT_TRUE(toolstest::waitFor([&] { return QFileInfo::exists(png); }, 12000));
    pane->m_provider = PreferencesDesktop::kProviderDefault;
    win.w->treemapAsDesktop();
    EXPECT_EQ(win.w->m_desktop, nullptr);
}
} // namespace

int main(int argc, char **argv)
{
    setenv("TZ", "UTC", 1);
    tzset();
    if (testnet::inChild(CHILD_ENV)) {
        toolstest::setupEnvironment();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
