// The DNS benchmark's results table, report, window and editors, offscreen and without a
// network: statistics and cell texts, every sort key, the column rules, the context menu, the
// provider editor's actions and the report's layout.
#include "ActionArgs.h"
#include "ActionCatcher.h"
#include "Bus.h"
#include "DNSPerfEngine.h"
#include "DNSPerfReport.h"
#include "DNSPerfTableModel.h"
#include "DNSServerEditor.h"
#include "DNSServerPerf.h"
#include "Defaults.h"
#include "ListEditor.h"
#include "ToolsTestEnv.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <mutex>
#include <vector>

namespace
{

using Row = DNSPerfEngine::ServerResults;
using R = DNSPerfEngine::domainResult;
constexpr int NONE = DNSPerfEngine::NORESULT;

// Results of one server from (elapsed, fails) pairs under the names n0, n1, ...
Row row(const std::vector<R> &cells)
{
    Row r;
    for (size_t i = 0; i < cells.size(); ++i)
        r[QStringLiteral("n%1").arg(i)] = cells[i];
    return r;
}

TEST(DnsPerfTable, StatisticsAndCellTexts)
{
    struct Case {
        const char *what;
        std::vector<R> cells;
        const char *average;
        const char *stddev;
        const char *failures;
    };
    const std::vector<Case> cases = {
        {"mean 12.2", {{12, 0}, {12, 0}, {12, 0}, {12, 0}, {13, 0}}, "12", "0", ""},
        {"mean 12.6", {{12, 0}, {13, 0}, {13, 0}, {13, 0}, {12, 0}}, "13", "1", ""},
        {"mean 12.0", {{12, 0}, {12, 0}}, "12", "0", ""},
        {"one answer", {{13, 0}}, "13", "", ""},
        {"10 and 20", {{10, 0}, {20, 0}}, "15", "7", ""},
        {"1 and 4 (a tie goes to the even neighbour)", {{1, 0}, {4, 0}}, "2", "2", ""},
        {"no answer", {{NONE, 2}, {NONE, 1}}, "", "", "3"},
        {"unanswered names left out, failures kept", {{NONE, 1}, {10, 0}, {20, 2}}, "15", "7", "3"},
        {"no names", {}, "", "", ""},
    };
    for (const Case &c : cases) {
        const Row r = row(c.cells);
        EXPECT_EQ(DNSPerfTableModel::roundedCell(DNSPerfTableModel::averageResponseValue(&r)),
                  QString::fromLatin1(c.average))
            << c.what;
        EXPECT_EQ(DNSPerfTableModel::roundedCell(DNSPerfTableModel::stddevResponseValue(&r)),
                  QString::fromLatin1(c.stddev))
            << c.what;
        EXPECT_EQ(DNSPerfTableModel::failureResponse(&r), QString::fromLatin1(c.failures))
            << c.what;
    }
    // A server absent from the results shows empty cells.
    EXPECT_FALSE(DNSPerfTableModel::averageResponseValue(nullptr));
    EXPECT_EQ(DNSPerfTableModel::failureResponse(nullptr), QString());
    // A name cell shows the stored milliseconds unchanged, nothing without an answer.
    const Row r = row({{7, 0}, {NONE, 1}});
    EXPECT_EQ(DNSPerfTableModel::domainResponse(&r, QStringLiteral("n0")), QStringLiteral("7"));
    EXPECT_EQ(DNSPerfTableModel::domainResponse(&r, QStringLiteral("n1")), QString());
    EXPECT_EQ(DNSPerfTableModel::domainResponse(&r, QStringLiteral("other")), QString());
}

// ---- sorting ----

struct SortFixture {
    QMap<QString, QString> servers = {{QStringLiteral("10.0.0.2"), QStringLiteral("Beta")},
                                      {QStringLiteral("10.0.0.10"), QStringLiteral("alpha")},
                                      {QStringLiteral("fd00::1"), QStringLiteral("Alpha")},
                                      {QStringLiteral("not-numeric"), QString()},
                                      {QStringLiteral("10.0.0.3"), QStringLiteral("gamma")}};
    DNSPerfEngine::Results results = {{QStringLiteral("10.0.0.10"), row({{10, 0}, {14, 0}})},
                                      {QStringLiteral("10.0.0.2"), row({{20, 0}, {NONE, 1}})},
                                      {QStringLiteral("fd00::1"), row({{30, 0}, {40, 2}})},
                                      {QStringLiteral("not-numeric"), row({{NONE, 0}, {NONE, 0}})}};
};

// Every key both ways: rows lacking the value last in both directions, in address order.
TEST(DnsPerfTable, SortByEveryKeyBothWays)
{
    const SortFixture f;
    DNSPerfTableModel m;
    m.prepare(f.servers, {QStringLiteral("n0"), QStringLiteral("n1")});
    m.setResults(f.results);
    const QString a = QStringLiteral("10.0.0.10"), b = QStringLiteral("10.0.0.2"),
                  c = QStringLiteral("10.0.0.3"), v6 = QStringLiteral("fd00::1"),
                  nn = QStringLiteral("not-numeric");
    struct Case {
        QString key;
        QStringList ascending;
        QStringList descending;
    };
    const std::vector<Case> cases = {
        // Byte order: upper case before lower case; an empty name first.
        {QStringLiteral("provider"), {nn, v6, b, a, c}, {c, a, b, v6, nn}},
        {QStringLiteral("address"), {b, c, a, v6, nn}, {v6, a, c, b, nn}},
        {QStringLiteral("average"), {a, b, v6, c, nn}, {v6, b, a, c, nn}},
        {QStringLiteral("stddev"), {a, v6, b, c, nn}, {v6, a, b, c, nn}},
        {QStringLiteral("failures"), {a, nn, b, v6, c}, {v6, b, a, nn, c}},
        {DNSPerfTableModel::domainColumn(QStringLiteral("n0")),
         {a, b, v6, c, nn},
         {v6, b, a, c, nn}},
        {QStringLiteral("dummy_last"), {b, c, a, v6, nn}, {b, c, a, v6, nn}},
    };
    for (const Case &k : cases) {
        m.sortTable(k.key, true);
        EXPECT_EQ(m.providerIPs(), k.ascending) << k.key;
        m.sortTable(k.key, false);
        EXPECT_EQ(m.providerIPs(), k.descending) << k.key;
    }
}

// A name that is also a fixed column's identifier gets a column of its own.
TEST(DnsPerfTable, NameColumnsHaveTheirOwnIdentifiers)
{
    DNSPerfTableModel m;
    m.prepare({{QStringLiteral("10.0.0.1"), QStringLiteral("p")}},
              {QStringLiteral("average"), QStringLiteral("dummy_last")});
    EXPECT_EQ(m.columns().size(), 8);
    EXPECT_EQ(m.columns().last(), QStringLiteral("dummy_last"));
    m.setResults({{QStringLiteral("10.0.0.1"),
                   {{QStringLiteral("average"), {7, 0}}, {QStringLiteral("dummy_last"), {9, 0}}}}});
    const QString server = QStringLiteral("10.0.0.1");
    EXPECT_EQ(m.columnValue(server, QStringLiteral("average")), QStringLiteral("8"));
    EXPECT_EQ(m.columnValue(server, DNSPerfTableModel::domainColumn(QStringLiteral("average"))),
              QStringLiteral("7"));
    EXPECT_EQ(m.columnValue(server, QStringLiteral("dummy_last")), QString());
    EXPECT_EQ(m.columnValue(server, DNSPerfTableModel::domainColumn(QStringLiteral("gone"))),
              std::nullopt);
}

// ---- the report ----

struct ReportFixture {
    QMap<QString, QString> servers = {{QStringLiteral("10.0.0.1"), QStringLiteral("alpha")},
                                      {QStringLiteral("10.0.0.2"), QStringLiteral("beta")},
                                      {QStringLiteral("fd00::1"), QStringLiteral("gamma")},
                                      {QStringLiteral("10.0.0.3"), QStringLiteral("delta")}};
    QStringList domains = {QStringLiteral("a.pl.test"), QStringLiteral("bb.pl.test")};
    DNSPerfEngine::Snapshot snapshot;
    ReportFixture()
    {
        const auto cells = [this](R a, R b) { return Row{{domains[0], a}, {domains[1], b}}; };
        snapshot.results = {{QStringLiteral("10.0.0.1"), cells({10, 0}, {20, 0})},
                            {QStringLiteral("10.0.0.2"), cells({30, 0}, {NONE, 1})},
                            {QStringLiteral("fd00::1"), cells({3, 0}, {4, 0})},
                            {QStringLiteral("10.0.0.3"), cells({NONE, 0}, {NONE, 0})}};
        snapshot.summary.servers_tested = 4;
        snapshot.summary.domains_queried = 8;
    }
};

const QString SUMMARY = QStringLiteral("\n"
                                       "\n              Servers tested: 4"
                                       "\n             Domains queried: 8"
                                       "\n"
                                       "\n    Fastest average response: 4"
                                       "\nServer with fastest response: fd00::1 (gamma)"
                                       "\n"
                                       "\n               Lowest jitter: 1"
                                       "\n   Server with lowest jitter: fd00::1 (gamma)"
                                       "\n"
                                       "\nElapsed (sec): 1.235");

// The two layouts: four-blank separators without name columns and by provider name; one blank,
// name columns one wider than the longest name, and the rows by address.
TEST(DnsPerfReport, GoldenWithBothBoxesOffAndOn)
{
    const ReportFixture f;
    struct Case {
        bool boxes;
        QString rows;
    };
    const std::vector<Case> cases = {
        {false, QStringLiteral("Provider    Failed    Average    Jitter\n"
                               "alpha                      15         7\n"
                               "beta             1         30         -\n"
                               "delta                       -         -\n"
                               "gamma                       4         1\n")},
        {true, QStringLiteral("Provider Failed Average Jitter  a.pl.test bb.pl.test\n"
                              "10.0.0.1             15      7         10         20\n"
                              "10.0.0.2      1      30      -         30          -\n"
                              "10.0.0.3              -      -          -          -\n"
                              "fd00::1               4      1          3          4\n")},
    };
    for (const Case &c : cases) {
        const DNSPerfReport r =
            DNSPerfReport::build(f.snapshot, f.servers, f.domains, c.boxes, c.boxes, 1234567);
        EXPECT_EQ(r.text, c.rows + SUMMARY) << c.boxes;
        EXPECT_EQ(r.best_average, 3.5);
        EXPECT_EQ(r.best_average_server, QStringLiteral("fd00::1"));
        EXPECT_EQ(r.best_stdev_server, QStringLiteral("fd00::1"));
    }
}

// Before any answer the best lines show "-", and so does the jitter while no server has two
// answers; a server without a provider shows "-"; equal averages and equal jitters name the
// earlier row.
TEST(DnsPerfReport, NoAnswerTiesAndMissingNames)
{
    ReportFixture f;
    f.snapshot.results = {{QStringLiteral("10.0.0.3"), {{f.domains[0], {NONE, 0}}}}};
    DNSPerfReport r = DNSPerfReport::build(f.snapshot, f.servers, f.domains, false, false, 0);
    EXPECT_TRUE(r.text.contains(QStringLiteral("Fastest average response: -\n"))) << r.text;
    EXPECT_TRUE(r.text.contains(QStringLiteral("Server with lowest jitter: -\n"))) << r.text;
    EXPECT_EQ(r.best_average, 1e99);

    // Two answers each, the same two: equal averages and equal jitters.
    const Row same{{f.domains[0], {5, 0}}, {f.domains[1], {7, 0}}};
    f.snapshot.results = {{QStringLiteral("10.0.0.9"), same},
                          {QStringLiteral("10.0.0.2"), same},
                          {QStringLiteral("10.0.0.1"), same}};
    r = DNSPerfReport::build(f.snapshot, f.servers, f.domains, false, false, 0);
    EXPECT_TRUE(r.text.contains(QStringLiteral("\n-           "))) << r.text;
    // The server without a provider sorts as the empty name, first, and keeps the title.
    EXPECT_EQ(r.best_average_server, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(r.best_stdev_server, QStringLiteral("10.0.0.9"));
    EXPECT_TRUE(r.text.endsWith(QStringLiteral("Server with fastest response: 10.0.0.9\n\n"
                                               "               Lowest jitter: 1\n"
                                               "   Server with lowest jitter: 10.0.0.9\n\n"
                                               "Elapsed (sec): 0.000")))
        << r.text;
}

// The report's average and jitter are the table's average and standard deviation cells (and
// the CSV's), and the lowest jitter is the smallest deviation: a server whose times vary little
// beats one with quicker but uneven answers, and one with a single answer has no jitter.
TEST(DnsPerfReport, JitterIsTheTablesStandardDeviation)
{
    const struct {
        const char *server, *provider;
        std::vector<R> cells;
        const char *average, *jitter; // "-": none, an empty cell in the table
    } cases[] = {
        {"10.0.0.1", "steady", {{50, 0}, {50, 0}}, "50", "0"},
        {"10.0.0.2", "uneven", {{1, 0}, {20, 0}}, "10", "13"},
        {"10.0.0.3", "quick", {{1, 0}, {4, 0}}, "2", "2"},
        {"10.0.0.4", "single", {{7, 0}, {NONE, 1}}, "7", "-"},
        {"10.0.0.5", "silent", {{NONE, 1}, {NONE, 1}}, "-", "-"},
    };
    QMap<QString, QString> servers;
    DNSPerfEngine::Snapshot snapshot;
    for (const auto &c : cases) {
        servers[QString::fromLatin1(c.server)] = QString::fromLatin1(c.provider);
        snapshot.results[QString::fromLatin1(c.server)] = row(c.cells);
    }
    const DNSPerfReport r = DNSPerfReport::build(snapshot, servers, {}, false, true, 0);
    DNSPerfTableModel m;
    m.prepare(servers, {});
    m.setResults(snapshot.results);
    const QStringList csv = m.tableAsCSV({QStringLiteral("address"), QStringLiteral("average"),
                                          QStringLiteral("stddev")})
                                .split(QStringLiteral("\r\n"));
    const auto cell = [](const char *text) {
        return QString::fromLatin1(text) == QLatin1String("-") ? QString()
                                                               : QString::fromLatin1(text);
    };
    for (const auto &c : cases) {
        const QString server = QString::fromLatin1(c.server);
        EXPECT_EQ(m.columnValue(server, QStringLiteral("average")), cell(c.average)) << c.server;
        EXPECT_EQ(m.columnValue(server, QStringLiteral("stddev")), cell(c.jitter)) << c.server;
        EXPECT_TRUE(csv.contains(server + QLatin1Char(',') + cell(c.average) + QLatin1Char(',') +
                                 cell(c.jitter)))
            << c.server << "\n"
            << csv.join('\n');
        // The report line's last two fields.
        QStringList fields;
        for (const QString &line : r.text.split(QLatin1Char('\n')))
            if (line.startsWith(server + QLatin1Char(' ')))
                fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        ASSERT_GE(fields.size(), 2) << c.server << "\n" << r.text;
        EXPECT_EQ(fields.mid(fields.size() - 2),
                  QStringList({QString::fromLatin1(c.average), QString::fromLatin1(c.jitter)}))
            << c.server << "\n"
            << r.text;
    }
    EXPECT_EQ(r.best_stdev, 0.0);
    EXPECT_EQ(r.best_stdev_server, QStringLiteral("10.0.0.1"));
    EXPECT_TRUE(
        r.text.contains(QStringLiteral("Lowest jitter: 0\n"
                                       "   Server with lowest jitter: 10.0.0.1 (steady)\n")))
        << r.text;

    // Without the steady server, the 1 and 4 ms one is the steadiest left; the single answer
    // (no deviation) and the silent one never are.
    snapshot.results.erase(QStringLiteral("10.0.0.1"));
    const DNSPerfReport rest = DNSPerfReport::build(snapshot, servers, {}, false, true, 0);
    EXPECT_EQ(rest.best_stdev_server, QStringLiteral("10.0.0.3"));
    EXPECT_TRUE(rest.text.contains(QStringLiteral("Lowest jitter: 2\n"))) << rest.text;
}

// ---- the window (never measured here) ----

const QString KEY_SERVERS = QStringLiteral("DNSPERF_servers");
const QString KEY_DOMAINS = QStringLiteral("DNSPERF_domains");

// Saved lists for a window: two IPv4 servers, one IPv6, two names; the boxes on.
void saveLists()
{
    Defaults &d = Defaults::shared();
    d.saveDictionary(KEY_SERVERS, {{QStringLiteral("10.0.0.1"), QStringLiteral("one")},
                                   {QStringLiteral("10.0.0.2"), QStringLiteral("two")},
                                   {QStringLiteral("fd00::6"), QStringLiteral("six")}});
    d.saveStringArray(KEY_DOMAINS, {QStringLiteral("a.test"), QStringLiteral("b.test")});
    d.saveBool(QStringLiteral("DNSPERF_show_responses"), true);
    d.saveBool(QStringLiteral("DNSPERF_show_provider_ip"), true);
    d.saveString(QStringLiteral("DNSPERF_sort_key"), QStringLiteral("provider"));
    d.saveBool(QStringLiteral("DNSPERF_sort_ascending"), true);
}


// Hiding the column the rows are sorted by, or losing it from the names, sorts by provider.
TEST(DnsPerfWindow, SortFallsBackToProvider)
{
    saveLists();
    DNSServerPerf w;
    const auto column = [&](const QString &id) { return w.m_model->columnOf(id); };
    const QString a = DNSPerfTableModel::domainColumn(QStringLiteral("a.test"));
    w.headerClicked(column(a));
    EXPECT_EQ(w.m_sort_key, a);
    w.m_show_responses->click();
    EXPECT_EQ(w.m_sort_key, QStringLiteral("provider"));
    EXPECT_TRUE(w.m_sort_ascending);
    EXPECT_TRUE(w.m_table->isColumnHidden(column(a)));
    EXPECT_EQ(Defaults::shared().loadString(QStringLiteral("DNSPERF_sort_key"), {}),
              QStringLiteral("provider"));

    w.headerClicked(column(QStringLiteral("address")));
    w.headerClicked(column(QStringLiteral("address")));
    EXPECT_EQ(w.m_sort_key, QStringLiteral("address"));
    EXPECT_FALSE(w.m_sort_ascending);
    EXPECT_EQ(w.m_model->providerIPs(),
              (QStringList{QStringLiteral("fd00::6"), QStringLiteral("10.0.0.2"),
                           QStringLiteral("10.0.0.1")}));
    EXPECT_FALSE(Defaults::shared().loadBool(QStringLiteral("DNSPERF_sort_ascending"), true));
    w.m_show_provider_ip->click();
    EXPECT_EQ(w.m_sort_key, QStringLiteral("provider"));
    EXPECT_TRUE(w.m_sort_ascending);
    EXPECT_TRUE(w.m_table->isColumnHidden(column(QStringLiteral("address"))));
    EXPECT_EQ(w.m_model->providerIPs(),
              (QStringList{QStringLiteral("10.0.0.1"), QStringLiteral("fd00::6"),
                           QStringLiteral("10.0.0.2")}));

    w.m_show_responses->click();
    const QString b = DNSPerfTableModel::domainColumn(QStringLiteral("b.test"));
    w.headerClicked(column(b));
    EXPECT_EQ(w.m_sort_key, b);
    w.m_engine->m_domains = {QStringLiteral("a.test")};
    w.prepareTable();
    EXPECT_EQ(w.m_sort_key, QStringLiteral("provider"));
    EXPECT_EQ(w.m_table->horizontalHeader()->sortIndicatorSection(),
              column(QStringLiteral("provider")));
}

// The empty last column neither sorts nor moves; other columns may go after it.
// The address and provider columns are as wide as their longest text.
TEST(DnsPerfWindow, AddressAndProviderShowWhole)
{
    saveLists();
    Defaults::shared().saveDictionary(
        KEY_SERVERS, {{QStringLiteral("176.103.130.130"), QStringLiteral("AdGuard")},
                      {QStringLiteral("2a10:50c0::ad1:ff"), QStringLiteral("AdGuard Family IPv6")},
                      {QStringLiteral("10.0.0.1"), QStringLiteral("one")}});
    DNSServerPerf w;
    w.show();
    for (const QString &id : {QStringLiteral("address"), QStringLiteral("provider")}) {
        const int column = w.m_model->columnOf(id);
        for (int row = 0; row < w.m_model->rowCount(); ++row) {
            const QModelIndex index = w.m_model->index(row, column);
            const QFontMetrics metrics(w.m_model->data(index, Qt::FontRole).value<QFont>());
            EXPECT_GT(w.m_table->columnWidth(column),
                      metrics.horizontalAdvance(index.data().toString()) + 6)
                << index.data().toString().toStdString();
        }
    }
}

TEST(DnsPerfWindow, DummyLastColumn)
{
    saveLists();
    DNSServerPerf w;
    QHeaderView *header = w.m_table->horizontalHeader();
    const int dummy = w.m_model->columnOf(DNSPerfTableModel::DUMMY_LAST);
    ASSERT_EQ(dummy, w.m_model->columnCount() - 1);
    w.headerClicked(w.m_model->columnOf(QStringLiteral("average")));
    w.headerClicked(dummy);
    EXPECT_EQ(w.m_sort_key, QStringLiteral("average"));
    EXPECT_EQ(header->sortIndicatorSection(), w.m_model->columnOf(QStringLiteral("average")));
    header->moveSection(header->visualIndex(dummy), 0);
    EXPECT_EQ(header->visualIndex(dummy), dummy);
    const int provider = w.m_model->columnOf(QStringLiteral("provider"));
    header->moveSection(header->visualIndex(provider), header->count() - 1);
    EXPECT_EQ(header->visualIndex(provider), header->count() - 1);
    // The CSV follows the displayed order of the visible columns.
    EXPECT_TRUE(w.tableAsCSV().startsWith(
        QStringLiteral("Address,Average,Std Dev,Failures,a.test,b.test,Provider\r\n")))
        << w.tableAsCSV();
}

// The first seven items act over a provider or address cell only; a tool goes to the tool
// windows with the server's address and family.
TEST(DnsPerfWindow, ContextMenuSendsTheServer)
{
    saveLists();
    DNSServerPerf w;
    const QList<QAction *> items = w.m_popup_menu->actions();
    ASSERT_GE(items.size(), 7);
    const auto enabled = [&] {
        return std::count_if(items.begin(), items.end(), [](QAction *a) { return a->isEnabled(); });
    };
    const int provider = w.m_model->columnOf(QStringLiteral("provider"));
    const int address = w.m_model->columnOf(QStringLiteral("address"));
    const int average = w.m_model->columnOf(QStringLiteral("average"));
    const int name = w.m_model->columnOf(DNSPerfTableModel::domainColumn(QStringLiteral("a.test")));
    struct Case {
        int row, column, enabled;
    };
    for (const Case &c : std::vector<Case>{{0, provider, 7},
                                           {2, address, 7},
                                           {0, average, 0},
                                           {1, name, 0},
                                           {-1, -1, 0},
                                           {3, provider, 0},
                                           {-1, provider, 0}}) {
        w.menuWillOpen(c.row, c.column);
        EXPECT_EQ(enabled(), c.enabled) << c.row << " " << c.column;
    }

    ActionCatcher catcher;
    const int six = int(w.m_model->providerIPs().indexOf(QStringLiteral("fd00::6")));
    w.menuWillOpen(six, address);
    w.popupMenu(items[1]); // Ping
    w.menuWillOpen(0, average);
    w.popupMenu(items[0]); // over a statistic: nothing
    ASSERT_TRUE(toolstest::waitFor([&] { return !catcher.args().empty(); }, 3000));
    QTest::qWait(100);
    const auto args = catcher.args();
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0].action, ActionType::ACT_PING);
    EXPECT_EQ(args[0].host, QStringLiteral("fd00::6"));
    EXPECT_EQ(args[0].ipVersion, QStringLiteral("6"));
    EXPECT_TRUE(args[0].extra.isEmpty());
}

// A saved server table of another shape is ignored like an absent key; an empty one is kept.
TEST(DnsPerfWindow, SavedServersOfAnotherShapeAreIgnored)
{
    Defaults &d = Defaults::shared();
    auto engine = DNSPerfEngine::make();
    engine->populate();
    d.saveString(KEY_SERVERS, QStringLiteral("8.8.8.8"));
    EXPECT_EQ(DNSServerPerf().m_engine->m_servers, engine->m_servers);
    d.saveDictionary(KEY_SERVERS, {{QStringLiteral("10.0.0.1"), 5}});
    EXPECT_EQ(DNSServerPerf().m_engine->m_servers, engine->m_servers);
    d.saveDictionary(KEY_SERVERS, {});
    EXPECT_TRUE(DNSServerPerf().m_engine->m_servers.isEmpty());
}

// Restoring the defaults asks first: Cancel keeps the lists, Proceed restores them and keeps
// the boxes and the sort order.
TEST(DnsPerfWindow, RestoreDefaultsAfterTheAlert)
{
    saveLists();
    DNSServerPerf w;
    w.headerClicked(w.m_model->columnOf(QStringLiteral("failures")));
    const auto answer = [](const QString &button) {
        QTimer::singleShot(100, [button] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text(), QStringLiteral("Possible data loss"));
            EXPECT_TRUE(box->informativeText().contains(QStringLiteral("Proceed with caution.")));
            for (QAbstractButton *b : box->buttons())
                if (b->text() == button)
                    b->click();
        });
    };
    answer(QStringLiteral("Cancel"));
    w.restoreDefaults();
    EXPECT_EQ(w.m_engine->m_servers.size(), 3);
    answer(QStringLiteral("Proceed"));
    w.restoreDefaults();
    auto engine = DNSPerfEngine::make();
    engine->populate();
    EXPECT_EQ(w.m_engine->m_servers, engine->m_servers);
    EXPECT_EQ(w.m_engine->m_domains, engine->m_domains);
    EXPECT_EQ(w.m_sort_key, QStringLiteral("failures"));
    EXPECT_TRUE(w.m_show_responses->isChecked());
    EXPECT_EQ(Defaults::shared().loadStringArray(KEY_DOMAINS, {}), engine->m_domains);
}

// The first save proposes the untitled name; a failed write to the remembered file opens the
// panel again with that file's name, and the chosen file is remembered.
TEST(DnsPerfWindow, SaveProposesNamesAndRemembersTheFile)
{
    saveLists();
    DNSServerPerf w;
    w.show();
    const auto panel = [](QString *proposed, const QString &choose) {
        QTimer::singleShot(200, [proposed, choose] {
            auto *d = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(d, nullptr);
            *proposed = d->selectedFiles().value(0);
            if (choose.isEmpty()) {
                d->reject();
            } else {
                // Typed into the dialog's name field, as a user would.
                d->setDirectory(QFileInfo(choose).absolutePath());
                if (auto *edit = d->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                    edit->setText(QFileInfo(choose).fileName());
                QMetaObject::invokeMethod(d, "accept");
            }
        });
    };
    QString proposed;
    panel(&proposed, {});
    w.saveDocument();
    EXPECT_TRUE(proposed.endsWith(QStringLiteral("/DNSServerPerformance-Untitled.csv")))
        << proposed;
    EXPECT_FALSE(w.m_document);

    w.m_document = QStringLiteral("/nonexistent-dir/kept.csv");
    const QString chosen = toolstest::tempDir() + QStringLiteral("/chosen.csv");
    panel(&proposed, chosen);
    w.saveDocument();
    EXPECT_TRUE(proposed.endsWith(QStringLiteral("/kept.csv"))) << proposed;
    EXPECT_EQ(w.m_document, chosen);
    QFile f(chosen);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), w.tableAsCSV());
    QFile::remove(chosen);
    // A later save writes there without asking.
    w.saveDocument();
    EXPECT_TRUE(QFile::exists(chosen));
}

// ---- the provider editor ----

TEST(DnsServerEditor, ActionSequence)
{
    DNSServerEditor e;
    e.addData({{QStringLiteral("10.0.0.1"), QStringLiteral("Untitled")},
               {QStringLiteral("10.0.0.2"), QStringLiteral("UNTITLED thing")},
               {QStringLiteral("10.0.0.3"), QStringLiteral("zeta")}});
    const QString zero = QStringLiteral("0.0.0.0");
    const auto selected = [&] { return e.m_addresses.value(e.m_table->currentRow()); };
    const auto rowOf = [&](const QString &a) { return int(e.m_addresses.indexOf(a)); };
    e.segmentControlAction(0);
    EXPECT_EQ(e.m_data.value(zero), QStringLiteral("untitled_2"));
    EXPECT_EQ(selected(), zero);
    // A second add selects the untitled row instead of adding another.
    e.m_table->clearSelection();
    e.segmentControlAction(0);
    EXPECT_EQ(e.m_addresses.size(), 4);
    EXPECT_EQ(selected(), zero);

    // Refused: not an address, another row's address, a form the C library reads otherwise.
    for (const char *bad : {"not an address", "10.0.0.1", "010.0.0.1", "1", "fe80::1%lo"}) {
        e.enterAddress(rowOf(zero), QString::fromLatin1(bad));
        EXPECT_EQ(e.m_data.value(zero), QStringLiteral("untitled_2")) << bad;
        EXPECT_EQ(e.m_table->item(rowOf(zero), 1)->text(), zero) << bad;
        EXPECT_EQ(e.m_addresses.size(), 4) << bad;
    }
    e.enterAddress(rowOf(zero), QStringLiteral("10.0.0.9"));
    EXPECT_FALSE(e.m_data.contains(zero));
    EXPECT_EQ(e.m_data.value(QStringLiteral("10.0.0.9")), QStringLiteral("untitled_2"));
    EXPECT_EQ(selected(), QStringLiteral("10.0.0.9"));
    // Through the table's own cell editing.
    e.m_table->item(rowOf(QStringLiteral("10.0.0.9")), 1)->setText(QStringLiteral("fd99::9"));
    ASSERT_TRUE(
        toolstest::waitFor([&] { return e.m_data.contains(QStringLiteral("fd99::9")); }, 2000));
    EXPECT_EQ(e.m_addresses.size(), 4);
    EXPECT_EQ(selected(), QStringLiteral("fd99::9"));

    // An empty provider name keeps its row while the table is edited, and sorts first when
    // the table is handed in again.
    const int zeta = rowOf(QStringLiteral("10.0.0.3"));
    e.enterProvider(zeta, QString());
    EXPECT_EQ(rowOf(QStringLiteral("10.0.0.3")), zeta);
    EXPECT_EQ(e.m_data.value(QStringLiteral("10.0.0.3")), QString());
    e.addData(QMap<QString, QString>(e.m_data));
    EXPECT_EQ(e.m_addresses.first(), QStringLiteral("10.0.0.3"));

    // Delete needs a selected row.
    e.m_table->clearSelection();
    e.m_table->setCurrentItem(nullptr);
    e.segmentControlAction(1);
    EXPECT_EQ(e.m_addresses.size(), 4);
    e.m_table->selectRow(rowOf(QStringLiteral("10.0.0.1")));
    e.segmentControlAction(1);
    EXPECT_EQ(e.m_data.keys(), (QStringList{QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.3"),
                                            QStringLiteral("fd99::9")}));
    EXPECT_EQ(e.m_addresses.size(), 3);
}

// Typed as a user types: a new row renamed, then Tab to its address. The rows stay in their
// places while the editor is up, and each text lands in the row it was typed into, not in
// whichever row a re-sort put there.
TEST(DnsServerEditor, AnEditLandsInTheRowItWasTypedInto)
{
    DNSServerEditor e;
    e.addData({{QStringLiteral("1.1.1.1"), QStringLiteral("cloudflare")},
               {QStringLiteral("8.8.8.8"), QStringLiteral("google")},
               {QStringLiteral("9.9.9.9"), QStringLiteral("quad9")}});
    e.show();
    e.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&e)); // the editors take the keyboard focus
    e.addNewRow();
    const int row = e.m_table->currentRow();
    ASSERT_EQ(e.m_addresses.value(row), QStringLiteral("0.0.0.0"));
    const QStringList places = e.m_addresses;

    const auto editor = [] { return qobject_cast<QLineEdit *>(QApplication::focusWidget()); };
    e.m_table->setFocus();
    e.m_table->editItem(e.m_table->item(row, 0));
    ASSERT_NE(editor(), nullptr);
    editor()->selectAll();
    QTest::keyClicks(editor(), QStringLiteral("lab"));
    QTest::keyClick(editor(), Qt::Key_Tab);
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return e.m_data.value(QStringLiteral("0.0.0.0")) == QStringLiteral("lab"); }, 2000));
    EXPECT_EQ(e.m_addresses, places);
    // Tab left the editor on the same line's address.
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(e.m_table->currentRow(), row);
    EXPECT_EQ(e.m_table->currentColumn(), 1);
    editor()->selectAll();
    QTest::keyClicks(editor(), QStringLiteral("213.133.100.100"));
    QTest::keyClick(editor(), Qt::Key_Return);
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return e.m_data.contains(QStringLiteral("213.133.100.100")); }, 2000));

    const QMap<QString, QString> expected = {
        {QStringLiteral("1.1.1.1"), QStringLiteral("cloudflare")},
        {QStringLiteral("8.8.8.8"), QStringLiteral("google")},
        {QStringLiteral("9.9.9.9"), QStringLiteral("quad9")},
        {QStringLiteral("213.133.100.100"), QStringLiteral("lab")}};
    EXPECT_EQ(e.m_data, expected);
    EXPECT_EQ(e.m_addresses.value(row), QStringLiteral("213.133.100.100"));
    EXPECT_EQ(e.m_table->item(row, 0)->text(), QStringLiteral("lab"));
    EXPECT_EQ(e.m_table->item(row, 1)->text(), QStringLiteral("213.133.100.100"));
    EXPECT_EQ(e.m_table->item(2, 0)->text(), QStringLiteral("quad9"));
    EXPECT_EQ(e.m_table->item(2, 1)->text(), QStringLiteral("9.9.9.9"));
}

// OK hands the edited table back (Clear then OK empties it); Cancel hands nothing back.
TEST(DnsServerEditor, OkAndCancelThroughTheWindow)
{
    saveLists();
    DNSServerPerf w;
    w.show();
    w.editProviders();
    ASSERT_FALSE(w.m_provider_editor.isNull());
    EXPECT_TRUE(w.m_provider_editor->isVisible());
    EXPECT_EQ(w.m_provider_editor->windowModality(), Qt::WindowModal);
    EXPECT_EQ(w.m_provider_editor->m_label->text(), QStringLiteral("Provider IP Address"));
    w.m_provider_editor->addNewRow();
    w.m_provider_editor->ButtonCancel();
    EXPECT_EQ(w.m_engine->m_servers.size(), 3);

    w.editProviders();
    w.m_provider_editor->ButtonClear();
    EXPECT_EQ(w.m_provider_editor->m_table->rowCount(), 0);
    w.m_provider_editor->ButtonOK();
    EXPECT_TRUE(w.m_engine->m_servers.isEmpty());
    EXPECT_EQ(w.m_model->rowCount(), 0);
    EXPECT_TRUE(
        Defaults::shared().loadDictionary(KEY_SERVERS, {{QStringLiteral("x"), 1}}).isEmpty());

    // The names come back from the list editor in the order it leaves them.
    w.editDomains();
    ASSERT_FALSE(w.m_domain_editor.isNull());
    w.m_domain_editor->addItems({QStringLiteral("c.test")});
    w.m_domain_editor->accept();
    EXPECT_EQ(w.m_engine->m_domains,
              (QStringList{QStringLiteral("a.test"), QStringLiteral("b.test"),
                           QStringLiteral("c.test")}));
    EXPECT_EQ(w.m_model->columns().size(), 9);
}

} // namespace

PATHLARK_TOOLS_TEST_MAIN({})
