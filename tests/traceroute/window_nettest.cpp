// Whole traces through the tool window: a real ActionWindow (offscreen) runs the Trace tool with
// the real helper, inside the client namespace of the shared topology, with a dnsmasq there
// serving the routers' names. Each test re-runs itself in a child process started with
// "ip netns exec" and a private /etc/resolv.conf pointing at that dnsmasq.
#include "../helper/HelperProcess.h"
#include "../tools/ToolsTestEnv.h"
#include "ActionWindow.h"
#include "GeoLocation.h"
#include "LocationView.h"
#include "MapKitWindow.h"
#include "MapPathView.h"
#include "MapWindow.h"
#include "TestCityDb.h"
#include "NetworkMonitor.h"
#include "PathlarkHelper.h"
#include "SettingsSnapshot.h"
#include "TileMapView.h"
#include "TileSources.h"
#include "NumberStepper.h"
#include "TraceControls.h"
#include "TraceRoute.h"
#include "childtest.h"
#include "testnet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

namespace
{

constexpr const char *DNS_ADDR = "127.0.13.53";

constexpr const char *CHILD_ENV = "PATHLARK_TRACE_CHILD";

// Runs the current test again in the client namespace; the child's result is this test's.
void runInClient()
{
    testnet::runCurrentTestIn(testnet::Topology::get().ns("client"), CHILD_ENV,
                              std::string("nameserver ") + DNS_ADDR +
                                  "\noptions timeout:1 attempts:2\n");
}

std::string ptr6(const char *text)
{
    nadr a{};
    string_to_address(text, &a);
    std::string s;
    for (int i = 15; i >= 0; --i) {
        char b[8];
        snprintf(b, sizeof b, "%x.%x.", a.addr[i] & 0xf, a.addr[i] >> 4);
        s += b;
    }
    return s + "ip6.arpa";
}

// dnsmasq in this (the client's) namespace with the routers' and the target's names.
class NameServer
{
public:
    NameServer()
    {
        char tmpl[] = "/tmp/pltracednsXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_dir = tmpl;
        std::ofstream c(m_dir + "/dnsmasq.conf");
        c << "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=" << DNS_ADDR << "\n"
          << "ptr-record=1.1.99.10.in-addr.arpa,router1.pl.test\n"
          << "ptr-record=2.2.99.10.in-addr.arpa,router2.pl.test\n"
          << "ptr-record=2.3.99.10.in-addr.arpa,target.pl.test\n"
          << "ptr-record=2.1.99.10.in-addr.arpa,client.pl.test\n"
          << "ptr-record=" << ptr6("fd99:1::2") << ",client.pl.test\n"
          << "ptr-record=" << ptr6("fd99:1::1") << ",router1.pl.test\n"
          << "ptr-record=" << ptr6("fd99:2::2") << ",router2.pl.test\n"
          << "ptr-record=" << ptr6("fd99:3::2") << ",target.pl.test\n"
          // The target by a name with an IPv4 address only.
          << "host-record=v4only.pl.test,10.99.3.2\n"
          << "log-queries\nlog-facility=" << m_dir << "/queries.log\n";
        c.close();
        testnet::run("ip link set lo up");
        m_pid = fork();
        if (m_pid == 0) {
            execl("/usr/sbin/dnsmasq", "dnsmasq", "--keep-in-foreground",
                  ("--conf-file=" + m_dir + "/dnsmasq.conf").c_str(), "--user=root", "--pid-file",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        // Wait until it answers.
        for (int i = 0; i < 100; ++i) {
            if (testnet::run(std::string("dig +time=1 +tries=1 @") + DNS_ADDR +
                             " -x 10.99.1.1 +short | grep -q router1") == 0)
                return;
            usleep(50000);
        }
    }
    // The names asked so far, as dnsmasq logged them.
    std::string queries() const
    {
        std::ifstream f(m_dir + "/queries.log");
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    ~NameServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        testnet::run("rm -rf " + m_dir);
    }

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

// The helper, the name server and the Trace tool, once per child process.
struct ClientLab {
    ClientLab() : helper("")
    {
        PathlarkHelper::shared().start(QString::fromStdString(helper.socket()));
        SettingsSnapshot::update([](SettingsSnapshot &s) {
            s.dnsTimeout = 2000;
            s.tracenumbers = {{"maxhops", 6}, {"probes", 3}, {"timeout", 1000}, {"payload", 64}};
            s.trace = {{"maxname", 48}, {"use_maxname", 1}, {"zerofill", 0}};
        });
    }
    NameServer names;
    helpertest::HelperProcess helper;
};

ClientLab &lab()
{
    static ClientLab l;
    return l;
}

void setNumbers(int maxhops, int probes, int timeout)
{
    lab(); // which sets the numbers of its own when it starts
    SettingsSnapshot::update([&](SettingsSnapshot &s) {
        s.tracenumbers = {
            {"maxhops", maxhops}, {"probes", probes}, {"timeout", timeout}, {"payload", 64}};
    });
}

enum Kind { ICMP = 0, TCP = 1, UDP = 2 };

// One tool window with the Trace tool shown.
class TraceWindow
{
public:
    TraceWindow()
    {
        lab();
        w.show();
        w.changeFunction(ActionMenu::raw(ActionMenu::ActionType::ACT_TRACE));
        panel = static_cast<TraceControls *>(w.panel(ActionMenu::ActionType::ACT_TRACE));
        toolstest::waitFor([&] { return panel->m_port != nullptr; }, 2000);
    }
    ~TraceWindow()
    {
        if (w.isBusy()) {
            w.doCancelled();
            toolstest::waitFor([&] { return !w.isBusy(); }, 10000);
        }
        w.close();
    }

    // Runs a trace and returns the output once the run has ended.
    QString trace(const QString &host, Kind kind, int port = 80, int starthop = 1,
                  bool ipv6 = false)
    {
        panel->m_trace_type->setCurrentIndex(kind);
        panel->setTraceType();
        if (kind != ICMP) {
            panel->m_port->setIntegerValue(port);
            panel->setPortValue();
        }
        panel->m_starthop->setIntegerValue(starthop);
        panel->m_resolve->setChecked(true);
        w.ipv6Box()->setChecked(ipv6);
        w.hostEntry()->setEditText(host);
        w.performAction();
        EXPECT_TRUE(toolstest::waitFor([&] { return !w.isBusy(); }, 60000));
        QString out = w.outputText();
        if (QMessageBox *sheet = w.sheet()) {
            // A failure sheet: its text goes with the output into the assertion messages.
            out += QStringLiteral("\n[sheet] ") + sheet->text() + QLatin1Char(' ') +
                   sheet->informativeText();
            sheet->close();
            sheet->deleteLater();
        }
        return out;
    }

    ActionWindow w;
    TraceControls *panel = nullptr;
};

#define CHILD_ONLY()                                                                               \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        runInClient();                                                                             \
        return;                                                                                    \
    }

constexpr const char *SLOW_DNS_ADDR = "127.0.13.54";
constexpr const char *SLOW_NAME = "slow.pl.test";

// A name server on SLOW_DNS_ADDR that answers the A query of SLOW_NAME with the target's address
// only after 2 s, and everything else at once: no address, or no such name for the rest.
class SlowNameServer
{
public:
    SlowNameServer()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        inet_pton(AF_INET, SLOW_DNS_ADDR, &sa.sin_addr);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            throw std::runtime_error("cannot bind the slow name server");
        m_thread = std::thread([this] { serve(); });
    }
    ~SlowNameServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    // The A queries of SLOW_NAME received so far (each answered late).
    int slowQueries() const { return m_slow_queries.load(); }

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> answer;
        sockaddr_in peer;
    };

    void serve()
    {
        std::vector<Pending> pending;
        while (!m_stop) {
            const auto now = std::chrono::steady_clock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->due <= now) {
                    sendto(m_fd, it->answer.data(), it->answer.size(), 0,
                           reinterpret_cast<sockaddr *>(&it->peer), sizeof it->peer);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            uint8_t q[512];
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const ssize_t n =
                recvfrom(m_fd, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&peer), &len);
            // The question's name, then its type and class.
            size_t at = 12;
            std::string name;
            while (n > 12 && at < size_t(n) && q[at] != 0 && q[at] < 64) {
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<const char *>(q + at + 1),
                            std::min<size_t>(q[at], size_t(n) - at - 1));
                at += q[at] + 1u;
            }
            if (n <= 12 || at + 5 > size_t(n))
                continue;
            const int type = q[at + 1] << 8 | q[at + 2];
            std::vector<uint8_t> a(q, q + at + 5); // header and question
            a[2] = 0x84 | (q[2] & 0x01);           // an authoritative answer, RD as asked
            a[3] = 0x80;                           // recursion available, no error
            a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
            const bool ours = strcasecmp(name.c_str(), SLOW_NAME) == 0;
            if (!ours) {
                a[3] |= 3; // no such name
            } else if (type == 1) {
                a[7] = 1;
                const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 99, 3, 2};
                a.insert(a.end(), rr, rr + sizeof rr);
                pending.push_back(
                    {std::chrono::steady_clock::now() + std::chrono::seconds(2), a, peer});
                ++m_slow_queries;
                continue;
            }
            sendto(m_fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&peer), len);
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_slow_queries{0};
    std::thread m_thread;
};

// The hop line of a hop number holding text.
bool hopHas(const QString &out, int hop, const QString &text)
{
    const QString start = QString::asprintf("\n%2d ", hop);
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        if ((QLatin1Char('\n') + line).startsWith(start) && line.contains(text))
            return true;
    }
    return false;
}

} // namespace

TEST(TraceWindow, IcmpUdpTcpOverIPv4ReachTheTargetWithNames)
{
    CHILD_ONLY();
    setNumbers(6, 3, 1000);
    TraceWindow t;
    for (Kind kind : {ICMP, UDP, TCP}) {
        // TCP to a closed port: the target answers with a reset.
        const QString out = t.trace(QStringLiteral("10.99.3.2"), kind, kind == UDP ? 33434 : 7);
        SCOPED_TRACE(out.toStdString());
        EXPECT_TRUE(out.contains(QStringLiteral("Trace route (") + (kind == ICMP  ? "icmp"
                                                                    : kind == UDP ? "udp"
                                                                                  : "tcp")));
        EXPECT_TRUE(hopHas(out, 1, QStringLiteral("router1.pl.test")));
        EXPECT_TRUE(hopHas(out, 2, QStringLiteral("router2.pl.test")));
        EXPECT_TRUE(hopHas(out, 3, QStringLiteral("target.pl.test")));
        EXPECT_TRUE(out.contains(QStringLiteral("\n\nReached target: 10.99.3.2")));
        EXPECT_TRUE(out.contains(QStringLiteral("Elapsed (sec): ")));
        EXPECT_FALSE(hopHas(out, 4, QString()));
        if (kind == TCP) {
            EXPECT_TRUE(out.contains(QStringLiteral(" [closed]")));
        }
    }
    // For a look at the finished window: PATHLARK_TRACE_SHOT=file.png.
    if (const char *shot = getenv("PATHLARK_TRACE_SHOT")) {
        t.panel->m_display_addresses->setChecked(true);
        t.trace(QStringLiteral("10.99.3.2"), ICMP);
        t.w.resize(900, 520);
        t.w.grab().save(QString::fromLocal8Bit(shot));
    }
}

TEST(TraceWindow, IcmpUdpTcpOverIPv6ReachTheTargetWithNames)
{
    CHILD_ONLY();
    setNumbers(6, 3, 1000);
    TraceWindow t;
    for (Kind kind : {ICMP, UDP, TCP}) {
        const QString out =
            t.trace(QStringLiteral("fd99:3::2"), kind, kind == UDP ? 33434 : 7, 1, true);
        SCOPED_TRACE(out.toStdString());
        EXPECT_TRUE(out.contains(QStringLiteral("Trace route (") + (kind == ICMP  ? "icmp6"
                                                                    : kind == UDP ? "udp"
                                                                                  : "tcp")));
        EXPECT_TRUE(hopHas(out, 1, QStringLiteral("router1.pl.test")));
        EXPECT_TRUE(hopHas(out, 2, QStringLiteral("router2.pl.test")));
        EXPECT_TRUE(hopHas(out, 3, QStringLiteral("target.pl.test")));
        EXPECT_TRUE(out.contains(QStringLiteral("\n\nReached target: fd99:3::2")));
        EXPECT_FALSE(hopHas(out, 4, QString()));
    }
}

TEST(TraceWindow, TcpMarksOpenAndClosedPorts)
{
    CHILD_ONLY();
    setNumbers(6, 1, 1000);
    // A listener in the target's namespace: the socket stays there after the thread leaves.
    int listener = -1;
    uint16_t port = 0;
    {
        testnet::Enter in(testnet::Topology::get().ns("target"));
        listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listener, 16), 0);
        socklen_t len = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin6_port);
    }
    TraceWindow t;
    for (const char *host : {"10.99.3.2", "fd99:3::2"}) {
        const bool v6 = std::string(host).find(':') != std::string::npos;
        const QString open = t.trace(QString::fromLatin1(host), TCP, port, 1, v6);
        EXPECT_TRUE(hopHas(open, 3, QStringLiteral("[open]"))) << open.toStdString();
        EXPECT_TRUE(open.contains(QStringLiteral("Reached target: "))) << open.toStdString();
        const QString closed = t.trace(QString::fromLatin1(host), TCP, port == 9 ? 10 : 9, 1, v6);
        EXPECT_TRUE(hopHas(closed, 3, QStringLiteral("[closed]"))) << closed.toStdString();
    }
    close(listener);
}

TEST(TraceWindow, UnreachableRouteEndsNoRoute)
{
    CHILD_ONLY();
    setNumbers(6, 1, 1000);
    TraceWindow t;
    const QString out = t.trace(QStringLiteral("198.18.1.1"), ICMP);
    EXPECT_TRUE(hopHas(out, 1, QStringLiteral("router1.pl.test"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("\n\nNo route to target: 198.18.1.1")))
        << out.toStdString();
}

// A firewall's plain reject answers every probe, whatever its kind, with port unreachable:
// router2 for everything to 198.18.4.0/24 (fd99:ff:4::/64), the target itself for 198.18.5.1
// (fd99:ff:5::1). From router2 the trace ends at its hop, marked, with a closing line that names
// it; only from the target is it reached.
TEST(TraceWindow, APortUnreachableReachesOnlyFromTheTarget)
{
    CHILD_ONLY();
    setNumbers(6, 1, 1000);
    TraceWindow t;
    for (const bool v6 : {false, true}) {
        const QString rejected = QLatin1String(v6 ? "fd99:ff:4::1" : "198.18.4.1");
        const QString router = QLatin1String(v6 ? "fd99:2::2" : "10.99.2.2");
        const QString target = QLatin1String(v6 ? "fd99:ff:5::1" : "198.18.5.1");
        for (const Kind kind : {ICMP, UDP, TCP}) {
            const int port = kind == UDP ? 33434 : 80;
            const QString out = t.trace(rejected, kind, port, 1, v6);
            SCOPED_TRACE(out.toStdString());
            EXPECT_TRUE(out.contains(
                QRegularExpression(QStringLiteral("\n 3 router2\\.pl\\.test[^\n]* ms !p\n"))));
            EXPECT_FALSE(out.contains(QStringLiteral("Reached target")));
            EXPECT_TRUE(out.contains(QStringLiteral("\n\nNo route to target: ") + rejected +
                                     QStringLiteral(", port unreachable from router2.pl.test (") +
                                     router + QStringLiteral(")\nElapsed (sec): ")));
            EXPECT_TRUE(toolstest::waitFor(
                [&] {
                    return t.w.headerStatus()->text() ==
                           QStringLiteral("Trace : No route to target");
                },
                5000))
                << t.w.headerStatus()->text().toStdString();

            const QString reached = t.trace(target, kind, port, 1, v6);
            EXPECT_TRUE(hopHas(reached, 3, target)) << reached.toStdString();
            EXPECT_FALSE(reached.contains(QStringLiteral(" !"))) << reached.toStdString();
            EXPECT_TRUE(reached.contains(QStringLiteral("\n\nReached target: ") + target +
                                         QStringLiteral("\nElapsed (sec): ")))
                << reached.toStdString();
        }
    }
}

// A router that limits its ICMP errors (Linux's per-host limit, on here as on most routers)
// answers the first two probes of its hop "host unreachable" and leaves the third unanswered:
// the trace still ends after that hop, as traceroute does, with the times marked, a last line
// naming the router and a status that say there is no route. In namespaces of its own, since
// the router's limit must start afresh: client - router1 - router2, where router2 has no route
// for 198.19.1.0/24.
TEST(TraceWindow, AHopAnsweredUnreachableEndsTheTraceThoughItsLastProbeIsRateLimited)
{
    if (!testnet::inChild(CHILD_ENV)) {
        testnet::ScopedNetns client("trc"), router1("trr1"), router2("trr2");
        const auto link = [](const testnet::ScopedNetns &a, const char *ifa,
                             const testnet::ScopedNetns &b, const char *ifb) {
            ASSERT_EQ(testnet::run(std::string("ip link add ") + ifa + " netns " + a.name() +
                                   " type veth peer " + ifb + " netns " + b.name()),
                      0);
            a.ip(std::string("link set ") + ifa + " up");
            b.ip(std::string("link set ") + ifb + " up");
        };
        link(client, "c0", router1, "r0");
        link(router1, "r1", router2, "r0");
        client.ip("addr add 10.99.241.2/24 dev c0");
        client.ip("route add default via 10.99.241.1");
        router1.ip("addr add 10.99.241.1/24 dev r0");
        router1.ip("addr add 10.99.242.1/24 dev r1");
        router1.ip("route add default via 10.99.242.2");
        router2.ip("addr add 10.99.242.2/24 dev r0");
        router2.ip("route add 10.99.241.0/24 via 10.99.242.1");
        router2.ip("route add unreachable 198.19.1.0/24");
        for (const testnet::ScopedNetns *r : {&router1, &router2}) {
            ASSERT_EQ(testnet::run(r->exec() + "sysctl -qw net.ipv4.ip_forward=1"), 0);
        }
        // 0.9 s of credit per error: a fresh peer starts with the route errors' burst of 5 s,
        // each route error costs 1 s of it and each ICMP error 0.9 s more, so the first two
        // errors go and the third is held back by the ICMP limit (IcmpOutRateLimitHost).
        ASSERT_EQ(testnet::run(router2.exec() + "sysctl -qw net.ipv4.icmp_ratelimit=900"), 0);
        testnet::runCurrentTestIn(client.name(), CHILD_ENV,
                                  std::string("nameserver ") + DNS_ADDR +
                                      "\noptions timeout:1 attempts:2\n");
        // The third probe's error was held back by the limit, not lost.
        std::string limited;
        testnet::run(router2.exec() + "nstat -asz IcmpOutRateLimitHost | "
                                      "awk '/IcmpOutRateLimitHost/ {print $2}'",
                     &limited);
        EXPECT_EQ(limited, "1\n");
        return;
    }
    setNumbers(30, 3, 1000);
    TraceWindow t;
    const QString out = t.trace(QStringLiteral("198.19.1.1"), ICMP);
    SCOPED_TRACE(out.toStdString());
    const QString mark = QString(11, QLatin1Char(' ')) + QLatin1Char('*');
    EXPECT_TRUE(hopHas(out, 1, QStringLiteral("10.99.241.1")));
    // Two answers marked unreachable, then the probe the limit kept unanswered.
    EXPECT_TRUE(out.contains(
        QRegularExpression(QStringLiteral("\n 2 10\\.99\\.242\\.2 +[ .0-9]+ ms !H +[ .0-9]+ ms !H") +
                           QRegularExpression::escape(mark) + QStringLiteral("\n"))));
    EXPECT_FALSE(out.contains(QStringLiteral("\n 3 ")));
    EXPECT_TRUE(out.contains(QStringLiteral(
        "\n\nNo route to target: 198.19.1.1, host unreachable from 10.99.242.2\nElapsed (sec): ")));
    EXPECT_FALSE(out.contains(QStringLiteral("Maximum hop count")));
    EXPECT_TRUE(toolstest::waitFor(
        [&] { return t.w.headerStatus()->text() == QStringLiteral("Trace : No route to target"); },
        5000))
        << t.w.headerStatus()->text().toStdString();
}

TEST(TraceWindow, SilentHopsGiveTheirMarksThenTheHopLimit)
{
    CHILD_ONLY();
    // Past router2's blackhole route nothing answers.
    setNumbers(3, 2, 300);
    TraceWindow t;
    const QString out = t.trace(QStringLiteral("198.18.3.1"), UDP, 33434);
    SCOPED_TRACE(out.toStdString());
    const QString mark = QString(11, QLatin1Char(' ')) + QLatin1Char('*');
    EXPECT_TRUE(hopHas(out, 1, QStringLiteral("router1.pl.test")));
    EXPECT_TRUE(hopHas(out, 2, mark + mark));
    EXPECT_TRUE(hopHas(out, 3, mark + mark));
    EXPECT_TRUE(out.contains(QStringLiteral("\n\nMaximum hop count reached: 3\nElapsed (sec): ")));
}

TEST(TraceWindow, StopDuringALongWaitEndsAtOnce)
{
    CHILD_ONLY();
    setNumbers(30, 3, 10000);
    TraceWindow t;
    t.panel->m_trace_type->setCurrentIndex(ICMP);
    t.panel->setTraceType();
    t.panel->m_starthop->setIntegerValue(1);
    t.w.ipv6Box()->setChecked(false);
    t.w.hostEntry()->setEditText(QStringLiteral("198.18.3.1"));
    t.w.performAction();
    // Router 1 answers; router2 drops the probes to its blackhole route, so the probe to
    // hop 2 then waits for 10 s.
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return hopHas(t.w.outputText(), 1, QStringLiteral("ms")); }, 10000));
    QTest::qWait(300);
    ASSERT_TRUE(t.w.isBusy());
    const auto pressed = std::chrono::steady_clock::now();
    t.w.performAction(); // the action button is Stop while a run goes on
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - pressed)
                            .count();
    std::cerr << "Stop on the GUI thread took " << stopMs << " ms\n";
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return t.w.outputText().contains(QStringLiteral("Trace cancelled by user")); }, 8000))
        << t.w.outputText().toStdString();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - pressed)
                        .count();
    // The trace notices Stop within one 20 ms wait slice; the rest is the hand-over to the
    // GUI thread, which a loaded machine may hold up a while: the bound is far above that and
    // far below the end of the 10 s wait.
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(toolstest::waitFor([&] { return !t.w.isBusy(); }, 10000));
    EXPECT_TRUE(toolstest::waitFor(
        [&] { return t.w.headerStatus()->text() == QStringLiteral("Trace : Cancelled"); }, 10000))
        << t.w.headerStatus()->text().toStdString();
}

// A trace that cannot start says so in its output and its header; text that cannot be a host
// name never reaches the name server.
TEST(TraceWindow, FailedTracesSayWhyAndRefusedTextIsNeverAsked)
{
    CHILD_ONLY();
    setNumbers(3, 1, 300);
    TraceWindow t;
    const auto status = [&] { return t.w.headerStatus()->text(); };
    const QString found = t.trace(QStringLiteral("v4only.pl.test"), ICMP);
    EXPECT_TRUE(found.contains(QStringLiteral("Reached target: 10.99.3.2"))) << found.toStdString();
    EXPECT_TRUE(toolstest::waitFor([&] { return status() == QStringLiteral("Trace : Completed"); },
                                   2000))
        << status().toStdString();

    const int history = t.w.hostEntry()->count();
    struct Case {
        QString host;
        bool ipv6;
        QString says;
        bool sheet;
    } cases[] = {
        {QStringLiteral("nosuch.pl.test"), false,
         QStringLiteral("Cannot find IP address for host: \"nosuch.pl.test\""), true},
        {QStringLiteral("v4only.pl.test"), true,
         QStringLiteral("Cannot find IPv6 address for host: \"v4only.pl.test\""), true},
        {QString(), false, QStringLiteral("No host: enter a host name or IP address."), false},
        {QStringLiteral("999.1.1.1"), false,
         QStringLiteral("Refused host \"999.1.1.1\": it is not a host name or IP address."),
         false},
        {QStringLiteral("!!@@ ## $$"), false,
         QStringLiteral("Refused host \"!!@@ ## $$\": it is not a host name or IP address."),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        const QString out = t.trace(c.host, ICMP, 80, 1, c.ipv6);
        EXPECT_TRUE(out.startsWith(c.says)) << out.toStdString();
        EXPECT_EQ(out.contains(QStringLiteral("[sheet] Cannot find address for host ") + c.says),
                  c.sheet)
            << out.toStdString();
        EXPECT_EQ(out.contains(QStringLiteral("\nElapsed (sec): ")), c.sheet) << out.toStdString();
        EXPECT_TRUE(toolstest::waitFor(
            [&] { return status() == QStringLiteral("Trace : Failed"); }, 2000))
            << status().toStdString();
        EXPECT_EQ(t.w.hostEntry()->count(), history); // no failed host is kept
    }
    const std::string asked = lab().names.queries();
    EXPECT_NE(asked.find("nosuch.pl.test"), std::string::npos) << asked;
    for (const char *never : {"999.1.1.1", "##", "$$"})
        EXPECT_EQ(asked.find(never), std::string::npos) << never << "\n" << asked;
}

// A run stopped while its name is being looked up leaves that lookup in flight; the next run
// of the same name waits for it rather than reporting a name that does not exist.
TEST(TraceWindow, ARunAfterAStopDuringASlowLookupStillFindsTheName)
{
    if (!testnet::inChild(CHILD_ENV)) {
        testnet::runCurrentTestIn(testnet::Topology::get().ns("client"), CHILD_ENV,
                                  std::string("nameserver ") + SLOW_DNS_ADDR +
                                      "\noptions timeout:5 attempts:1\n");
        return;
    }
    lab();
    setNumbers(6, 1, 1000);
    SettingsSnapshot::update([](SettingsSnapshot &s) { s.dnsTimeout = 5000; });
    SlowNameServer slow;
    TraceWindow t;
    t.panel->m_trace_type->setCurrentIndex(ICMP);
    t.panel->setTraceType();
    t.w.ipv6Box()->setChecked(false);
    t.w.hostEntry()->setEditText(QString::fromLatin1(SLOW_NAME));
    t.w.performAction();
    ASSERT_TRUE(toolstest::waitFor([&] { return slow.slowQueries() > 0; }, 5000));
    ASSERT_TRUE(t.w.isBusy());
    t.w.performAction(); // Stop while the name is still being looked up
    ASSERT_TRUE(toolstest::waitFor([&] { return !t.w.isBusy(); }, 5000));
    EXPECT_EQ(t.w.sheet(), nullptr);

    const QString out = t.trace(QString::fromLatin1(SLOW_NAME), ICMP);
    EXPECT_FALSE(out.contains(QStringLiteral("[sheet]"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("\n\nReached target: 10.99.3.2"))) << out.toStdString();
}

// GUI code may take the run lock: a slot that does so on every change of the output runs
// while the trace writes its hop lines, and the trace still ends.
TEST(TraceWindow, GuiCodeTakingTheWindowLockDuringATraceDoesNotHang)
{
    CHILD_ONLY();
    setNumbers(6, 3, 1000);
    TraceWindow t;
    std::atomic<int> taken{0};
    QObject::connect(t.w.outputView(), &QPlainTextEdit::textChanged, &t.w,
                     [&] { t.w.runner().mutex().acquire_block([&] { taken++; }); });
    const QString out = t.trace(QStringLiteral("10.99.3.2"), ICMP);
    EXPECT_TRUE(out.contains(QStringLiteral("\n\nReached target: 10.99.3.2"))) << out.toStdString();
    EXPECT_GT(taken.load(), 3);
}

// The context of a trace engine run outside a window, towards target, never stopped.
static TraceContext engineContext(Mutex &mutex, Condition &condition, const char *target)
{
    TraceContext ctx;
    ctx.mutex = &mutex;
    ctx.condition = &condition;
    ctx.running = [] { return true; };
    ctx.cancelled = [] { return false; };
    string_to_address(target, &ctx.address);
    return ctx;
}

// A TCP trace whose capture cannot be opened says so at once: without the capture no answer
// could ever be seen, and a hop list of time-outs would hide why.
TEST(TraceWindow, ATcpTraceWithoutItsCaptureEndsWithTheNetworkError)
{
    CHILD_ONLY();
    lab();
    auto opts = std::make_shared<traceroute_opts>();
    opts->hostName = QStringLiteral("10.99.3.2");
    opts->trace_type = IPPROTO_TCP;
    opts->trace_port = 80;
    opts->probes = 1;
    opts->maxhops = 6;
    opts->timeout = 1000;
    opts->interface = QStringLiteral("nosuchif0"); // the helper has no capture for it
    Mutex mutex;
    Condition condition;
    TraceContext ctx = engineContext(mutex, condition, "10.99.3.2");
    QString shown;
    ctx.setText = [&](const QString &text, bool append) { shown = append ? shown + text : text; };
    QStringList errors;
    ctx.networkError = [&](const QString &why) { errors << why; };
    const nadr dst = ctx.address;
    TraceRoute trace(std::move(ctx), opts, TraceLookups{});
    const auto t0 = std::chrono::steady_clock::now();
    trace.tcpTraceroute(dst);
    // Before any probe: far below the six hops' waits of a second, above what load adds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    ASSERT_EQ(errors.size(), 1) << shown.toStdString();
    EXPECT_FALSE(errors.front().isEmpty());
    EXPECT_FALSE(shown.contains(QLatin1Char('*'))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Maximum hop count"))) << shown.toStdString();
}

// The trace engine with lookups of the test's own: a trace that ends before its lookups have
// answered waits for them (no longer than the DNS time-out) and shows its lines once more.
struct FinishRun {
    explicit FinishRun(std::function<bool()> pending, std::function<QString()> name)
    {
        lab();
        opts->hostName = QStringLiteral("10.99.1.1");
        opts->trace_type = IPPROTO_ICMP;
        opts->probes = 1;
        opts->maxhops = 3;
        opts->timeout = 1000;
        opts->dns_timeout = 400;
        opts->resolve_address = true;
        opts->display_addresses = true;
        lookups.name = [name](const nadr &, int) { return name(); };
        lookups.pending = std::move(pending);
    }
    // Runs the trace; returns the hop lines shown last.
    QString run()
    {
        TraceContext ctx = engineContext(mutex, condition, "10.99.1.1");
        ctx.setText = [this](const QString &text, bool append) {
            if (!append) {
                shown.push_back(text);
            }
        };
        const nadr dst = ctx.address;
        TraceRoute trace(std::move(ctx), opts, lookups);
        const auto t0 = std::chrono::steady_clock::now();
        trace.icmp_udpTraceroute(dst);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                   t0)
                 .count();
        EXPECT_EQ(trace.lastResponse(), TRACE_REACHED);
        return shown.empty() ? QString() : shown.back();
    }
    Mutex mutex;
    Condition condition;
    std::shared_ptr<traceroute_opts> opts = std::make_shared<traceroute_opts>();
    TraceLookups lookups;
    std::vector<QString> shown;
    int64_t ms = 0;
};

TEST(TraceWindow, AFinishedTraceShowsTheNamesItsLookupsFoundLate)
{
    CHILD_ONLY();
    // The name arrives 150 ms after the trace asked for it.
    std::atomic<bool> asked{false};
    std::chrono::steady_clock::time_point first;
    const auto known = [&] {
        return asked && std::chrono::steady_clock::now() - first > std::chrono::milliseconds(150);
    };
    FinishRun late([&] { return !known(); },
                   [&]() -> QString {
                       if (!asked.exchange(true)) {
                           first = std::chrono::steady_clock::now();
                       }
                       return known() ? QStringLiteral("late.pl.test") : QStringLiteral("10.99.1.1");
                   });
    const QString text = late.run();
    ASSERT_GE(late.shown.size(), 2u);
    EXPECT_FALSE(late.shown.front().contains(QStringLiteral("late.pl.test")));
    EXPECT_TRUE(text.contains(QStringLiteral(" 1 late.pl.test (10.99.1.1)"))) << text.toStdString();

    // Lookups that never end hold the finished trace no longer than the DNS time-out.
    FinishRun stuck([] { return true; }, [] { return QStringLiteral("10.99.1.1"); });
    stuck.run();
    EXPECT_GE(stuck.ms, 400);
    EXPECT_LT(stuck.ms, 1500);
}

// The lab's ICMP trace to 10.99.3.2 with locations on, drawn on an open world map window. The
// lookup tests' city database places the lab's three links in San Francisco, Tokyo and Sydney, so
// the route crosses the Pacific (and the map's edges) and turns south.
struct TracedRouteOnMap {
    lookuptest::TestCityDb city;
    TraceWindow t;
    MapWindow *map = nullptr;
    MapPathView *paths = nullptr;
    QString out;

    void trace()
    {
        setNumbers(6, 1, 1000);
        city.make("tracemap");
        GeoLocation::shared().SetupMMDB(true, false, MaxmindDB::MMDB_UPDATE_NEVER);
        GeoLocation::shared().drainQueue();
        mmdb_close();
        ASSERT_EQ(mmdb_open(city.path.c_str()), 0);
        GeoLocation::shared().purge(0);

        t.panel->m_show_location->setChecked(true);
        map = MapWindow::showMapWindow();
        map->resize(1400, 1000);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(map));
        toolstest::waitFor([&] { return false; }, 200); // the letterboxed layout settles
        paths = map->m_paths_view;

        out = t.trace(QStringLiteral("10.99.3.2"), ICMP);
        ASSERT_TRUE(out.contains(QStringLiteral("Reached target: 10.99.3.2"))) << out.toStdString();
        EXPECT_TRUE(toolstest::waitFor([&] {
            return routes().size() == 2 && map->title() == QStringLiteral("Map : 10.99.3.2");
        }, 5000));
        ASSERT_EQ(routes().size(), 2);
        ASSERT_EQ(paths->m_layer->m_route_locations.size(), 3);
        // The view learns where the routes end on the GUI thread, after the layer has them.
        EXPECT_TRUE(toolstest::waitFor([&] { return paths->m_popover_tracking.size() == 4; }, 5000));
    }
    QList<Trajectory> routes() const
    {
        return paths->m_layer->m_mutex.acquire_block([&] { return paths->m_layer->m_routes; });
    }
    ~TracedRouteOnMap() { city.remove(); }
};

// The payoff: an ICMP trace with locations on draws the route on a real map window.
TEST(TraceWindow, AnIcmpTraceDrawsItsRouteOnTheWorldMap)
{
    CHILD_ONLY();
    TracedRouteOnMap lab;
    ASSERT_NO_FATAL_FAILURE(lab.trace());
    TraceWindow &t = lab.t;
    MapWindow *map = lab.map;
    MapPathView *paths = lab.paths;
    SCOPED_TRACE(lab.out.toStdString());
    auto routes = [&] { return lab.routes(); };

    // The route's colour along the projected great circles and at both edges of the map.
    const QColor colour = routes()[0].m_color;
    QImage drawn(paths->size(), QImage::Format_ARGB32);
    drawn.fill(Qt::transparent);
    paths->render(&drawn, QPoint(), QRegion(), QWidget::RenderFlags());
    auto routeColoured = [&](int x, int y) {
        if (!drawn.rect().contains(x, y))
            return false;
        const QColor c = drawn.pixelColor(x, y);
        return c.alpha() > 60 && std::abs(c.red() - colour.red()) < 50 &&
               std::abs(c.green() - colour.green()) < 50 && std::abs(c.blue() - colour.blue()) < 50;
    };
    auto near = [&](QPointF p) {
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                if (routeColoured(int(p.x()) + dx, int(p.y()) + dy))
                    return true;
        return false;
    };
    for (const Trajectory &r : routes()) {
        ASSERT_GT(r.m_points.size(), 10);
        for (const qsizetype i : {r.m_points.size() / 4, r.m_points.size() / 2})
            EXPECT_TRUE(near(paths->xWrapped(*paths->project(r.m_points[i]))))
                << r.m_points[i].m_lat << "," << r.m_points[i].m_lng;
    }
    auto columnHasRoute = [&](int x) {
        for (int y = 0; y < drawn.height(); ++y)
            if (routeColoured(x, y))
                return true;
        return false;
    };
    EXPECT_TRUE(columnHasRoute(1));
    EXPECT_TRUE(columnHasRoute(drawn.width() - 2));

    // A click on the Tokyo end lists its network.
    const std::optional<QPointF> tokyo = paths->project(routes()[0].m_points.last().normalised());
    ASSERT_TRUE(tokyo);
    QTest::mouseClick(paths, Qt::LeftButton, {}, paths->xWrapped(*tokyo).toPoint());
    ASSERT_TRUE(paths->m_location_view);
    EXPECT_EQ(paths->m_location_view->m_labels, QStringList{QStringLiteral("10.99.2.0/24")});
    paths->m_popover->close();

    // Clearing the tool window's output empties the map; a reopened window starts empty.
    t.w.performClearText();
    EXPECT_TRUE(toolstest::waitFor([&] {
        return routes().isEmpty() && map->title() == QStringLiteral("Map");
    }, 5000));
    Broadcast(MAPSETTRAJECTORY_KEY, MapTrajectories{QStringLiteral("x"), {}, {}}, true);
    EXPECT_TRUE(toolstest::waitFor([&] { return map->title() == QStringLiteral("Map : x"); }, 5000));
    map->close();
    toolstest::waitFor([] { return MapWindow::shared() == nullptr; }, 2000);
    map = MapWindow::showMapWindow();
    EXPECT_EQ(map->title(), QStringLiteral("Map"));
    EXPECT_TRUE(map->m_paths_view->m_layer->m_routes.isEmpty());
    map->close();
}

// The world map's Detail button shows the tile map window: a drag over the traced route opens it
// in region mode with one pin per network and the route's lines; with its auto update box on, a
// new drag reaches the open window by itself. No tile server is set, so nothing is fetched.
TEST(TraceWindow, ADragOverTheTracedRouteShowsItsNetworksOnTheTileMap)
{
    CHILD_ONLY();
    TileSources::setCurrent(TileSources{});
    MapKitWindow::installInAppMap();
    TracedRouteOnMap lab;
    ASSERT_NO_FATAL_FAILURE(lab.trace());
    MapWindow *map = lab.map;
    MapPathView *paths = lab.paths;
    EXPECT_TRUE(map->m_show_detail->isVisible());
    EXPECT_FALSE(map->m_show_detail->isEnabled());

    auto drag = [&](QPointF from, QPointF to) {
        QTest::mousePress(paths, Qt::LeftButton, {}, from.toPoint());
        QMouseEvent move(QEvent::MouseMove, to, paths->mapToGlobal(to), Qt::NoButton,
                         Qt::LeftButton, {});
        QCoreApplication::sendEvent(paths, &move);
        QTest::mouseRelease(paths, Qt::LeftButton, {}, to.toPoint());
    };
    auto titles = [](const MapKitWindow *w) {
        QStringList out;
        for (const TileMapView::Annotation &pin : w->m_mapview->annotations())
            out << pin.title;
        out.sort();
        return out;
    };

    // A drag over the whole map, then Detail.
    drag(QPointF(2, 2), QPointF(paths->width() - 3, paths->height() - 3));
    ASSERT_TRUE(map->m_show_detail->isEnabled());
    QTest::mouseClick(map->m_show_detail, Qt::LeftButton);
    QPointer<MapKitWindow> kit = MapKitWindow::shared();
    ASSERT_TRUE(kit);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(kit));
    EXPECT_EQ(kit->m_mapshows, MapKitWindow::MAPSHOWS::region);
    const QStringList networks{QStringLiteral("10.99.1.0/24"), QStringLiteral("10.99.2.0/24"),
                               QStringLiteral("10.99.3.0/24")};
    EXPECT_EQ(titles(kit), networks);
    for (const TileMapView::Annotation &pin : kit->m_mapview->annotations()) {
        bool placed = false;
        for (const LocationRec &rec : paths->m_layer->m_route_locations)
            placed = placed || (std::abs(rec.latlong.normalised().m_lat - pin.coordinate.m_lat) <
                                    1e-9 &&
                                std::abs(rec.latlong.normalised().m_lng - pin.coordinate.m_lng) <
                                    1e-9);
        EXPECT_TRUE(placed) << pin.title.toStdString();
    }
    const QList<Trajectory> routes = lab.routes();
    ASSERT_EQ(kit->m_mapview->geodesicCount(), routes.size());
    for (int i = 0; i < routes.size(); ++i) {
        EXPECT_EQ(kit->m_mapview->geodesic(i).color, routes[i].m_color);
        EXPECT_EQ(kit->m_mapview->geodesic(i).points.size(), routes[i].m_points.size());
    }

    // The auto update box is on: a drag around Tokyo alone reaches the open window.
    ASSERT_TRUE(kit->autoUpdates());
    const std::optional<QPointF> tokyo = paths->project(routes[0].m_points.last().normalised());
    ASSERT_TRUE(tokyo);
    const QPointF at = paths->xWrapped(*tokyo);
    drag(at - QPointF(30, 30), at + QPointF(30, 30));
    EXPECT_TRUE(toolstest::waitFor(
        [&] { return kit && titles(kit) == QStringList{QStringLiteral("10.99.2.0/24")}; }, 5000))
        << titles(kit).join(QLatin1Char(' ')).toStdString();
    if (paths->m_popover)
        paths->m_popover->close();

    // Once the tile map window is closed nothing is pushed and the world map goes on.
    kit->close();
    EXPECT_TRUE(toolstest::waitFor([] { return MapKitWindow::shared() == nullptr; }, 2000));
    drag(QPointF(2, 2), QPointF(paths->width() - 3, paths->height() - 3));
    toolstest::waitFor([&] { return false; }, 200);
    EXPECT_EQ(MapKitWindow::shared(), nullptr);
    map->close();
}

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), TraceRoute::registerTool())
