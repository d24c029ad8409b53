// The Net Scan panel in a private namespace of its own: the first use, the prefix length and
// boxes kept across a tool switch and a new window, an interface that disappears, and the
// prefix an outside request sets. Each test re-runs itself in a child process inside the
// namespace.
#include "../tools/PanelTestSupport.h"
#include "../tools/ToolsTestEnv.h"
#include "ActionWindow.h"
#include "Defaults.h"
#include "NetScan.h"
#include "NetScanControls.h"
#include "NetworkConfigMonitor.h"
#include "NumberStepper.h"
#include "childtest.h"
#include "testnet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

namespace
{

constexpr const char *CHILD_ENV = "PATHLARK_NETSCANPANEL_CHILD";

// Each test in a private namespace with a veth pair sa0/sb0.
#define CHILD_ONLY() PANEL_TEST_IN_CHILD(CHILD_ENV, "nspanel", "sa0", "sb0")

using toolstest::selectTool;

NetScanControls *panelOf(ActionWindow &w)
{
    return static_cast<NetScanControls *>(w.panel(ActionMenu::ActionType::ACT_NETSCAN));
}

QList<QCheckBox *> boxes(NetScanControls *p)
{
    return {p->m_show_names, p->m_show_location, p->m_show_address, p->m_show_asn};
}

// First use: prefix 128 and every box on; a stored 24 and a cleared box come back after a
// tool switch and in a new window.
TEST(NetScanPanelTest, SettingsKept)
{
    CHILD_ONLY();
    {
        ActionWindow w;
        w.show();
        selectTool(w, ActionMenu::ActionType::ACT_NETSCAN);
        NetScanControls *p = panelOf(w);
        EXPECT_EQ(w.hostLabel()->text(), QStringLiteral("Network:"));
        EXPECT_EQ(p->m_prefix_len->integerValue(), 128);
        EXPECT_EQ(p->m_prefix_len->minimum(), 1);
        EXPECT_EQ(p->m_prefix_len->maximum(), 128);
        for (QCheckBox *box : boxes(p)) {
            EXPECT_TRUE(box->isChecked()) << box->objectName();
        }
        p->m_prefix_len->setIntegerValue(24);
        p->m_show_asn->setChecked(false);
        selectTool(w, ActionMenu::ActionType::ACT_TRACE);
        EXPECT_EQ(Defaults::shared().loadInteger(QStringLiteral("NETSCAN_PrefixLen"), 0), 24);
        EXPECT_FALSE(Defaults::shared().loadBool(QStringLiteral("NETSCAN_ShowASN"), true));
        selectTool(w, ActionMenu::ActionType::ACT_NETSCAN);
        EXPECT_EQ(p->m_prefix_len->integerValue(), 24);
        EXPECT_FALSE(p->m_show_asn->isChecked());
    }
    ActionWindow again;
    again.show();
    selectTool(again, ActionMenu::ActionType::ACT_NETSCAN);
    EXPECT_EQ(panelOf(again)->m_prefix_len->integerValue(), 24);
    EXPECT_FALSE(panelOf(again)->m_show_asn->isChecked());
    EXPECT_TRUE(panelOf(again)->m_show_names->isChecked());
}

TEST(NetScanPanelTest, RemovedInterfaceLeavesNone)
{
    CHILD_ONLY();
    NetworkConfigMonitor &monitor = NetworkConfigMonitor::shared();
    monitor.update();
    ActionWindow w;
    w.show();
    selectTool(w, ActionMenu::ActionType::ACT_NETSCAN);
    NetScanControls *panel = panelOf(w);
    EXPECT_EQ(panel->listenDescription(), QStringLiteral("NetScanControls: KEY_NETCONFIG"));
    QComboBox *box = panel->m_interface;
    ASSERT_GE(box->findText(QStringLiteral("sb0")), 2);
    EXPECT_TRUE(panel->interface().isEmpty());
    box->setCurrentIndex(box->findText(QStringLiteral("sb0")));
    EXPECT_EQ(panel->interface(), QStringLiteral("sb0"));
    ASSERT_EQ(testnet::run("ip link del sa0"), 0);
    monitor.update();
    ASSERT_TRUE(toolstest::waitFor([&] { return box->findText(QStringLiteral("sb0")) < 0; }));
    EXPECT_TRUE(panel->interface().isEmpty());
}

// The prefix an outside request sets: "prefixLen" when it reads as a decimal integer (the
// stepper keeps it within 1 to 128), else 120 for IPv6 and 24 otherwise.
TEST(NetScanPanelTest, OutsidePrefix)
{
    CHILD_ONLY();
    ActionWindow w;
    w.show();
    selectTool(w, ActionMenu::ActionType::ACT_NETSCAN);
    struct Case {
        const char *version;
        const char *prefixLen; // nullptr: no such key
        int expected;
    } cases[] = {
        {"4", "16", 16}, {"6", nullptr, 120}, {"4", nullptr, 24},  {"6", "abc", 120},
        {"4", "2x", 24}, {"4", "300", 128},   {"6", " 64 ", 64},   {"4", "0", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + (c.prefixLen ? c.prefixLen : "none"));
        QMap<QString, QString> extra;
        if (c.prefixLen != nullptr) {
            extra.insert(QStringLiteral("prefixLen"), QString::fromLatin1(c.prefixLen));
        }
        panelOf(w)->applyExternal(QString::fromLatin1(c.version), extra);
        EXPECT_EQ(panelOf(w)->m_prefix_len->integerValue(), c.expected);
    }
}

} // namespace

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), NetScan::registerTool())
