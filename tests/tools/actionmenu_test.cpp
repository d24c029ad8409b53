// The tool list: numbering, names both ways and the menu built from it.
#include "ActionMenu.h"
#include "ToolsTestEnv.h"

#include <QComboBox>
#include <QMenu>

TEST(ActionMenu, RawValues)
{
    struct Case {
        int raw;
        bool valid;
    } cases[] = {{-1, false}, {0, true}, {11, true}, {12, false}, {1000, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(ActionMenu::fromRaw(c.raw).has_value(), c.valid) << c.raw;
    }
    EXPECT_EQ(*ActionMenu::fromRaw(11), ActionType::ACT_TCPDUMP);
}

TEST(ActionMenu, NamesBothWays)
{
    const ActionMenu &m = ActionMenu::shared();
    const QStringList expected = {"Trace",    "Ping",       "Whois",      "Lookup",
                                  "ASN",      "Port Scan",  "Interfaces", "Netstat",
                                  "Net Scan", "Neighbours", "Location",   "Tcpdump"};
    ASSERT_EQ(m.titles(), expected);
    for (int i = 0; i < ActionMenu::COUNT; ++i) {
        const ActionType tool = *ActionMenu::fromRaw(i);
        EXPECT_EQ(m.actionToName(tool), expected[i]);
        EXPECT_EQ(m.nameToAction(expected[i]), tool);
    }
    EXPECT_EQ(m.nameToAction("Port Scan"), ActionType::ACT_PORTSCAN);
    for (const char *other : {"port scan", "Port Scan ", "", " Trace", "Traceroute"}) {
        EXPECT_FALSE(m.nameToAction(QString::fromUtf8(other)).has_value()) << other;
    }
}

TEST(ActionMenu, BuildReplacesItems)
{
    QMenu menu;
    menu.addAction("old one");
    menu.addAction("old two");
    ActionMenu::shared().build(&menu);
    const QList<QAction *> items = menu.actions();
    ASSERT_EQ(items.size(), 12);
    EXPECT_EQ(items.first()->text(), "Trace");
    EXPECT_EQ(items.last()->text(), "Tcpdump");
    for (QAction *a : items) {
        EXPECT_TRUE(a->shortcut().isEmpty());
        EXPECT_FALSE(a->data().isValid());
    }
    QComboBox popup;
    popup.addItem("stale");
    ActionMenu::shared().build(&popup);
    EXPECT_EQ(popup.count(), 12);
    EXPECT_EQ(popup.itemText(5), "Port Scan");
}

PATHLARK_TOOLS_TEST_MAIN((void)0)
