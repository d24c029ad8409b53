// The flow table's menus offscreen over a table of flow rows: which pop-up items a right-click
// on each column enables, a tool item on an address cell, the pause an open menu makes (running,
// paused by the user, stopped, stopped while open), and the column menu's check marks.
#include "../tools/ToolsTestEnv.h"
#include "ActionMenu.h"
#include "FlowTableMenus.h"

#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>

namespace
{

const QStringList kIds = {QStringLiteral("protocol"), QStringLiteral("src_ip"),
                          QStringLiteral("dst_ip"),   QStringLiteral("src_port"),
                          QStringLiteral("dst_port"), QStringLiteral("pid"),
                          QStringLiteral("proc_name"), QStringLiteral("ip_version")};

class FlowTableMenusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_model.setColumnCount(int(kIds.size()));
        for (int c = 0; c < kIds.size(); c++)
            m_model.setHeaderData(c, Qt::Horizontal, kIds[c].toUpper());
        // The destination cell shows a name; the numeric address stands beside it.
        const QStringList row = {QStringLiteral("tcp"),  QStringLiteral("10.99.0.2"),
                                 QStringLiteral("peer.example.test"), QStringLiteral("50000"),
                                 QStringLiteral("https"), QStringLiteral("4711"),
                                 QStringLiteral("curl"), QStringLiteral("4")};
        for (int r = 0; r < 3; r++) {
            QList<QStandardItem *> items;
            for (const QString &t : row)
                items << new QStandardItem(t);
            m_model.appendRow(items);
        }
        m_table.setModel(&m_model);
        m_table.resize(900, 300);
        m_table.show();
        FlowTableMenus::Hooks h;
        h.rowCount = [this] { return m_model.rowCount(); };
        h.value = [this](int row, const QString &key) -> const QString * {
            const int c = int(kIds.indexOf(key));
            if (c < 0)
                return nullptr;
            m_cell = m_model.item(row, c)->text();
            return &m_cell;
        };
        h.columnId = [](int column) { return kIds.value(column); };
        h.numericAddress = [](int, const QString &id) {
            return id == QLatin1String("dst_ip") ? QStringLiteral("10.99.0.9")
                                                 : QStringLiteral("10.99.0.2");
        };
        h.paused = [this] { return m_paused; };
        h.setPaused = [this](bool p) { m_paused = p; };
        h.enableToolbarControls = [this] { m_toolbar++; };
        h.columnToggled = [this](int column, bool hidden) { m_toggled << qMakePair(column, hidden); };
        h.terminateProcess = [this] { m_actions << QStringLiteral("terminate"); };
        h.showInFinder = [this] { m_actions << QStringLiteral("show"); };
        h.setPortColor = [this] { m_actions << QStringLiteral("colour"); };
        m_menus = std::make_unique<FlowTableMenus>(&m_table, h);
    }

    // Right-clicks the cell and returns the shown pop-up's enabled items.
    std::vector<bool> rightClick(int row, int column)
    {
        const QRect r = m_table.visualRect(m_model.index(row, column));
        const QPoint p = row < 0 ? QPoint(5, m_table.viewport()->height() - 3) : r.center();
        m_menus->showPopup(p, false);
        std::vector<bool> on;
        for (QAction *a : m_menus->popupMenu()->actions())
            on.push_back(a->isEnabled());
        return on;
    }
    void closeMenu()
    {
        m_menus->popupMenu()->hide();
        QCoreApplication::processEvents();
    }

    QStandardItemModel m_model;
    QTableView m_table;
    QString m_cell;
    bool m_paused = false;
    int m_toolbar = 0;
    QList<QPair<int, bool>> m_toggled;
    QStringList m_actions;
    std::unique_ptr<FlowTableMenus> m_menus;
};

std::vector<bool> items(std::initializer_list<int> on)
{
    std::vector<bool> v(FlowTableMenus::kItems, false);
    for (int i : on)
        v[size_t(i)] = true;
    return v;
}

} // namespace

TEST_F(FlowTableMenusTest, ItemsEnabledByTheClickedColumn)
{
    ASSERT_EQ(m_menus->popupMenu()->actions().size(), FlowTableMenus::kItems);
    for (int i = 0; i < FlowTableMenus::kTools; i++)
        EXPECT_TRUE(ActionMenu::shared().nameToAction(m_menus->popupMenu()->actions()[i]->text()));
    EXPECT_TRUE(m_menus->popupMenu()->actions()[7]->isSeparator());
    struct Case {
        QString column;
        std::vector<bool> on;
    } cases[] = {
        {QStringLiteral("protocol"), items({})},
        {QStringLiteral("src_ip"), items({0, 1, 2, 3, 4, 5, 6})},
        {QStringLiteral("dst_ip"), items({0, 1, 2, 3, 4, 5, 6})},
        {QStringLiteral("src_port"), items({8})},
        {QStringLiteral("dst_port"), items({8})},
        {QStringLiteral("pid"), items({9, 10})},
        {QStringLiteral("proc_name"), items({9, 10})},
        {QStringLiteral("ip_version"), items({})},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rightClick(1, int(kIds.indexOf(c.column))), c.on) << c.column;
        closeMenu();
    }
    // Below the last row: everything off, and the actions do nothing.
    EXPECT_EQ(rightClick(-1, 0), items({}));
    closeMenu();
    EXPECT_EQ(m_menus->clickedRow(), -1);
    EXPECT_EQ(m_menus->clickedValue(QStringLiteral("pid")), nullptr);

    // The process and port items reach their actions; the cell is the clicked one.
    rightClick(2, int(kIds.indexOf(QStringLiteral("pid"))));
    EXPECT_EQ(*m_menus->clickedValue(QStringLiteral("proc_name")), QStringLiteral("curl"));
    m_menus->popupMenu()->actions()[FlowTableMenus::kTerminate]->trigger();
    m_menus->popupMenu()->actions()[FlowTableMenus::kShowInFinder]->trigger();
    closeMenu();
    rightClick(0, int(kIds.indexOf(QStringLiteral("dst_port"))));
    m_menus->popupMenu()->actions()[FlowTableMenus::kPortColour]->trigger();
    closeMenu();
    EXPECT_EQ(m_actions, (QStringList{QStringLiteral("terminate"), QStringLiteral("show"),
                                      QStringLiteral("colour")}));
}

// Traffic without a local process: its process cells enable nothing that acts on a process.
TEST_F(FlowTableMenusTest, ProcessItemsNeedTheRowsProcess)
{
    const int pid = int(kIds.indexOf(QStringLiteral("pid")));
    const int name = int(kIds.indexOf(QStringLiteral("proc_name")));
    for (const QString &none : {QString(), QStringLiteral("-1"), QStringLiteral("0")}) {
        m_model.item(1, pid)->setText(none);
        m_model.item(1, name)->setText(QString());
        for (const int column : {pid, name}) {
            EXPECT_EQ(rightClick(1, column), items({})) << none.toStdString() << column;
            closeMenu();
        }
    }
    // The row beside it keeps its process items.
    EXPECT_EQ(rightClick(2, pid), items({9, 10}));
    closeMenu();
}

TEST_F(FlowTableMenusTest, AToolOnAnAddressCellGetsTheNumericAddress)
{
    QList<QList<QVariant>> runs;
    QObject::connect(m_menus.get(), &FlowTableMenus::runTool,
                     [&](int action, const QString &host, const QString &version) {
                         runs << QList<QVariant>{action, host, version};
                     });
    rightClick(0, int(kIds.indexOf(QStringLiteral("dst_ip"))));
    m_menus->popupMenu()->actions()[1]->trigger(); // Ping
    closeMenu();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0][0].toInt(), int(ActionType::ACT_PING));
    EXPECT_EQ(runs[0][1].toString(), QStringLiteral("10.99.0.9"));
    EXPECT_EQ(runs[0][2].toString(), QStringLiteral("4"));
    // Not an address cell: nothing.
    rightClick(0, int(kIds.indexOf(QStringLiteral("protocol"))));
    m_menus->popupMenu()->actions()[0]->trigger();
    closeMenu();
    EXPECT_EQ(runs.size(), 1);
}

TEST_F(FlowTableMenusTest, AnOpenMenuPausesAndLiftsOnlyItsOwnPause)
{
    // Running: paused while open, running again after.
    rightClick(0, 0);
    EXPECT_TRUE(m_paused);
    EXPECT_TRUE(m_menus->pausedByMenu());
    closeMenu();
    EXPECT_FALSE(m_paused);
    EXPECT_EQ(m_toolbar, 2);

    // Paused by the user: stays paused, the menu leaves it alone.
    m_paused = true;
    rightClick(0, 0);
    EXPECT_FALSE(m_menus->pausedByMenu());
    closeMenu();
    EXPECT_TRUE(m_paused);
    EXPECT_EQ(m_toolbar, 2);

    // Stopped while the menu is open (a stop clears the pause): closing changes nothing.
    m_paused = false;
    rightClick(0, 0);
    EXPECT_TRUE(m_paused);
    m_paused = false; // the monitor stopped meanwhile
    closeMenu();
    EXPECT_FALSE(m_paused);
    EXPECT_FALSE(m_menus->pausedByMenu());
    EXPECT_EQ(m_toolbar, 3);
}

TEST_F(FlowTableMenusTest, ColumnMenuCheckMarksFollowTheColumns)
{
    m_table.horizontalHeader()->setSectionHidden(3, true);
    m_table.horizontalHeader()->moveSection(5, 0); // "pid" shown first
    QMenu *menu = m_menus->createTableContextMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), QStringLiteral("Select Columns"));
    const QList<QAction *> items = menu->actions();
    ASSERT_EQ(items.size(), kIds.size());
    EXPECT_EQ(items[0]->text(), QStringLiteral("PID"));
    EXPECT_EQ(items[1]->text(), QStringLiteral("PROTOCOL"));
    for (QAction *a : items)
        EXPECT_EQ(a->isChecked(), a->text() != QLatin1String("SRC_PORT")) << a->text();
    EXPECT_EQ(m_table.horizontalHeader()->contextMenuPolicy(), Qt::CustomContextMenu);
    m_toggled.clear();
    // Hiding "protocol" through its item, then showing it again.
    items[1]->trigger();
    EXPECT_TRUE(m_table.horizontalHeader()->isSectionHidden(0));
    EXPECT_FALSE(items[1]->isChecked());
    items[1]->trigger();
    EXPECT_FALSE(m_table.horizontalHeader()->isSectionHidden(0));
    EXPECT_TRUE(items[1]->isChecked());
    EXPECT_EQ(m_toggled, (QList<QPair<int, bool>>{{0, true}, {0, false}}));
    // A rebuilt menu shows the current order and marks.
    items[3]->trigger(); // "dst_ip"
    QMenu *again = m_menus->createTableContextMenu();
    EXPECT_EQ(again->actions()[3]->text(), QStringLiteral("DST_IP"));
    EXPECT_FALSE(again->actions()[3]->isChecked());
    EXPECT_FALSE(again->actions()[4]->isChecked()); // "src_port" is still hidden
    EXPECT_EQ(again->actions()[0]->text(), QStringLiteral("PID"));
}

PATHLARK_TOOLS_TEST_MAIN({})
