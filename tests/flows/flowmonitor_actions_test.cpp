// The flow monitor window's menus and actions offscreen with the real helper: the pop-up's
// enabling on the window's table, a tool on an address cell sent on ACTION_KEY with the numeric
// address, the pause a menu makes, the column menu under "Flow Columns", terminate and show in
// the file manager from a process cell, the port colour, the filter sheet from the window, and
// the CSV export with Save As then Save.
#include "../tools/ToolsTestEnv.h"
#include "ActionArgs.h"
#include "AppDelegate.h"
#include "Bus.h"
#include "FlowFilter.h"
#include "FlowMonitor.h"
#include "FlowTableModel.h"
#include "FlowTableMenus.h"
#include "HelperProcess.h"
#include "PathlarkHelperSuite.h"
#include "MapTrajectories.h"
#include "PathlarkHelper.h"
#include "PredicateEditor.h"
#include "ProcessWaiter.h"
#include "ui_FlowMonitor.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>

#include <mutex>

using namespace flowtable;

namespace
{

// Records what arrives on a bus key.
class Heard : public Listener
{
public:
    explicit Heard(const QString &key) : m_key(key) { AddListener(key, this); }
    ~Heard() override { RemoveListener(m_key, this); }
    void listenForMessage(const QString &, const BusObject &object) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_objects.push_back(object);
    }
    QString listenDescription() const override { return QStringLiteral("test"); }
    std::vector<BusObject> objects()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_objects;
    }

private:
    QString m_key;
    std::mutex m_mutex;
    std::vector<BusObject> m_objects;
};

class UrlSink : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

FlowRow makeRow(const QString &dstText, const QString &dstAddress, const QString &place,
                int32_t pid, const QString &name)
{
    FlowRow r;
    r[PROTOCOL] = QStringLiteral("6");
    r[IP_VERSION] = QStringLiteral("4");
    r[SRC_IP] = QStringLiteral("10.99.0.2");
    r[DST_IP] = dstText;
    r[SRC_PORT] = QStringLiteral("50000");
    r[DST_PORT] = QStringLiteral("https");
    r[SRC_LOCN] = place;
    r[PROC_NAME] = name;
    r[PID] = QString::number(pid);
    r[flowtable::PROCPATH] = QStringLiteral("/usr/bin/lsof");
    r[IDLE] = QStringLiteral("1");
    r.src_address = QStringLiteral("10.99.0.2");
    r.dst_address = dstAddress;
    return r;
}

class FlowMonitorActionsTest : public helpertest::PathlarkHelperSuite
{
protected:
    void SetUp() override
    {
        m_waiter = helpertest::startWaiter();
        FlowMonitor::installAppActions(); // the Window menu's flow monitor items
        m_w = new FlowMonitor;
        m_delegate.buildMainMenu(m_w->menuBar());
        m_w->resize(1400, 500);
        m_w->show();
        // Every process column shown, and the place column.
        for (const char *c : {"proc_name", "pid", "src_locn"})
            m_w->setColumnHidden(QString::fromLatin1(c), false);
        m_w->showRows({makeRow(QStringLiteral("peer.example.test"), QStringLiteral("10.99.0.9"),
                               QStringLiteral("Berlin, Land Berlin, Germany"), m_waiter.pid,
                               QStringLiteral("waiter, \"quoted\"")),
                       makeRow(QStringLiteral("10.99.0.10"), QStringLiteral("10.99.0.10"),
                               QStringLiteral("Paris, Île-de-France, France"), 999999,
                               QStringLiteral("other"))});
        ASSERT_EQ(m_w->flowData().size(), 2);
    }
    void TearDown() override
    {
        m_w->close();
        QCoreApplication::processEvents();
        if (m_waiter.pid > 0) {
            kill(m_waiter.pid, SIGKILL);
            helpertest::endingSignal(m_waiter.pid, std::chrono::seconds(10));
        }
    }

    // Right-clicks the cell and leaves the pop-up open.
    QMenu *rightClick(int row, int key)
    {
        QTableView *t = m_w->form()->m_tableview;
        t->scrollTo(m_w->model()->index(row, key));
        m_w->tableMenus()->showPopup(t->visualRect(m_w->model()->index(row, key)).center(), false);
        return m_w->tableMenus()->popupMenu();
    }
    void closeMenu()
    {
        m_w->tableMenus()->popupMenu()->hide();
        QCoreApplication::processEvents();
    }

    AppDelegate m_delegate;
    helpertest::Waiter m_waiter;
    FlowMonitor *m_w = nullptr;
};

std::vector<bool> enabled(QMenu *menu)
{
    std::vector<bool> on;
    for (QAction *a : menu->actions())
        on.push_back(a->isEnabled());
    return on;
}

} // namespace

TEST_F(FlowMonitorActionsTest, PopUpEnablingAndAToolOnTheNumericAddress)
{
    struct Case {
        int key;
        std::array<bool, FlowTableMenus::kItems> on;
    } cases[] = {
        {PROTOCOL, FlowTableMenus::enabledItems(QStringLiteral("protocol"))},
        {DST_IP, FlowTableMenus::enabledItems(QStringLiteral("dst_ip"))},
        {DST_PORT, FlowTableMenus::enabledItems(QStringLiteral("dst_port"))},
        {PID, FlowTableMenus::enabledItems(QStringLiteral("pid"))},
        {PROC_NAME, FlowTableMenus::enabledItems(QStringLiteral("proc_name"))},
    };
    for (const Case &c : cases) {
        const std::vector<bool> on = enabled(rightClick(0, c.key));
        closeMenu();
        EXPECT_EQ(on, std::vector<bool>(c.on.begin(), c.on.end())) << keyName(c.key).toStdString();
    }
    EXPECT_EQ(enabled(rightClick(0, PROTOCOL)), std::vector<bool>(FlowTableMenus::kItems, false));
    closeMenu();

    // The destination cell shows a name: the tool gets the numeric address, the row's IP
    // version and no extras.
    Heard actions(ACTION_KEY);
    QMenu *menu = rightClick(0, DST_IP);
    menu->actions()[0]->trigger();
    closeMenu();
    ASSERT_TRUE(toolstest::waitFor([&] { return actions.objects().size() == 1; }));
    const auto args = std::any_cast<ActionArgs>(actions.objects()[0]);
    EXPECT_EQ(args.action, ActionType::ACT_TRACE);
    EXPECT_EQ(args.host, QStringLiteral("10.99.0.9"));
    EXPECT_EQ(args.ipVersion, QStringLiteral("4"));
    EXPECT_TRUE(args.extra.isEmpty());

    // Port colour: a service name is looked up; the map hears the port.
    Heard colours(MAPEDITPORTCOLOR_KEY);
    rightClick(1, DST_PORT)->actions()[FlowTableMenus::kPortColour]->trigger();
    closeMenu();
    ASSERT_TRUE(toolstest::waitFor([&] { return colours.objects().size() == 1; }));
    EXPECT_EQ(std::any_cast<int>(colours.objects()[0]), 443);
}

// A refresh that lands while the pop-up is open waits for it to close, and the chosen tool gets
// the clicked row's address even when the rows changed before it ran (a menu hides before its
// item's action runs).
TEST_F(FlowMonitorActionsTest, APopUpActsOnTheRowClickedThoughARefreshLands)
{
    Heard actions(ACTION_KEY);
    const QList<FlowRow> refreshed = {
        makeRow(QStringLiteral("10.99.0.77"), QStringLiteral("10.99.0.77"), QString(), 1, QString()),
        makeRow(QStringLiteral("10.99.0.78"), QStringLiteral("10.99.0.78"), QString(), 2, QString())};
    QMenu *menu = rightClick(1, DST_IP);
    m_w->showRows(refreshed);
    EXPECT_EQ(m_w->flowData()[1][DST_IP], QStringLiteral("10.99.0.10")); // held while open
    closeMenu();
    EXPECT_EQ(m_w->flowData()[1][DST_IP], QStringLiteral("10.99.0.78")); // shown once closed
    menu->actions()[0]->trigger();
    ASSERT_TRUE(toolstest::waitFor([&] { return actions.objects().size() == 1; }));
    EXPECT_EQ(std::any_cast<ActionArgs>(actions.objects()[0]).host, QStringLiteral("10.99.0.10"));

    // The process actions read the same copy (row 0 is pid 1 now).
    rightClick(0, PID);
    m_w->showRows({makeRow(QStringLiteral("10.99.0.5"), QStringLiteral("10.99.0.5"), QString(), 4242,
                           QStringLiteral("later"))});
    closeMenu();
    EXPECT_EQ(m_w->flowData()[0][PID], QStringLiteral("4242"));
    EXPECT_EQ(*m_w->tableMenus()->clickedValue(QStringLiteral("pid")), QStringLiteral("1"));
}

// The column header's menu ends with the default layout: widths back to the window's defaults.
TEST_F(FlowMonitorActionsTest, TheHeaderMenuRestoresTheDefaultLayout)
{
    QHeaderView *header = m_w->form()->m_tableview->horizontalHeader();
    const int width = header->sectionSize(DST_IP);
    header->resizeSection(DST_IP, width + 100);
    QMenu *columns = m_w->tableMenus()->columnMenu();
    ASSERT_NE(columns, nullptr);
    QAction *reset = columns->findChild<QAction *>(QStringLiteral("defaultLayout"));
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(columns->actions().last(), reset);
    reset->trigger();
    EXPECT_EQ(header->sectionSize(DST_IP), width);
}

// The Process cell shows the program's icon, looked for on a worker: a paint asks and gets none
// at once, and the cells repaint once it is found; a program without an icon shows none.
TEST_F(FlowMonitorActionsTest, TheProcessCellGetsItsIconWithoutHoldingThePaint)
{
    FlowRow plain = makeRow(QStringLiteral("10.99.0.9"), QStringLiteral("10.99.0.9"), QString(), 7,
                            QStringLiteral("no-such-program"));
    plain[flowtable::BUNDLEPATH] = QStringLiteral("/usr/bin/no-such-program-here");
    FlowRow python = plain;
    python[flowtable::PROC_NAME] = QStringLiteral("python3");
    python[flowtable::BUNDLEPATH] = QStringLiteral("/usr/bin/python3");
    m_w->showRows({plain, python});
    int repaints = 0;
    QObject::connect(m_w->model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex &from, const QModelIndex &to) {
                         repaints += from.column() <= PROC_NAME && PROC_NAME <= to.column();
                     });
    const auto icon = [&](int row) {
        return m_w->model()->data(m_w->model()->index(row, PROC_NAME), Qt::DecorationRole);
    };
    EXPECT_FALSE(icon(0).isValid());
    EXPECT_FALSE(icon(1).isValid()); // not yet: looked for behind the first
    ASSERT_TRUE(toolstest::waitFor([&] { return icon(1).isValid(); }));
    EXPECT_FALSE(icon(1).value<QIcon>().isNull());
    EXPECT_GE(repaints, 1);
    EXPECT_FALSE(icon(0).isValid()); // looked for first, and none found
}

TEST_F(FlowMonitorActionsTest, TheMenusPauseAndTheColumnMenu)
{
    // Stopped: the menu's pause is lifted again and nothing starts.
    rightClick(0, PROTOCOL);
    EXPECT_TRUE(m_w->paused());
    closeMenu();
    EXPECT_FALSE(m_w->paused());
    EXPECT_FALSE(m_w->running());
    // Paused by the user: stays paused.
    m_w->headerPause();
    rightClick(0, PROTOCOL);
    closeMenu();
    EXPECT_TRUE(m_w->paused());
    m_w->headerStart(); // lifts the user's pause
    EXPECT_FALSE(m_w->paused());
    // Stopped while the menu is open: stays stopped.
    rightClick(0, PROTOCOL);
    m_w->headerStop();
    closeMenu();
    EXPECT_FALSE(m_w->paused());
    EXPECT_FALSE(m_w->running());

    // The column menu hangs under the Window menu's "Flow Columns".
    ASSERT_EQ(Shell::shared().flowColumnsMenu, m_w->tableMenus()->columnMenu());
    QMenu *columns = Shell::shared().flowColumnsMenu;
    QAction *age = nullptr;
    for (QAction *a : columns->actions())
        if (a->data().toInt() == AGE)
            age = a;
    ASSERT_NE(age, nullptr);
    const bool shown = !m_w->colIsHidden(QStringLiteral("age"));
    EXPECT_EQ(age->isChecked(), shown);
    age->trigger();
    EXPECT_EQ(m_w->colIsHidden(QStringLiteral("age")), shown);
    EXPECT_EQ(m_w->view().colIsHidden(AGE), shown);
    EXPECT_EQ(age->isChecked(), !shown);
    age->trigger();
    EXPECT_EQ(age->isChecked(), shown);
    QAction *flowColumns = nullptr;
    for (QMenu *m : m_w->menuBar()->findChildren<QMenu *>())
        for (QAction *a : m->actions())
            if (a->text() == QStringLiteral("Flow Columns"))
                flowColumns = a;
    ASSERT_NE(flowColumns, nullptr);
    emit qobject_cast<QMenu *>(flowColumns->parent())->aboutToShow();
    EXPECT_EQ(flowColumns->menu(), columns);
}

TEST_F(FlowMonitorActionsTest, TerminateAndShowFromAProcessCell)
{
    UrlSink sink;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
    rightClick(0, PROC_NAME)->actions()[FlowTableMenus::kShowInFinder]->trigger();
    closeMenu();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(sink.urls.size(), 1);
    EXPECT_EQ(sink.urls[0], QUrl::fromLocalFile(QStringLiteral("/usr/bin")));

    rightClick(0, PID)->actions()[FlowTableMenus::kTerminate]->trigger();
    closeMenu();
    QMessageBox *sheet = m_w->findChild<QMessageBox *>(QStringLiteral("terminateSheet"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->text().contains(QStringLiteral("waiter, \"quoted\"")));
    EXPECT_TRUE(sheet->text().contains(QString::number(m_waiter.pid)));
    for (QAbstractButton *b : sheet->buttons())
        if (b->text() == QStringLiteral("Terminate"))
            b->click();
    EXPECT_EQ(helpertest::endingSignal(m_waiter.pid, std::chrono::seconds(10)), SIGTERM);
    m_waiter.pid = -1; // reaped
}

TEST_F(FlowMonitorActionsTest, TheFilterSheetFromTheWindow)
{
    m_w->setDefaults(QStringLiteral("Actions."), false);
    m_w->filterEditor();
    FlowFilter *f = m_w->flowFilter();
    ASSERT_TRUE(toolstest::waitFor([&] { return f->isVisible(); }));
    EXPECT_EQ(f->parentWidget(), m_w);
    EXPECT_EQ(f->windowModality(), Qt::WindowModal);
    // The editor offers the table's columns in its order.
    EXPECT_EQ(f->editor()->columns().front(), keyName(m_w->form()->m_tableview->horizontalHeader()->logicalIndex(0)));
    f->editor()->setPredicate(*FlowPredicate::parse(QStringLiteral("dst_ip ENDSWITH[cd] '.TEST'")));
    f->buttonOK();
    EXPECT_TRUE(f->matches(m_w->flowData()[0]));
    EXPECT_FALSE(f->matches(m_w->flowData()[1]));
}

TEST_F(FlowMonitorActionsTest, CsvExportSaveAsThenSave)
{
    m_w->saveDocument(); // no file yet: Save As
    QFileDialog *panel = m_w->savePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->selectedFiles().value(0).section(QLatin1Char('/'), -1),
              QStringLiteral("FlowData-Untitled.csv"));
    const QString path = toolstest::tempDir() + QStringLiteral("/flows.csv");
    panel->selectFile(path);
    QMetaObject::invokeMethod(panel, "accept");
    ASSERT_TRUE(m_w->document().has_value());

    // The file reads back cell for cell: the shown columns in view order, the rows as shown.
    const auto readBack = [&] {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QList<QStringList> lines;
        // An RFC 4180 reader: quoted fields may hold commas and doubled quotes.
        QStringList fields;
        QString field;
        bool quoted = false;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text[i];
            if (quoted) {
                if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"'))
                    field += c, ++i;
                else if (c == QLatin1Char('"'))
                    quoted = false;
                else
                    field += c;
            } else if (c == QLatin1Char('"')) {
                quoted = true;
            } else if (c == QLatin1Char(',')) {
                fields << field;
                field.clear();
            } else if (c == QLatin1Char('\r')) {
            } else if (c == QLatin1Char('\n')) {
                fields << field;
                field.clear();
                lines << fields;
                fields.clear();
            } else {
                field += c;
            }
        }
        return lines;
    };
    QStringList keys;
    const QHeaderView *header = m_w->form()->m_tableview->horizontalHeader();
    for (int v = 0; v < header->count(); ++v)
        if (!header->isSectionHidden(header->logicalIndex(v)))
            keys << keyName(header->logicalIndex(v));
    QList<QStringList> lines = readBack();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], keys);
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < keys.size(); ++k)
            EXPECT_EQ(lines[r + 1][k], m_w->flowData()[r].value(keys[k])) << keys[k].toStdString();
    EXPECT_EQ(lines[1][int(keys.indexOf(QStringLiteral("src_locn")))],
              QStringLiteral("Berlin, Land Berlin, Germany"));

    // Save writes to the same file without a panel.
    ASSERT_TRUE(toolstest::waitFor([&] { return m_w->savePanel() == nullptr; }, 2000));
    m_w->showRows({m_w->flowData()[1]});
    m_w->saveDocument();
    EXPECT_EQ(m_w->savePanel(), nullptr);
    lines = readBack();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1][int(keys.indexOf(QStringLiteral("proc_name")))], QStringLiteral("other"));
    // A later Save As proposes that file's name.
    m_w->saveDocumentAs();
    ASSERT_NE(m_w->savePanel(), nullptr);
    EXPECT_EQ(m_w->savePanel()->selectedFiles().value(0).section(QLatin1Char('/'), -1),
              QStringLiteral("flows.csv"));
    m_w->savePanel()->reject();
}

PATHLARK_TOOLS_TEST_MAIN({})

#include "flowmonitor_actions_test.moc"
