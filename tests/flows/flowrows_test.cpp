// The flow table's rows without a window or a network: rates and idle limits over the settable
// clock, folding by hidden columns, the search, the cut to 100 rows with the map's flows in table
// order, and the column-aware sort.
#include "FixedClock.h"
#include "FlowRows.h"
#include "FlowSet.h"
#include "Timeval.h"

#include <gtest/gtest.h>

#include <QHash>

#include <sys/socket.h>

#include <vector>

using namespace flowtable;

namespace
{
using flowtest::FixedClock;
using flowtest::kNow;

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

// A flow that began `age` seconds ago and was last seen `idle` seconds ago.
Flow flow(const char *src, const char *dst, int prot, uint16_t sport, uint16_t dport,
          uint64_t packetsIn = 1, uint64_t bytesIn = 100, double age = 5, double idle = 1)
{
    flow_t f{};
    f.hdr.src_ip = addr(src);
    f.hdr.dst_ip = addr(dst);
    f.hdr.prot = uint32_t(prot);
    f.hdr.src_port = sport;
    f.hdr.dst_port = dport;
    f.packets_in = packetsIn;
    f.bytes_in = bytesIn;
    f.ts_start = Timeval::fromUsec(kNow - int64_t(age * 1e6)).tv();
    f.ts_end = Timeval::fromUsec(kNow - int64_t(idle * 1e6)).tv();
    flow_set_signature(&f);
    return Flow(f);
}

// No lookups: names off, locations and AS numbers hidden.
FlowRowsView quietView()
{
    FlowRowsView v;
    v.resolve = false;
    v.hidden[SRC_LOCN] = v.hidden[DST_LOCN] = true;
    v.hidden[SRC_ASN] = v.hidden[DST_ASN] = true;
    v.hidden[PROC_NAME] = v.hidden[PID] = v.hidden[CONN_STATE] = true;
    v.numeric[PROTOCOL] = v.numeric[SRC_PORT] = v.numeric[DST_PORT] = true;
    return v;
}

FlowRow row(std::initializer_list<std::pair<int, const char *>> values)
{
    FlowRow r;
    for (const auto &[k, v] : values)
        r[k] = QString::fromUtf8(v);
    return r;
}

} // namespace

TEST(FlowRowsTest, KeysAndColumns)
{
    EXPECT_EQ(keyName(IDLE), QStringLiteral("idle"));
    EXPECT_EQ(keyName(DSTISO), QStringLiteral("iso_dst"));
    EXPECT_EQ(keyIndex(QStringLiteral("bundlepath")), BUNDLEPATH);
    EXPECT_EQ(keyIndex(QStringLiteral("nosuch")), -1);
    FlowRowsView v;
    // Unknown keys and the keys without a column count as hidden.
    EXPECT_TRUE(v.colIsHidden(-1));
    EXPECT_TRUE(v.colIsHidden(SRCISO));
    EXPECT_TRUE(v.colIsHidden(KEY_COUNT));
    FlowRow r;
    r[DST_PORT] = QStringLiteral("domain");
    EXPECT_EQ(r.value(QStringLiteral("dst_port")), QStringLiteral("domain"));
    EXPECT_TRUE(r.value(QStringLiteral("nosuch")).isEmpty());
}

// The row edge cases, one table: rates need two packets, the idle limit is inclusive of the
// truncated second, a future end time gives no row, the signature is checked.
TEST(FlowRowsTest, RowCases)
{
    FixedClock clock;
    FlowRowsView v = quietView();
    v.hidden[PPS_IN] = false;
    v.maximum_idle = 30;
    struct Case {
        const char *name;
        Flow f;
        bool shown;
        const char *kbps_in, *pps_in, *idle;
    };
    Flow unsigned_ = flow("10.99.0.1", "10.99.0.2", 6, 1, 2);
    unsigned_.m_flow.signature = 0;
    const std::vector<Case> cases = {
        {"one packet", flow("10.99.0.1", "10.99.0.2", 17, 5, 6, 1, 5000, 2, 1), true, "0", "0", "1"},
        {"two packets", flow("10.99.0.1", "10.99.0.2", 17, 5, 6, 2, 2000, 2, 1), true, "8", "1", "1"},
        {"31 s idle", flow("10.99.0.1", "10.99.0.2", 17, 5, 6, 2, 2000, 40, 31), false, "", "", ""},
        {"30.9 s idle", flow("10.99.0.1", "10.99.0.2", 17, 5, 6, 2, 2000, 40, 30.9), true, "0", "0", "30"},
        {"ends 2 s ahead", flow("10.99.0.1", "10.99.0.2", 17, 5, 6, 2, 2000, 4, -2), false, "", "", ""},
        {"ends 0.5 s ahead", flow("10.99.0.1", "10.99.0.2", 17, 5, 6, 2, 2000, 4, -0.5), true, "4", "0", "0"},
        {"bad signature", unsigned_, false, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<FlowRow> r = makeFlowDict(v, c.f);
        ASSERT_EQ(r.has_value(), c.shown);
        if (!r)
            continue;
        EXPECT_EQ((*r)[KBPS_IN], QString::fromLatin1(c.kbps_in));
        EXPECT_EQ((*r)[PPS_IN], QString::fromLatin1(c.pps_in));
        EXPECT_EQ((*r)[IDLE], QString::fromLatin1(c.idle));
        EXPECT_EQ((*r)[IP_VERSION], QStringLiteral("4"));
        EXPECT_EQ((*r)[SRC_IP], QStringLiteral("10.99.0.1"));
        EXPECT_EQ((*r)[PROTOCOL], QStringLiteral("17"));
        EXPECT_TRUE((*r)[SRC_ASN].isEmpty()); // hidden: no lookup, no value
        EXPECT_TRUE((*r)[PPS_OUT].isEmpty());
        EXPECT_TRUE((*r)[PROC_NAME].isEmpty());
    }
}

TEST(FlowRowsTest, HiddenColumnsFold)
{
    FixedClock clock;
    FlowRowsView v = quietView();

    // Hidden source port: the connections of one client to one server port become one row.
    v.hidden[SRC_PORT] = true;
    const QList<Flow> tcp = {flow("10.99.0.1", "10.99.0.9", 6, 40001, 443, 3, 300, 10, 1),
                             flow("10.99.0.1", "10.99.0.9", 6, 40002, 443, 4, 400, 20, 2),
                             flow("10.99.0.1", "10.99.0.9", 6, 40003, 80, 1, 50, 5, 1)};
    FlowRefresh r = populateFlowData(v, tcp);
    ASSERT_EQ(r.rows.size(), 2);
    v.sort_key = BYTES_IN;
    v.ascending = false;
    r = populateFlowData(v, tcp);
    ASSERT_EQ(r.rows.size(), 2);
    EXPECT_EQ(r.rows[0][BYTES_IN], QStringLiteral("700"));
    EXPECT_EQ(r.rows[0][PACKETS_IN], QStringLiteral("7"));
    EXPECT_EQ(r.rows[0][AGE], QStringLiteral("20")); // the older one
    EXPECT_TRUE(r.rows[0][SRC_PORT].isEmpty());
    // The map has the real connections, in table order.
    ASSERT_EQ(r.mapFlows.size(), 3);
    EXPECT_EQ(r.mapFlows[0].m_flow.hdr.dst_port, 443);
    EXPECT_EQ(r.mapFlows[2].m_flow.hdr.dst_port, 80);
    EXPECT_EQ(r.mapFlows[0].m_flow.hdr.src_port, 40001);

    // Hidden protocol folds TCP and UDP of equal addresses and ports.
    FlowRowsView p = quietView();
    p.hidden[PROTOCOL] = true;
    r = populateFlowData(p, {flow("10.99.0.1", "10.99.0.9", 6, 5, 53),
                             flow("10.99.0.1", "10.99.0.9", 17, 5, 53)});
    EXPECT_EQ(r.rows.size(), 1);

    // Hidden source address: the any-address text of its own family, never empty.
    FlowRowsView s = quietView();
    s.hidden[SRC_IP] = true;
    const Flow six = flow("fd99::1", "fd99::2", 17, 5, 6);
    EXPECT_EQ(mergeHiddenColumns(s, six).m_flow.hdr.src_ip.family, AF_INET6);
    r = populateFlowData(s, {six});
    ASSERT_EQ(r.rows.size(), 1);
    EXPECT_EQ(r.rows[0][SRC_IP], QStringLiteral("::"));
    EXPECT_EQ(r.rows[0][DST_IP], QStringLiteral("fd99::2"));

    // Both addresses and the version hidden: IPv4 and IPv6 fold, on IPv4 any-addresses.
    s.hidden[DST_IP] = s.hidden[IP_VERSION] = true;
    const Flow merged = mergeHiddenColumns(s, six);
    EXPECT_EQ(merged.m_flow.hdr.src_ip.family, AF_INET);
    EXPECT_EQ(merged.m_flow.hdr.dst_ip.family, AF_INET);
    r = populateFlowData(s, {six, flow("10.99.0.1", "10.99.0.2", 17, 5, 6)});
    ASSERT_EQ(r.rows.size(), 1);
    EXPECT_EQ(r.rows[0][SRC_IP], QStringLiteral("0.0.0.0"));
    EXPECT_EQ(r.mapFlows.size(), 2);
}

TEST(FlowRowsTest, SearchAndCut)
{
    FixedClock clock;
    FlowRowsView v = quietView();
    v.sort_key = BYTES_IN;
    v.ascending = true;
    QList<Flow> flows;
    for (int i = 0; i < 150; ++i)
        flows.append(flow("10.99.1.1", "10.99.2.1", 17, uint16_t(1000 + i), 53, 1,
                          uint64_t(150 - i)));
    FlowRefresh r = populateFlowData(v, flows);
    EXPECT_EQ(r.accepted, 150);
    ASSERT_EQ(r.rows.size(), 100);
    ASSERT_EQ(r.mapFlows.size(), 100);
    // The best 100 by the sort; the map follows the table's order.
    EXPECT_EQ(r.rows[0][BYTES_IN], QStringLiteral("1"));
    EXPECT_EQ(r.rows[99][BYTES_IN], QStringLiteral("100"));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(QString::number(r.mapFlows[i].m_flow.bytes_in), r.rows[i][BYTES_IN]);

    // The search is case-insensitive over every value.
    FlowRowsView s = quietView();
    s.search = QStringLiteral("fd99::abc");
    EXPECT_FALSE(makeFlowDict(s, flow("fd99::1", "fd99::2", 17, 5, 6)));
    EXPECT_TRUE(makeFlowDict(s, flow("fd99::1", "fd99::ABC", 17, 5, 6)));
    s.search = QStringLiteral("1049");
    EXPECT_EQ(populateFlowData(s, flows).rows.size(), 1);

    // An empty set still gives a (flowless) result; the filter seam can refuse rows.
    EXPECT_TRUE(populateFlowData(v, {}).rows.isEmpty());
    FlowRowHooks hooks;
    hooks.matches = [](const FlowRow &row) { return row[SRC_PORT] == QStringLiteral("1001"); };
    EXPECT_EQ(populateFlowData(v, flows, hooks).rows.size(), 1);
}

TEST(FlowRowsTest, SortCases)
{
    struct Case {
        const char *name;
        int key;
        bool numeric;
        bool ascending;
        std::vector<const char *> values; // in the expected order
    };
    const std::vector<Case> cases = {
        {"bytes numeric", BYTES_IN, true, true, {"9", "10", "100"}},
        {"address text", SRC_IP, false, true, {"10.0.0.10", "10.0.0.9"}},
        {"process up", PROC_NAME, false, true, {"launchd", "Safari", "sshd", ""}},
        {"process down", PROC_NAME, false, false, {"sshd", "Safari", "launchd", ""}},
        {"location empties last", DST_LOCN, false, false, {"Berlin", "Athens", ""}},
        {"pid down", PID, true, false, {"300", "12", ""}},
        {"pid up", PID, true, true, {"12", "300", ""}},
        {"named ports up", DST_PORT, false, true, {"8080", "50000", "domain", "ssh"}},
        {"named ports down", DST_PORT, false, false, {"ssh", "domain", "50000", "8080"}},
        {"protocol numbers", PROTOCOL, true, true, {"6", "17"}},
        {"hidden age as 0", AGE, true, true, {"", "3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowRowsView v;
        v.sort_key = c.key;
        v.numeric[size_t(c.key)] = c.numeric;
        v.ascending = c.ascending;
        QList<FlowRow> rows;
        for (auto it = c.values.rbegin(); it != c.values.rend(); ++it)
            rows.append(row({{c.key, *it}}));
        sortData(v, rows);
        ASSERT_EQ(rows.size(), qsizetype(c.values.size()));
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(rows[qsizetype(i)][c.key], QString::fromUtf8(c.values[i])) << i;
    }
    EXPECT_EQ(int_strings(QStringLiteral("22"), QStringLiteral("22")), 0);
    EXPECT_LT(int_strings(QStringLiteral("22"), QStringLiteral("ssh")), 0);
    EXPECT_GT(int_strings(QStringLiteral("ssh"), QStringLiteral("443")), 0);
    EXPECT_LT(int_strings(QStringLiteral("80"), QStringLiteral("443")), 0);
    EXPECT_EQ(compare_flowdict(BYTES_IN, true, true, FlowRow{}, FlowRow{}), 0);
}

// Rows idle for the same whole second come in the order of their last packets, in both
// directions: a table sorted by idle time lists the newest flows first and keeps that order.
TEST(FlowRowsTest, OneSecondOfIdleKeepsTheOrderOfTheLastPackets)
{
    FixedClock clock;
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending);
        FlowRowsView v = quietView();
        v.sort_key = IDLE;
        v.ascending = ascending;
        QList<Flow> flows;
        for (uint16_t port : {5003, 5001, 5004, 5002})
            flows.append(flow("10.99.0.1", "10.99.0.2", 17, port, 9, 1, 100, 5,
                              0.1 + 0.2 * (port - 5001)));
        const FlowRefresh r = populateFlowData(v, flows, FlowRowHooks{}, 3);
        ASSERT_EQ(r.rows.size(), 3);
        const QStringList expected = ascending ? QStringList{"5001", "5002", "5003"}
                                               : QStringList{"5004", "5003", "5002"};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(r.rows[i][SRC_PORT], expected[i]) << i;
    }
}

// The shown rows are chosen from the records: for every kind of sort key they are the rows a
// full sort of every made row would put first, yet process attribution (and any lookup) is
// asked only for the rows shown when nothing else needs it.
TEST(FlowRowsTest, ChosenFromTheRecordsAsAFullSortWouldChoose)
{
    FixedClock clock;
    QList<Flow> flows;
    for (int i = 0; i < 300; ++i)
        flows.append(flow(i % 2 ? "10.99.0.9" : "10.99.0.10",
                          QStringLiteral("10.99.1.%1").arg(i % 50).toLatin1().constData(),
                          i % 3 ? 6 : 17, uint16_t(1000 + (i * 37) % 300), uint16_t(i % 7 ? 443 : 53),
                          uint64_t(2 + i % 11), uint64_t(100 + (i * 7919) % 5000), 5 + i % 20,
                          i % 9));
    const QList<netmask_t> here = {netmask_t{addr("10.99.0.9"), 32}};
    int asked = 0;
    FlowRowHooks hooks;
    hooks.process = [&asked](const Flow &f, const FlowRowsView &) -> std::optional<FlowRowProcess> {
        ++asked;
        if (f.m_flow.hdr.src_port % 4 == 0)
            return std::nullopt;
        return FlowRowProcess{int32_t(f.m_flow.hdr.src_port % 5 + 1),
                              QStringLiteral("proc%1").arg(f.m_flow.hdr.src_port % 5)};
    };
    struct Case {
        const char *name;
        int key;
        bool numeric;
        bool ascending;
    } cases[] = {
        {"idle", IDLE, true, true},         {"bytes down", BYTES_IN, true, false},
        {"rate", KBPS_IN, true, false},     {"address text", DST_IP, false, true},
        {"ports as text", SRC_PORT, false, false}, {"process", PROC_NAME, false, true},
        {"pid down", PID, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowRowsView v = quietView();
        v.hidden[PROC_NAME] = v.hidden[PID] = false;
        v.interface_addresses = here;
        v.sort_key = c.key;
        v.numeric[size_t(c.key)] = c.numeric;
        v.ascending = c.ascending;
        QList<FlowRow> all;
        for (const Flow &f : flows)
            if (std::optional<FlowRow> r = makeFlowDict(v, f, hooks))
                all.append(*r);
        sortData(v, all);
        asked = 0;
        const FlowRefresh r = populateFlowData(v, flows, hooks, 100);
        ASSERT_EQ(r.rows.size(), 100);
        EXPECT_EQ(r.accepted, all.size());
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(r.rows[i][c.key], all[i][c.key]) << i;
        if (c.key != PROC_NAME && c.key != PID)
            EXPECT_EQ(asked, 100); // the shown rows only
    }
    // The search and the filter pass their first 100 in sort order, read on what they name.
    FlowRowsView v = quietView();
    v.sort_key = BYTES_IN;
    v.ascending = false;
    hooks.process = nullptr;
    hooks.matches = [](const FlowRow &row) { return row[DST_PORT] == QStringLiteral("53"); };
    hooks.filterKeys = [] { return std::optional<std::vector<int>>(std::vector<int>{DST_PORT}); };
    FlowRefresh r = populateFlowData(v, flows, hooks, 10);
    ASSERT_EQ(r.rows.size(), 10);
    for (const FlowRow &row : r.rows)
        EXPECT_EQ(row[DST_PORT], QStringLiteral("53"));
    EXPECT_GE(r.rows[0][BYTES_IN].toLongLong(), r.rows[9][BYTES_IN].toLongLong());
}

// A refresh whose window is closing stops between rows, wherever it is: choosing by the filter,
// ordering by the process, or making the rows shown; it leaves with nothing and says so.
TEST(FlowRowsTest, AClosingWindowsRefreshStopsBetweenRows)
{
    FixedClock clock;
    QList<Flow> flows;
    for (int i = 0; i < 300; ++i)
        flows.append(
            flow("10.99.0.9", "10.99.1.1", 6, uint16_t(1000 + i), 443, 2, uint64_t(100 + i), 5, 1));
    struct Case {
        const char *name;
        int key;
        bool filter;
    } cases[] = {{"the filter", BYTES_IN, true},
                 {"the process key", PROC_NAME, false},
                 {"the rows shown", BYTES_IN, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowRowsView v = quietView();
        v.hidden[PROC_NAME] = false;
        v.interface_addresses = {netmask_t{addr("10.99.0.9"), 32}};
        v.sort_key = c.key;
        int calls = 0; // rows the hooks were asked about
        bool closing = false;
        FlowRowHooks hooks;
        hooks.process = [&](const Flow &, const FlowRowsView &) -> std::optional<FlowRowProcess> {
            closing = ++calls == 5;
            return FlowRowProcess{7, QStringLiteral("proc"), {}, {}, {}};
        };
        if (c.filter) {
            hooks.process = nullptr;
            hooks.matches = [&](const FlowRow &) { return !(closing = ++calls == 5); };
        }
        hooks.stopped = [&closing] { return closing; };
        const FlowRefresh r = populateFlowData(v, flows, hooks, 100);
        EXPECT_TRUE(r.stopped);
        EXPECT_TRUE(r.rows.isEmpty());
        EXPECT_TRUE(r.mapFlows.isEmpty());
        EXPECT_EQ(calls, 5);
        // Not closing, the same refresh makes its rows.
        hooks.stopped = [] { return false; };
        calls = 0;
        const FlowRefresh whole = populateFlowData(v, flows, hooks, 100);
        EXPECT_FALSE(whole.stopped);
        EXPECT_EQ(whole.rows.size(), 100);
    }
}

// With a key column hidden a row folds several flows: each is attributed, and the process shows
// when those with one agree (the folded flow's zeroed port matches no socket).
TEST(FlowRowsTest, FoldedRowsShowTheProcessTheirFlowsAgreeOn)
{
    FixedClock clock;
    FlowRowsView v = quietView();
    v.hidden[PROC_NAME] = v.hidden[PID] = v.hidden[CONN_STATE] = false;
    v.hidden[SRC_PORT] = true;
    v.interface_addresses = {netmask_t{addr("10.99.0.1"), 32}};
    v.sort_key = DST_PORT;
    FlowRowHooks hooks;
    hooks.process = [](const Flow &f, const FlowRowsView &) -> std::optional<FlowRowProcess> {
        switch (f.m_flow.hdr.src_port) {
        case 1001: return FlowRowProcess{10, QStringLiteral("curl"), QStringLiteral("ESTABLISHED")};
        case 1002: return FlowRowProcess{10, QStringLiteral("curl"), QStringLiteral("CLOSE_WAIT")};
        case 2001: return FlowRowProcess{10, QStringLiteral("curl"), QStringLiteral("ESTABLISHED")};
        case 2002: return FlowRowProcess{11, QStringLiteral("wget"), QStringLiteral("ESTABLISHED")};
        case 3001: return FlowRowProcess{12, QStringLiteral("ssh"), QStringLiteral("ESTABLISHED")};
        default: return std::nullopt; // port 0, 3002: no socket
        }
    };
    const QList<Flow> flows = {flow("10.99.0.1", "10.99.0.9", 6, 1001, 443),
                               flow("10.99.0.1", "10.99.0.9", 6, 1002, 443),
                               flow("10.99.0.1", "10.99.0.9", 6, 2001, 8080),
                               flow("10.99.0.1", "10.99.0.9", 6, 2002, 8080),
                               flow("10.99.0.1", "10.99.0.9", 6, 3001, 22),
                               flow("10.99.0.1", "10.99.0.9", 6, 3002, 22)};
    const FlowRefresh r = populateFlowData(v, flows, hooks);
    ASSERT_EQ(r.rows.size(), 3);
    QHash<QString, const FlowRow *> byPort;
    for (const FlowRow &row : r.rows)
        byPort.insert(row[DST_PORT], &row);
    ASSERT_EQ(byPort.size(), 3);
    EXPECT_EQ((*byPort[QStringLiteral("443")])[PROC_NAME], QStringLiteral("curl"));
    EXPECT_EQ((*byPort[QStringLiteral("443")])[PID], QStringLiteral("10"));
    EXPECT_TRUE((*byPort[QStringLiteral("443")])[CONN_STATE].isEmpty()); // states differ
    EXPECT_TRUE((*byPort[QStringLiteral("8080")])[PROC_NAME].isEmpty()); // two processes
    EXPECT_EQ((*byPort[QStringLiteral("22")])[PROC_NAME], QStringLiteral("ssh"));
    EXPECT_EQ((*byPort[QStringLiteral("22")])[CONN_STATE], QStringLiteral("ESTABLISHED"));
}

// A conversation on lo, where both ends are this machine's and the process is looked up by the
// side a row's key names first: curl's request opened it. Folded, parted by Merge off and folded
// again, its row keeps the key it began with and so its process, whether the answers counted in
// or, as lo, raw IP and promiscuous captures count them, out.
TEST(FlowRowsTest, ARefoldedConversationKeepsItsProcess)
{
    FixedClock clock;
    FlowRowsView v = quietView();
    v.hidden[PROC_NAME] = v.hidden[PID] = false;
    v.interface_addresses = {netmask_t{addr("127.0.0.1"), 8}};
    FlowRowHooks hooks;
    hooks.process = [](const Flow &f, const FlowRowsView &) -> std::optional<FlowRowProcess> {
        if (f.m_flow.hdr.src_port == 50000)
            return FlowRowProcess{10, QStringLiteral("curl"), QString()};
        return std::nullopt; // the server's socket: no owner known
    };
    for (const bool answersIn : {true, false}) {
        SCOPED_TRACE(answersIn ? "answers in" : "answers out");
        FlowSet set;
        set.start();
        set.setMerge(true);
        std::vector<Flow> packets;
        for (int k = 0; k < 4; ++k) {
            const bool ask = k % 2 == 0;
            Flow p = ask ? flow("127.0.0.1", "127.0.0.1", 6, 50000, 8080, 0, 0, 4 - k * 0.1)
                         : flow("127.0.0.1", "127.0.0.1", 6, 8080, 50000, 0, 0, 4 - k * 0.1);
            (ask || !answersIn ? p.m_flow.packets_out : p.m_flow.packets_in) = 1;
            (ask || !answersIn ? p.m_flow.bytes_out : p.m_flow.bytes_in) = 100;
            p.m_flow.ts_end = p.m_flow.ts_start;
            packets.push_back(p);
        }
        set.addFlows(packets);
        const auto rows = [&] { return populateFlowData(v, *set.getFlowList(0x1f), hooks).rows; };
        ASSERT_EQ(rows().size(), 1);
        EXPECT_EQ(rows()[0][PROC_NAME], QStringLiteral("curl"));
        for (const bool merge : {false, true}) {
            ASSERT_TRUE(set.setMerge(merge));
            set.remerge();
        }
        const QList<FlowRow> again = rows();
        ASSERT_EQ(again.size(), 1);
        EXPECT_EQ(again[0][SRC_PORT], QStringLiteral("50000"));
        EXPECT_EQ(again[0][PROC_NAME], QStringLiteral("curl"));
        EXPECT_EQ(again[0][PACKETS_OUT].toInt() + again[0][PACKETS_IN].toInt(), 4);
        set.stop();
    }
}
