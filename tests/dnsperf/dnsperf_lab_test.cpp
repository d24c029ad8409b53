// The DNS server benchmark's window against the DNS laboratory: dnsmasq at 127.0.0.1 and
// fd99:53::1, the second dnsmasq at 127.0.0.3, the silent server at 127.0.0.2 and the slow relay
// from 127.0.0.4. Each test re-runs itself in a child inside the laboratory's namespace and
// writes its own server list before measuring.
#include "../toolbench/StallProbe.h"
#include "DNSPerfTableModel.h"
#include "DNSServerPerf.h"
#include "Defaults.h"
#include "DnsPerfLab.h"
#include "ToolsTestEnv.h"

#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTableView>
#include <QToolButton>

#include <chrono>
#include <memory>

namespace
{

using namespace dnsperftest;

// The lab's servers, the untitled row and a text, against four names, in the real window.
TEST(DnsPerfLab, WindowRunMeasuresEveryServer)
{
    CHILD_ONLY({});
    setTimeout(1000);
    Defaults &d = Defaults::shared();
    d.saveDictionary(QStringLiteral("DNSPERF_servers"),
                     {{DIRECT[0], QStringLiteral("direct")},
                      {DIRECT[1], QStringLiteral("direct6")},
                      {DIRECT[2], QStringLiteral("direct-small")},
                      {SILENT, QStringLiteral("silent")},
                      {RELAY, QStringLiteral("relay")},
                      {QStringLiteral("0.0.0.0"), QStringLiteral("untitled")},
                      {QStringLiteral("not-an-address"), QStringLiteral("text")}});
    d.saveStringArray(QStringLiteral("DNSPERF_domains"), {BOTH, V4, NX, NUMERIC});
    d.saveBool(QStringLiteral("DNSPERF_show_responses"), true);
    DNSServerPerf w;
    w.show();
    EXPECT_FALSE(w.m_progress->isVisible());
    w.measureServers();
    EXPECT_EQ(w.m_measure->text(), QStringLiteral("Stop"));
    EXPECT_TRUE(w.m_progress->isVisible());
    EXPECT_FALSE(w.m_toolbar_start->isEnabled());
    EXPECT_FALSE(w.m_toolbar_action->isEnabled());
    EXPECT_TRUE(w.m_toolbar_stop->isEnabled());
    ASSERT_TRUE(toolstest::waitFor([&] { return !w.m_engine->running(); }, 20000));
    // The last main-thread steps of the run.
    ASSERT_TRUE(toolstest::waitFor([&] { return !w.m_progress->isVisible(); }, 5000));
    EXPECT_EQ(w.m_measure->text(), QStringLiteral("Measure"));
    EXPECT_TRUE(w.m_toolbar_start->isEnabled());
    EXPECT_FALSE(w.m_toolbar_stop->isEnabled());

    const auto snap = w.m_engine->snapshot();
    const Results &r = snap.results;
    // Each time is what the server took: a direct server answers at once and the relay after
    // its delay. SLACK is far more than a loaded machine adds to a lookup on loopback, and less
    // than a time off by a few hundred milliseconds. A direct server also answers more quickly
    // than the relay.
    constexpr int SLACK = 250;
    const int relayQuickest = std::min(r.at(RELAY).at(BOTH).elapsed, r.at(RELAY).at(V4).elapsed);
    for (const QString &s : DIRECT) {
        const auto &row = r.at(s);
        EXPECT_LT(*DNSPerfTableModel::averageResponseValue(&row), relayQuickest) << s;
        for (const QString &name : {BOTH, V4}) {
            EXPECT_NE(row.at(name).elapsed, DNSPerfEngine::NORESULT) << s << " " << name;
            EXPECT_LT(row.at(name).elapsed, SLACK) << s << " " << name;
        }
        EXPECT_EQ(row.at(NX), (DNSPerfEngine::domainResult{-1, 1})) << s;
        EXPECT_EQ(row.at(NUMERIC), (DNSPerfEngine::domainResult{0, 0})) << s;
    }
    for (const QString &name : {BOTH, V4}) {
        EXPECT_GE(r.at(RELAY).at(name).elapsed, DnsLab::RELAY_DELAY_MS) << name;
        EXPECT_LT(r.at(RELAY).at(name).elapsed, DnsLab::RELAY_DELAY_MS + SLACK) << name;
        EXPECT_EQ(r.at(SILENT).at(name), (DNSPerfEngine::domainResult{-1, 1})) << name;
    }
    EXPECT_EQ(r.at(RELAY).at(NX), (DNSPerfEngine::domainResult{-1, 1}));
    EXPECT_EQ(r.at(RELAY).at(NUMERIC), (DNSPerfEngine::domainResult{0, 0}));
    EXPECT_EQ(r.at(SILENT).at(NX), (DNSPerfEngine::domainResult{-1, 1}));
    EXPECT_EQ(r.at(SILENT).at(NUMERIC), (DNSPerfEngine::domainResult{0, 0}));
    for (const QString &s : {QStringLiteral("0.0.0.0"), QStringLiteral("not-an-address")}) {
        for (const auto &[name, result] : r.at(s))
            EXPECT_EQ(result, DNSPerfEngine::domainResult()) << s << " " << name;
        for (const QString &col : DNSPerfTableModel::FIXED_COLUMNS.mid(2))
            EXPECT_EQ(w.m_model->columnValue(s, col), QString()) << s << " " << col;
    }
    EXPECT_EQ(snap.summary.servers_tested, 7);
    EXPECT_EQ(snap.summary.domains_queried, 20);
    const QString report = w.m_text->toPlainText();
    EXPECT_TRUE(report.contains(QStringLiteral("Servers tested: 7\n"))) << report;
    EXPECT_TRUE(report.contains(QStringLiteral("Domains queried: 20\n"))) << report;
    // Every direct server answers in under a millisecond here and sorts before "silent", whose
    // only answer is the numeric name's 0 ms; when one took longer, the fastest is the lowest.
    double lowest_direct = 1e99;
    for (const QString &s : DIRECT)
        lowest_direct = std::min(lowest_direct, *DNSPerfTableModel::averageResponseValue(&r.at(s)));
    if (lowest_direct == 0.0)
        EXPECT_TRUE(DIRECT.contains(snap.summary.best_average_server)) << report;
    EXPECT_NE(snap.summary.best_average_server, RELAY);

    // Sorted by average: the direct servers before the relay, the two without answers last.
    const int average = w.m_model->columnOf(QStringLiteral("average"));
    w.headerClicked(average);
    QStringList order = w.m_model->providerIPs();
    ASSERT_EQ(order.size(), 7);
    for (const QString &s : DIRECT)
        EXPECT_LT(order.indexOf(s), order.indexOf(RELAY)) << order.join(' ');
    EXPECT_EQ(QSet<QString>(order.begin() + 5, order.end()),
              (QSet<QString>{QStringLiteral("0.0.0.0"), QStringLiteral("not-an-address")}));
    EXPECT_EQ(d.loadString(QStringLiteral("DNSPERF_sort_key"), {}), QStringLiteral("average"));

    // The saved file holds the table's rows in display order.
    const QString path = toolstest::tempDir() + QStringLiteral("/bench.csv");
    w.m_document = path;
    w.saveDocument();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines =
        QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[0], QStringLiteral("Provider,Average,Std Dev,Failures,both.pl.test,"
                                       "v4.pl.test,nx.pl.test,10.99.53.10"));
    for (int i = 0; i < order.size(); ++i)
        EXPECT_EQ(lines[i + 1].section(',', 0, 0), w.m_engine->m_servers.value(order[i]));
    EXPECT_TRUE(lines.contains(QStringLiteral("untitled,,,,,,,")));
}

// The defaults: ten names and the twelve public resolvers, with the namespace's own resolvers
// added by position; a public one keeps its name. Nothing is measured.
TEST(DnsPerfLab, PopulateAddsTheSystemResolvers)
{
    CHILD_ONLY("nameserver 127.0.0.1\nnameserver fd99:53::1\nnameserver 9.9.9.9\n");
    auto engine = DNSPerfEngine::make();
    engine->populate();
    QMap<QString, QString> expect = DNSPerfEngine::publicServers();
    ASSERT_EQ(expect.size(), 12);
    expect[QStringLiteral("127.0.0.1")] = QStringLiteral("hostserver");
    expect[QStringLiteral("fd99:53::1")] = QStringLiteral("hostserver-1");
    EXPECT_EQ(engine->m_servers, expect);
    EXPECT_EQ(engine->m_servers.value(QStringLiteral("9.9.9.9")), QStringLiteral("quad9"));
    ASSERT_EQ(engine->m_domains.size(), 10);
    EXPECT_TRUE(std::is_sorted(engine->m_domains.begin(), engine->m_domains.end()));

    // A window without saved settings shows them, by provider, both boxes off.
    Defaults::shared().remove(QStringLiteral("DNSPERF_servers"));
    Defaults::shared().remove(QStringLiteral("DNSPERF_domains"));
    DNSServerPerf w;
    EXPECT_EQ(w.m_engine->m_servers, expect);
    EXPECT_EQ(w.m_sort_key, QStringLiteral("provider"));
    EXPECT_FALSE(w.m_show_responses->isChecked());
    EXPECT_FALSE(w.m_show_provider_ip->isChecked());
    EXPECT_EQ(w.m_model->providerIPs().first(), QStringLiteral("176.103.130.132")); // adguard
    EXPECT_FALSE(w.m_engine->running());
}

// During a run the table and the report show the same results: each server's failures in the
// table are those of its report line, at every moment the window shows (the silent server's
// failures come one by one, each after the time-out).
TEST(DnsPerfLab, TableAndReportAgreeDuringARun)
{
    CHILD_ONLY({});
    setTimeout(300);
    Defaults &d = Defaults::shared();
    d.saveDictionary(QStringLiteral("DNSPERF_servers"),
                     {{DIRECT[0], QStringLiteral("direct")}, {SILENT, QStringLiteral("silent")}});
    d.saveStringArray(QStringLiteral("DNSPERF_domains"), {BOTH, V4, NX, NUMERIC});
    d.saveBool(QStringLiteral("DNSPERF_show_responses"), false);
    d.saveBool(QStringLiteral("DNSPERF_show_provider_ip"), false);
    DNSServerPerf w;
    w.show();
    // The report's Failed field of a server, under the header's "Failed".
    const auto reported = [&](const QString &provider) -> std::optional<QString> {
        const QStringList lines = w.m_text->toPlainText().split(QLatin1Char('\n'));
        const qsizetype at = lines.value(0).indexOf(QLatin1String("Failed"));
        for (const QString &line : lines.mid(1))
            if (at > 0 && line.startsWith(provider + QLatin1Char(' ')))
                return line.mid(at, 6).trimmed();
        return std::nullopt;
    };
    QStringList disagreements;
    int seenFailing = 0;
    w.measureServers();
    ASSERT_TRUE(toolstest::waitFor(
        [&] {
            for (const QString &server : w.m_model->providerIPs()) {
                const QString provider = w.m_engine->m_servers.value(server);
                const std::optional<QString> text = reported(provider);
                const QString table =
                    w.m_model->columnValue(server, QStringLiteral("failures")).value_or("?");
                if (!text)
                    continue; // no report yet
                seenFailing += !table.isEmpty();
                if (*text != table)
                    disagreements << provider + ": table \"" + table + "\", text \"" + *text + "\"";
            }
            return !w.m_engine->running() && !w.m_progress->isVisible();
        },
        20000));
    EXPECT_TRUE(disagreements.isEmpty()) << disagreements.join('\n').toStdString();
    EXPECT_GT(seenFailing, 0);
    EXPECT_EQ(reported(QStringLiteral("silent")), QStringLiteral("3"));
}

// Closing the window stops its run; the next opening is a new, idle window without results.
TEST(DnsPerfLab, ClosingTheWindowStopsTheRun)
{
    CHILD_ONLY({});
    setTimeout(300);
    Defaults::shared().saveDictionary(QStringLiteral("DNSPERF_servers"),
                                      {{SILENT, QStringLiteral("silent")}});
    Defaults::shared().saveStringArray(QStringLiteral("DNSPERF_domains"), {BOTH, V4, NX});
    DNSServerPerf::showDNSServerPerf();
    DNSServerPerf *first = DNSServerPerf::shared();
    ASSERT_NE(first, nullptr);
    first->measureServers();
    std::weak_ptr<DNSPerfEngine> engine = first->m_engine;
    ASSERT_TRUE(engine.lock()->running());
    // Neither Stop nor close waits for the lookups in hand (the silent server answers none).
    StallProbe probe;
    probe.start();
    first->measureServers();
    EXPECT_FALSE(engine.lock()->running());
    first->measureServers();
    ASSERT_TRUE(engine.lock()->running());
    first->close();
    QTest::qWait(100);
    probe.stop();
    EXPECT_FALSE(probe.heldUp()) << probe.describe();
    EXPECT_EQ(DNSServerPerf::shared(), nullptr);
    ASSERT_TRUE(toolstest::waitFor([&] { return engine.expired(); }, 2000));
    DNSServerPerf::showDNSServerPerf();
    DNSServerPerf *second = DNSServerPerf::shared();
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->m_engine->running());
    EXPECT_TRUE(second->m_engine->snapshot().results.empty());
    EXPECT_TRUE(second->m_text->toPlainText().isEmpty());
    EXPECT_EQ(second->m_measure->text(), QStringLiteral("Measure"));
    second->close();
}

} // namespace

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), {})
