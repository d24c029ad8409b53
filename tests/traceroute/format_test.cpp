// The trace text and the map route built from result lists with lookups of the test's own:
// line grouping, time-outs, widths, link speeds, TCP marks, AS, country and bogon parts, and
// the chained route segments on the bus.
#include "Bus.h"
#include "TraceRoute.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

// One recorded probe: ttl, code, responder ("" for none), round trip in µs, bytes, TCP flags.
trace_result_t res(int ttl, int code, const char *from, int64_t rttUsec = 1000, int tx = 100,
                   int rx = 100, uint8_t flags = 0)
{
    trace_result_t r{};
    r.ttl = uint8_t(ttl);
    r.response = trace_response_t(code);
    if (from[0] != '\0') {
        r.from_ip = addr(from);
        r.valid_from_addr = 1;
    }
    r.time_tx.tv_sec = 1000;
    r.time_tx.tv_usec = 0;
    r.time_rx.tv_sec = 1000 + rttUsec / 1000000;
    r.time_rx.tv_usec = rttUsec % 1000000;
    r.bytes_tx = uint16_t(tx);
    r.bytes_rx = uint16_t(rx);
    r.tcp_flags = flags;
    return r;
}

constexpr int TE = TRACE_TTL_EXCEEDED, RE = TRACE_REACHED, UN = TRACE_UNREACHABLE,
              TO = TRACE_TIMEOUT;

TraceLookups fakeLookups()
{
    TraceLookups l;
    l.name = [](const nadr &a, int) {
        char b[64];
        address_to_string(b, sizeof b, a);
        const std::string s = b;
        if (s == "10.0.0.1")
            return QStringLiteral("gw.pl.test");
        if (s == "10.0.0.9")
            return QString(59, QLatin1Char('n')); // with the leading blank: 60 columns
        return QString::fromStdString(s);
    };
    l.asn = [](const nadr &a, int) -> int64_t { return a.addr[0] == 10 ? 64500 : 0; };
    l.country = [](const nadr &a, int) {
        return a.addr[0] == 10 ? QStringLiteral("DE") : QString();
    };
    l.isBogon = [](const nadr &a) { return a.addr[0] == 192 && a.addr[1] == 168; };
    l.bogonCheck = [] { return true; };
    l.prefixLength = [](int family) { return family == AF_INET ? 24 : 48; };
    l.locate = [](const nadr &masked, int prefix, int) -> std::optional<LocationRec> {
        if (masked.family != AF_INET || masked.addr[0] != 10)
            return std::nullopt;
        LocationRec rec;
        rec.netmask.addr = masked;
        rec.netmask.prefixlen = prefix;
        rec.latlong = LatLong(double(masked.addr[2]), double(masked.addr[2]) * 2);
        rec.accuracy = 10 + masked.addr[2];
        return rec;
    };
    l.protocolColor = [](uint32_t) { return QColor(Qt::red); };
    return l;
}

const QString B48(48, QLatin1Char(' '));
const QString MARK = QString(11, QLatin1Char(' ')) + QLatin1Char('*');
QString pad(const QString &part, int width = 48)
{
    return part + QString(width - int(part.size()), QLatin1Char(' '));
}

struct Case {
    const char *what;
    std::vector<trace_result_t> results;
    std::function<void(traceroute_opts &)> setup;
    QString expected;
};

} // namespace

TEST(TraceFormat, Table)
{
    const std::vector<Case> cases = {
        {"empty list", {}, nullptr, QString()},
        {"three answers from one router at hop 4 give one line",
         {res(4, TE, "10.0.0.1", 1500), res(4, TE, "10.0.0.1", 2000), res(4, TE, "10.0.0.1", 2500)},
         [](traceroute_opts &o) { o.resolve_address = true; },
         QStringLiteral(" 4") + pad(QStringLiteral(" gw.pl.test")) +
             QStringLiteral("    1.500 ms    2.000 ms    2.500 ms")},
        {"time-out first, then an answer opens a second line",
         {res(5, TO, ""), res(5, TE, "10.0.0.2", 1000)},
         nullptr,
         QStringLiteral(" 5") + B48 + MARK + QStringLiteral("\n 5") +
             pad(QStringLiteral(" 10.0.0.2")) + QStringLiteral("    1.000 ms")},
        {"time-out after an answer is appended to the hop's line",
         {res(3, TE, "10.0.0.2", 1000), res(3, TO, "")},
         nullptr,
         QStringLiteral(" 3") + pad(QStringLiteral(" 10.0.0.2")) + QStringLiteral("    1.000 ms") +
             MARK},
        {"a different responder at the same hop opens a further line",
         {res(2, TE, "10.0.0.2", 1000), res(2, TE, "10.0.0.3", 3000)},
         nullptr,
         QStringLiteral(" 2") + pad(QStringLiteral(" 10.0.0.2")) + QStringLiteral("    1.000 ms") +
             QStringLiteral("\n 2") + pad(QStringLiteral(" 10.0.0.3")) +
             QStringLiteral("    3.000 ms")},
        {"a name longer than the fixed width puts the times on a continuation line",
         {res(1, TE, "10.0.0.9", 1000)},
         [](traceroute_opts &o) { o.resolve_address = true; },
         QStringLiteral(" 1 ") + QString(59, QLatin1Char('n')) + QLatin1Char('\n') +
             QString(50, QLatin1Char(' ')) + QStringLiteral("    1.000 ms")},
        {"without the fixed width earlier lines are padded to the widest name",
         {res(1, TE, "10.0.0.2", 1000), res(2, TE, "10.0.0.1", 2000)},
         [](traceroute_opts &o) {
             o.use_max_namelen = false;
             o.resolve_address = true;
         },
         // Within one pass a line is padded to the widest name seen so far.
         QStringLiteral(" 1 10.0.0.2") + QStringLiteral("    1.000 ms") +
             QStringLiteral("\n 2 gw.pl.test") + QStringLiteral("    2.000 ms")},
        {"addresses beside names, the AS number, the country and the bogon marker",
         {res(1, TE, "10.0.0.1", 1000), res(2, TE, "192.168.1.1", 2000)},
         [](traceroute_opts &o) {
             o.resolve_address = true;
             o.display_addresses = true;
             o.display_asn = true;
             o.show_location = true;
         },
         QStringLiteral(" 1") + pad(QStringLiteral(" gw.pl.test (10.0.0.1) [AS64500] (DE)")) +
             QStringLiteral("    1.000 ms\n 2") + pad(QStringLiteral(" 192.168.1.1 {bogon}")) +
             QStringLiteral("    2.000 ms")},
        {"addresses without names show the address once",
         {res(1, TE, "10.0.0.1", 1000)},
         [](traceroute_opts &o) { o.display_addresses = true; },
         QStringLiteral(" 1") + pad(QStringLiteral(" 10.0.0.1")) + QStringLiteral("    1.000 ms")},
        {"a TCP trace marks the reached target open or closed (reset first)",
         {res(3, RE, "10.0.0.5", 1000, 64, 44, 0x12), res(3, RE, "10.0.0.6", 1000, 64, 40, 0x14),
          res(3, TE, "10.0.0.7", 1000, 64, 40, 0x12)},
         [](traceroute_opts &o) { o.trace_type = IPPROTO_TCP; },
         QStringLiteral(" 3") + pad(QStringLiteral(" 10.0.0.5 [open]")) +
             QStringLiteral("    1.000 ms\n 3") + pad(QStringLiteral(" 10.0.0.6 [closed]")) +
             QStringLiteral("    1.000 ms\n 3") + pad(QStringLiteral(" 10.0.0.7")) +
             QStringLiteral("    1.000 ms")},
        {"an ICMP trace never marks open or closed",
         {res(3, RE, "10.0.0.5", 1000, 64, 44, 0x12)},
         nullptr,
         QStringLiteral(" 3") + pad(QStringLiteral(" 10.0.0.5")) + QStringLiteral("    1.000 ms")},
        {"unreachable answers are shown like answers, each time marked with its reason",
         {[] {
              trace_result_t r = res(6, UN, "10.0.0.4", 250);
              r.icmp_reason = 'H';
              return r;
          }(),
          res(6, UN, "10.0.0.4", 250), res(6, TO, "")},
         nullptr,
         QStringLiteral(" 6") + pad(QStringLiteral(" 10.0.0.4")) +
             QStringLiteral("    0.250 ms !H    0.250 ms !U") + MARK},
        {"a responder without numeric text is left out",
         {res(1, TE, "", 1000), res(2, TE, "10.0.0.2", 1000)},
         nullptr,
         QStringLiteral(" 2") + pad(QStringLiteral(" 10.0.0.2")) + QStringLiteral("    1.000 ms")},
        {"link speeds: first hop against zero, a gap gives blanks, then kbit/s",
         // hop 1: 1000 bytes in 1 ms → 8000 kbit/s; hop 2 unanswered; hop 3 blanks (no
         // previous-hop sums); hop 4: 200 bytes over 2 ms more than hop 3 → 800 kbit/s.
         {res(1, TE, "10.0.0.1", 1000, 500, 500), res(2, TO, ""), res(3, TE, "10.0.0.3", 3000),
          res(4, TE, "10.0.0.4", 5000)},
         [](traceroute_opts &o) { o.display_rt_kbps = true; },
         QStringLiteral(" 1") + pad(QStringLiteral(" 10.0.0.1")) +
             QStringLiteral("      8000 Kbps    1.000 ms\n 2") + B48 +
             QString(15, QLatin1Char(' ')) + MARK + QStringLiteral("\n 3") +
             pad(QStringLiteral(" 10.0.0.3")) + QString(15, QLatin1Char(' ')) +
             QStringLiteral("    3.000 ms\n 4") + pad(QStringLiteral(" 10.0.0.4")) +
             QStringLiteral("       800 Kbps    5.000 ms")},
        {"after a new hop's time-out, the previous hop's responder is named again",
         {res(2, TE, "10.0.0.2", 1000), res(3, TO, ""), res(3, TE, "10.0.0.2", 2000)},
         nullptr,
         QStringLiteral(" 2") + pad(QStringLiteral(" 10.0.0.2")) + QStringLiteral("    1.000 ms") +
             QStringLiteral("\n 3") + B48 + MARK + QStringLiteral("\n 3") +
             pad(QStringLiteral(" 10.0.0.2")) + QStringLiteral("    2.000 ms")},
        {"IPv6 responders",
         {res(1, TE, "fd99:1::1", 12345)},
         nullptr,
         QStringLiteral(" 1") + pad(QStringLiteral(" fd99:1::1")) + QStringLiteral("   12.345 ms")},
    };
    const TraceLookups lookups = fakeLookups();
    for (const Case &c : cases) {
        traceroute_opts o;
        if (c.setup)
            c.setup(o);
        const QString got = TraceRoute::formatTraceOutput(c.results, o, lookups);
        EXPECT_EQ(got.toStdString(), c.expected.toStdString()) << c.what;
    }
}

// The heading's target: host and, for TCP, the port; an IPv6 literal is bracketed before it.
TEST(TraceFormat, HeadingTarget)
{
    const struct {
        const char *host;
        uint32_t type;
        const char *expected;
    } cases[] = {
        {"fd99:199:2::2", IPPROTO_TCP, "to: [fd99:199:2::2]:80"},
        {"10.99.3.2", IPPROTO_TCP, "to: 10.99.3.2:80"},
        {"target.pl.test", IPPROTO_TCP, "to: target.pl.test:80"},
        {"fd99:199:2::2", IPPROTO_ICMP, "to: fd99:199:2::2"},
    };
    for (const auto &c : cases) {
        auto opts = std::make_shared<traceroute_opts>();
        opts->hostName = QString::fromLatin1(c.host);
        opts->trace_type = c.type;
        opts->trace_port = 80;
        const TraceRoute trace(TraceContext{}, opts, fakeLookups());
        const QString h = trace.heading();
        EXPECT_TRUE(h.endsWith(QLatin1String(c.expected))) << h.toStdString();
    }
}

TEST(TraceFormat, LongestNameOnlyGrowsDuringARun)
{
    traceroute_opts o;
    o.use_max_namelen = false;
    o.resolve_address = true;
    const TraceLookups l = fakeLookups();
    TraceRoute::formatTraceOutput({res(1, TE, "10.0.0.1")}, o, l);
    EXPECT_EQ(o.longest_name, 11);
    const QString again = TraceRoute::formatTraceOutput({res(1, TE, "10.0.0.2")}, o, l);
    EXPECT_EQ(o.longest_name, 11);
    EXPECT_TRUE(again.startsWith(QStringLiteral(" 1 10.0.0.2    ")));
    // A time-out line then uses the widest name seen, not the fixed width.
    const QString timeout = TraceRoute::formatTraceOutput({res(2, TO, "")}, o, l);
    EXPECT_EQ(timeout, QStringLiteral(" 2") + QString(11, QLatin1Char(' ')) + MARK);
}

namespace
{
// Records every route the bus delivers.
class RouteSpy final : public Listener
{
public:
    void listenForMessage(const QString &, const BusObject &object) override
    {
        std::lock_guard<std::mutex> g(m);
        if (const auto *t = std::any_cast<MapTrajectories>(&object))
            routes.push_back(*t);
        else
            ++other;
        cv.notify_all();
    }
    QString listenDescription() const override { return QStringLiteral("RouteSpy"); }
    bool waitFor(size_t n, int ms)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return routes.size() >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<MapTrajectories> routes;
    int other = 0;
};

TraceContext quietContext(Mutex &mutex, Condition &condition)
{
    TraceContext ctx;
    ctx.mutex = &mutex;
    ctx.condition = &condition;
    ctx.running = [] { return true; };
    ctx.cancelled = [] { return false; };
    return ctx;
}
} // namespace

TEST(TraceRoute, MapRouteChainsLocatedHops)
{
    RouteSpy spy;
    AddListener(MAPSETTRAJECTORY_KEY, &spy);
    Mutex mutex;
    Condition condition;
    auto opts = std::make_shared<traceroute_opts>();
    opts->show_location = true;
    opts->hostName = QStringLiteral("target.pl.test");
    TraceRoute trace(quietContext(mutex, condition), opts, fakeLookups());
    // Hops 10.0.1/2/3 located, 172.16 not (no location), 192.168 a bogon, a repeat skipped.
    const std::vector<trace_result_t> results = {res(1, TE, "10.0.1.1"),    res(1, TE, "10.0.1.1"),
                                                 res(2, TE, "172.16.0.1"),  res(3, TE, "10.0.2.1"),
                                                 res(4, TE, "192.168.0.1"), res(5, TO, ""),
                                                 res(6, RE, "10.0.3.1")};
    trace.sendToMap(opts->hostName, {});
    trace.sendToMap(opts->hostName, results);
    ASSERT_TRUE(spy.waitFor(2, 5000));
    RemoveListener(MAPSETTRAJECTORY_KEY, &spy);

    EXPECT_TRUE(spy.routes[0].trajectories.isEmpty());
    EXPECT_TRUE(spy.routes[0].locations.isEmpty());
    const MapTrajectories &r = spy.routes[1];
    EXPECT_EQ(r.title, QStringLiteral("target.pl.test"));
    ASSERT_EQ(r.trajectories.size(), 2);
    EXPECT_EQ(r.locations.size(), 3);
    EXPECT_EQ(r.trajectories[0].m_points, (QList<LatLong>{LatLong(1, 2), LatLong(2, 4)}));
    EXPECT_EQ(r.trajectories[1].m_points, (QList<LatLong>{LatLong(2, 4), LatLong(3, 6)}));
    EXPECT_EQ(r.trajectories[0].m_src_accuracy, 11);
    EXPECT_EQ(r.trajectories[0].m_dst_accuracy, 12);
    EXPECT_EQ(r.trajectories[1].m_src_accuracy, 12);
    EXPECT_EQ(r.trajectories[1].m_dst_accuracy, 13);
    EXPECT_EQ(r.trajectories[1].m_color, QColor(Qt::red));
}

TEST(TraceRoute, NothingReachesTheMapWithLocationsOff)
{
    RouteSpy spy;
    AddListener(MAPSETTRAJECTORY_KEY, &spy);
    Mutex mutex;
    Condition condition;
    auto opts = std::make_shared<traceroute_opts>();
    TraceRoute trace(quietContext(mutex, condition), opts, fakeLookups());
    trace.sendToMap(QStringLiteral("x"), {});
    trace.sendToMap(QStringLiteral("x"), {res(1, TE, "10.0.1.1"), res(2, TE, "10.0.2.1")});
    // A marker broadcast after them proves the bus delivered everything before it.
    Broadcast(MAPSETTRAJECTORY_KEY, MapTrajectories{QStringLiteral("marker"), {}, {}}, true);
    ASSERT_TRUE(spy.waitFor(1, 5000));
    RemoveListener(MAPSETTRAJECTORY_KEY, &spy);
    ASSERT_EQ(spy.routes.size(), 1u);
    EXPECT_EQ(spy.routes[0].title, QStringLiteral("marker"));
}

// Every closing line says what it announces: none ends in a bare colon.
TEST(TraceRoute, ClosingLinesEndWithWhatTheyAnnounce)
{
    auto opts = std::make_shared<traceroute_opts>();
    opts->maxhops = 30;
    TraceContext ctx;
    ctx.address = addr("10.99.3.2");
    const TraceRoute trace(ctx, opts, TraceLookups{});
    const struct {
        int response;
        const char *want;
    } cases[] = {
        {TRACE_REACHED, "Reached target: 10.99.3.2"},
        {TRACE_UNREACHABLE, "No route to target: 10.99.3.2"},
        {TRACE_MAXHOPS, "Maximum hop count reached: 30"},
        {TRACE_ERROR, "Network error: a probe's answer could not be read"},
        {TRACE_UNKNOWN, "Unknown error: answer code 0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(trace.traceSummary(c.response), QString::fromUtf8(c.want)) << c.response;
    }
}

TEST(TraceRoute, IdentifiersAreConsecutiveAndWrap)
{
    TraceRoute::setTraceIdent(65534);
    EXPECT_EQ(TraceRoute::nextTraceIdent(), 65534);
    EXPECT_EQ(TraceRoute::nextTraceIdent(), 65535);
    EXPECT_EQ(TraceRoute::nextTraceIdent(), 0);
    EXPECT_EQ(TraceRoute::nextTraceIdent(), 1);
}
