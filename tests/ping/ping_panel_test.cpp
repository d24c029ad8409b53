// The Ping panel in a private namespace of its own: the interface pop-up lists the namespace's
// interfaces, keeps the chosen one by name across configuration changes, falls back to no
// interface when the chosen one disappears, and the jitter box is kept in the settings. Each
// test re-runs itself in a child process inside the namespace.
#include "FeaturePanes.h"
#include "../tools/PanelTestSupport.h"
#include "../tools/ToolsTestEnv.h"
#include "ActionWindow.h"
#include "Defaults.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "Ping.h"
#include "PingControls.h"
#include "Preferences.h"
#include "childtest.h"
#include "testnet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include <unistd.h>

namespace
{

constexpr const char *CHILD_ENV = "PATHLARK_PINGPANEL_CHILD";

// Each test in a private namespace with a veth pair pa0/pb0.
#define CHILD_ONLY() PANEL_TEST_IN_CHILD(CHILD_ENV, "pingpanel", "pa0", "pb0")

using toolstest::selectTool;

PingControls *panelOf(ActionWindow &w)
{
    return static_cast<PingControls *>(w.panel(ActionMenu::ActionType::ACT_PING));
}

TEST(PingPanelTest, InterfaceKeptByNameAndDroppedWhenGone)
{
    CHILD_ONLY();
    NetworkConfigMonitor &monitor = NetworkConfigMonitor::shared();
    monitor.update();
    ActionWindow w;
    w.show();
    selectTool(w, ActionMenu::ActionType::ACT_PING);
    PingControls *panel = panelOf(w);
    QComboBox *box = panel->m_interface;
    EXPECT_EQ(panel->listenDescription(), QStringLiteral("PingControls: KEY_NETCONFIG"));
    ASSERT_GE(box->findText(QStringLiteral("pb0")), 2);
    EXPECT_TRUE(panel->interface().isEmpty()); // the first item: no particular interface
    box->setCurrentIndex(box->findText(QStringLiteral("pb0")));
    EXPECT_EQ(panel->interface(), QStringLiteral("pb0"));

    // A new interface sorted before the chosen one: the choice stays by its name.
    ASSERT_EQ(testnet::run("ip link add pab0 type veth peer name pac0 && ip link set pab0 up && "
                           "ip link set pac0 up"),
              0);
    monitor.update();
    ASSERT_TRUE(toolstest::waitFor([&] { return box->findText(QStringLiteral("pab0")) >= 2; }));
    EXPECT_EQ(panel->interface(), QStringLiteral("pb0"));

    // The chosen interface disappears: no interface is chosen any more.
    ASSERT_EQ(testnet::run("ip link del pa0"), 0);
    monitor.update();
    ASSERT_TRUE(toolstest::waitFor([&] { return box->findText(QStringLiteral("pb0")) < 0; }));
    EXPECT_TRUE(panel->interface().isEmpty());
    EXPECT_GE(box->count(), 2);
    EXPECT_EQ(box->itemText(0), QStringLiteral("Automatic"));
}

// A change while another tool's panel is shown is not heard; the list is rebuilt when the
// Ping panel comes back.
TEST(PingPanelTest, HiddenPanelRebuildsWhenShown)
{
    CHILD_ONLY();
    NetworkConfigMonitor &monitor = NetworkConfigMonitor::shared();
    monitor.update();
    ActionWindow w;
    w.show();
    selectTool(w, ActionMenu::ActionType::ACT_PING);
    PingControls *panel = panelOf(w);
    selectTool(w, ActionMenu::ActionType::ACT_TRACE);
    ASSERT_EQ(testnet::run("ip link add pq0 type veth peer name pr0 && ip link set pq0 up && "
                           "ip link set pr0 up"),
              0);
    monitor.update();
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return monitor.devices()->getdevicenames(3).contains(QStringLiteral("pq0")); }));
    toolstest::waitFor([] { return false; }, 200); // a notice would have been delivered by now
    EXPECT_LT(panel->m_interface->findText(QStringLiteral("pq0")), 0);
    selectTool(w, ActionMenu::ActionType::ACT_PING);
    EXPECT_GE(panel->m_interface->findText(QStringLiteral("pq0")), 2);
}

// The jitter box survives a switch of tool and a new window.
TEST(PingPanelTest, JitterBoxKept)
{
    CHILD_ONLY();
    Defaults::shared().remove(QStringLiteral("PING_show_jitter"));
    {
        ActionWindow w;
        w.show();
        selectTool(w, ActionMenu::ActionType::ACT_PING);
        EXPECT_FALSE(panelOf(w)->m_show_jitter->isChecked());
        panelOf(w)->m_show_jitter->setChecked(true);
        selectTool(w, ActionMenu::ActionType::ACT_TRACE);
        EXPECT_TRUE(Defaults::shared().loadBool(QStringLiteral("PING_show_jitter"), false));
        panelOf(w)->m_show_jitter->setChecked(false); // hidden: the stored value decides
        selectTool(w, ActionMenu::ActionType::ACT_PING);
        EXPECT_TRUE(panelOf(w)->m_show_jitter->isChecked());
    }
    ActionWindow again;
    again.show();
    selectTool(again, ActionMenu::ActionType::ACT_PING);
    EXPECT_TRUE(panelOf(again)->m_show_jitter->isChecked());
}

// "Other Settings…" opens the Trace and Ping pane whichever pane was shown last, with the
// window placed on the screen.
TEST(PingPanelTest, OtherSettingsOpensTheTraceAndPingPaneOnScreen)
{
    CHILD_ONLY();
    Preferences::shared().selectPane(QStringLiteral("General"));
    ActionWindow w;
    w.show();
    selectTool(w, ActionMenu::ActionType::ACT_PING);
    panelOf(w)->findChild<QPushButton *>(QStringLiteral("m_other"))->click();
    Preferences &p = Preferences::shared();
    EXPECT_TRUE(p.isVisible());
    EXPECT_EQ(p.selectedIdentifier(), QStringLiteral("Trace and Ping"));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.contains(p.geometry())) << p.geometry().x() << "," << p.geometry().y();
    EXPECT_GT(p.geometry().top(), screen.top());
    p.hide();
}

} // namespace

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), Ping::registerTool())
