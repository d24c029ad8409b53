// Process attribution: the maps from a captured Linux lsof listing (lookups both ways, UDP by
// the local side, the purge by age with a settable clock), then end to end with the real helper
// running lsof in a private namespace over sockets this test holds.
#include "Execute.h"
#include "FlowProcesses.h"
#include "HelperProcess.h"
#include "PathlarkHelper.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>

namespace
{

nadr ip(const char *text)
{
    nadr a{};
    string_to_address(text, &a);
    return a;
}

Flow flow(int prot, const char *src, uint16_t sport, const char *dst, uint16_t dport,
          int32_t pid = -1)
{
    flow_t f{};
    f.hdr.prot = prot;
    f.hdr.src_ip = ip(src);
    f.hdr.src_port = sport;
    f.hdr.dst_ip = ip(dst);
    f.hdr.dst_port = dport;
    f.pid = pid;
    return Flow(f);
}

QList<netmask_t> locals(std::initializer_list<const char *> addresses)
{
    QList<netmask_t> out;
    for (const char *a : addresses)
        out.append(netmask_t{ip(a), 32});
    return out;
}

// Two processes of this machine whose names and paths are known: this test and its parent.
const int32_t kSelf = getpid();
const int32_t kParent = getppid();

QString listing(const QString &body)
{
    return QStringLiteral("Success: COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n") +
           body;
}

const QString kTcp = listing(QStringLiteral(
    "curl      %1 root    5u  IPv4  41001      0t0  TCP 10.0.0.2:50000->1.2.3.4:443 (ESTABLISHED)\n"
    "sshd      %1 root    3u  IPv4  41002      0t0  TCP *:22 (LISTEN)\n"
    "sshd      %1 root    4u  IPv6  41003      0t0  TCP [::1]:631 (LISTEN)\n"
    "firefox   %2 root   70u  IPv6  41004      0t0  TCP [fd99::2]:40000->[fd99::9]:80 (CLOSE_WAIT)\n")
                                 .arg(kSelf)
                                 .arg(kParent));
const QString kUdp = listing(QStringLiteral(
    "avahi     %1 root   12u  IPv4  42001      0t0  UDP *:5353\n"
    "dig       %1 root   20u  IPv4  42002      0t0  UDP 10.0.0.2:41000->10.0.0.53:53\n"
    "chronyd   %1 root    7u  IPv4  42003      0t0  UDP 127.0.0.1:323\n"
    "other     %2 root    8u  IPv4  42004      0t0  UDP 127.0.0.1:323\n"
    "nothing   %1 root    9u  IPv4  42005      0t0  UDP *:*\n")
                                 .arg(kSelf)
                                 .arg(kParent));

struct FakeClock {
    static inline int64_t now = 1'700'000'000'000'000;
    static timeval tv() { return Timeval::fromUsec(now).tv(); }
};

class FlowProcessesMaps : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Timeval::setClock(&FakeClock::tv);
        m_p.setEnabled(true);
        m_p.storeListing(lsof_tcp_records(kTcp), lsof_udp_records(kUdp));
    }
    void TearDown() override { Timeval::resetClock(); }
    FlowProcesses m_p;
};

} // namespace

TEST_F(FlowProcessesMaps, TcpConnectionsAnswerBothWaysWithTheirState)
{
    EXPECT_EQ(m_p.tcpCount(), 4u); // two connections, each both ways; no listening socket
    const QList<netmask_t> none;
    for (const Flow &f : {flow(6, "10.0.0.2", 50000, "1.2.3.4", 443),
                          flow(6, "1.2.3.4", 443, "10.0.0.2", 50000)}) {
        const auto info = m_p.getProcInfoForFlow(f, true, none);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->pid, kSelf);
        EXPECT_EQ(info->state, QStringLiteral("ESTABLISHED"));
        EXPECT_EQ(info->proc_name, pidname(kSelf));
        EXPECT_EQ(info->proc_path, QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
        EXPECT_EQ(info->bundlepath, info->proc_path);
    }
    const auto v6 = m_p.getProcInfoForFlow(flow(6, "fd99::9", 80, "fd99::2", 40000), true, none);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->pid, kParent);
    EXPECT_EQ(v6->state, QStringLiteral("CLOSE_WAIT"));
    // The listening socket and an unknown connection give nothing.
    EXPECT_FALSE(m_p.getProcInfoForFlow(flow(6, "10.0.0.9", 22, "10.0.0.2", 999), true, none));

    // With `add` false a flow carrying a pid gets the pid's record (no state), even when the
    // connection map knows the connection; with `add` true the connection map answers.
    const Flow withPid = flow(6, "10.0.0.2", 50000, "1.2.3.4", 443, kParent);
    auto byPid = m_p.getProcInfoForFlow(withPid, false, none);
    ASSERT_TRUE(byPid);
    EXPECT_EQ(byPid->pid, kParent);
    EXPECT_EQ(byPid->state, QString());
    byPid = m_p.getProcInfoForFlow(withPid, true, none);
    ASSERT_TRUE(byPid);
    EXPECT_EQ(byPid->pid, kSelf);
}

TEST_F(FlowProcessesMaps, UdpSocketsAnswerByTheLocalSideOnly)
{
    EXPECT_EQ(m_p.udpCount(), 3u); // 5353, 41000 and 323; "*:*" has no port
    struct Case {
        Flow f;
        QList<netmask_t> locals;
        int32_t pid; // -1: no answer
    } cases[] = {
        // mDNS bound to the wildcard: filed under 5353, found from the local address either way.
        {flow(17, "10.0.0.2", 5353, "224.0.0.251", 5353), locals({"10.0.0.2"}), kSelf},
        {flow(17, "10.0.0.7", 5353, "10.0.0.2", 5353), locals({"10.0.0.2"}), kSelf},
        // The connected DNS client, by its local endpoint, both directions.
        {flow(17, "10.0.0.2", 41000, "10.0.0.53", 53), locals({"10.0.0.2"}), kSelf},
        {flow(17, "10.0.0.53", 53, "10.0.0.2", 41000), locals({"10.0.0.2"}), kSelf},
        // The port is known, but the local side is not an address of the interface.
        {flow(17, "10.0.0.8", 41000, "10.0.0.53", 53), locals({"10.0.0.2"}), -1},
        // No addresses: nothing matches.
        {flow(17, "10.0.0.2", 41000, "10.0.0.53", 53), {}, -1},
        // Two processes on one port: the later listing line wins.
        {flow(17, "127.0.0.1", 323, "127.0.0.1", 5000), locals({"127.0.0.1"}), kParent},
    };
    for (const Case &c : cases) {
        const auto info = m_p.getProcInfoForFlow(c.f, true, c.locals);
        EXPECT_EQ(info ? info->pid : -1, c.pid) << c.f.m_flow.hdr.src_port;
        if (info) {
            EXPECT_EQ(info->state, QString());
        }
    }
    EXPECT_FALSE(m_p.getProcInfoForFlow(flow(1, "10.0.0.2", 0, "10.0.0.53", 0), true,
                                        locals({"10.0.0.2"})));
}

TEST_F(FlowProcessesMaps, PidRecordsAndTheSwitch)
{
    for (int32_t pid : {0, -1}) {
        const FlowProcInfo e = m_p.addPid(pid);
        EXPECT_EQ(e.pid, -1);
        EXPECT_TRUE(e.proc_name.isEmpty());
    }
    EXPECT_EQ(m_p.pidCount(), 2u); // the two listed processes
    EXPECT_EQ(m_p.addPid(kSelf).proc_name, pidname(kSelf));
    EXPECT_EQ(m_p.pidCount(), 2u);

    m_p.setEnabled(false);
    EXPECT_EQ(m_p.addPid(kSelf).pid, -1);
    EXPECT_FALSE(m_p.getProcInfoForFlow(flow(6, "10.0.0.2", 50000, "1.2.3.4", 443), true, {}));
    m_p.updateFlowMaps(); // nothing is queued while off
    m_p.drain();
    EXPECT_EQ(m_p.rebuildCount(), 0);
    m_p.setEnabled(true); // the maps were kept
    EXPECT_TRUE(m_p.getProcInfoForFlow(flow(6, "10.0.0.2", 50000, "1.2.3.4", 443), true, {}));
}

TEST_F(FlowProcessesMaps, ThePurgeRemovesByAgeFromTheOldestOn)
{
    // Everything above was stored at `now`. 59.9 s later it all stays; at 60.0 s it goes.
    FakeClock::now += 59'900'000;
    m_p.resetProcesses(60);
    m_p.drain();
    EXPECT_EQ(m_p.pidCount(), 2u);
    EXPECT_EQ(m_p.tcpCount(), 4u);
    EXPECT_EQ(m_p.udpCount(), 3u);

    // A fresh UDP entry in front of the old ones' age: written last, it stands behind them in
    // the order, and an old entry written after a younger one survives its purge.
    FakeClock::now += 100'000;
    LsofUdpRecord young;
    young.pid = 4'000'000; // no such process: a record with empty texts
    young.family = AF_INET;
    young.local.ip = ip("127.0.0.1");
    young.local.port = 7000;
    m_p.storeListing({}, {young});
    m_p.resetProcesses(60);
    m_p.drain();
    EXPECT_EQ(m_p.pidCount(), 1u); // only the young pid
    EXPECT_EQ(m_p.tcpCount(), 0u);
    EXPECT_EQ(m_p.udpCount(), 1u);

    // A process seen again after its purge gets a fresh record with a new `when`.
    const FlowProcInfo again = m_p.addPid(kSelf);
    EXPECT_EQ(again.when.usec(), FakeClock::now);
    EXPECT_EQ(m_p.pidCount(), 2u);
    // An old entry behind a younger one in the map's order survives the purge: port 7000
    // keeps its process's `when` when the listing writes it again after a new port 7001.
    FakeClock::now += 30'000'000;
    LsofUdpRecord later = young;
    later.pid = 4'000'001;
    later.local.port = 7001;
    m_p.storeListing({}, {later, young});
    FakeClock::now += 30'000'000;
    m_p.resetProcesses(60);
    m_p.drain();
    EXPECT_EQ(m_p.udpCount(), 2u); // 7001 (30 s) stops the walk before 7000 (60 s)
    EXPECT_EQ(m_p.pidCount(), 1u); // the pid map's order is by first sight: only `later` stays
}

// End to end: lsof run by the real helper inside a namespace where this process holds a
// loopback TCP pair, a listening socket and a connected UDP socket.
TEST(FlowProcessesHelper, ARebuildAttributesLoopbackSocketsToThisProcess)
{
    testnet::ScopedNetns ns("fpr");
    ns.ip("link set lo up");
    helpertest::HelperProcess helper(ns.name());
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    int listener = -1, client = -1, accepted = -1, udp = -1;
    sockaddr_in server{}, local{}, udpLocal{};
    {
        testnet::Enter in(ns.name());
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        socklen_t len = sizeof server;
        getsockname(listener, reinterpret_cast<sockaddr *>(&server), &len);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
        len = sizeof local;
        getsockname(client, reinterpret_cast<sockaddr *>(&local), &len);
        accepted = accept(listener, nullptr, nullptr);
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in dns{};
        dns.sin_family = AF_INET;
        dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dns.sin_port = htons(53);
        ASSERT_EQ(connect(udp, reinterpret_cast<sockaddr *>(&dns), sizeof dns), 0);
        len = sizeof udpLocal;
        getsockname(udp, reinterpret_cast<sockaddr *>(&udpLocal), &len);
    }
    const uint16_t sport = ntohs(server.sin_port), cport = ntohs(local.sin_port);
    const uint16_t uport = ntohs(udpLocal.sin_port);

    FlowProcesses p;
    p.setEnabled(true);
    // A burst of requests while the helper is busy runs at most two rebuilds: the one running
    // and the one waiting.
    for (int i = 0; i < 20; i++)
        p.updateFlowMaps();
    p.drain();
    EXPECT_GE(p.rebuildCount(), 1);
    EXPECT_LE(p.rebuildCount(), 2);

    const QList<netmask_t> lo = locals({"127.0.0.1"});
    for (const Flow &f : {flow(6, "127.0.0.1", cport, "127.0.0.1", sport),
                          flow(6, "127.0.0.1", sport, "127.0.0.1", cport)}) {
        const auto info = p.getProcInfoForFlow(f, true, lo);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->pid, getpid());
        EXPECT_EQ(info->state, QStringLiteral("ESTABLISHED"));
        EXPECT_EQ(info->proc_name, pidname(getpid()));
        EXPECT_FALSE(info->proc_path.isEmpty());
        EXPECT_EQ(info->proc_path, QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    }
    // The listening socket alone is no connection.
    EXPECT_FALSE(p.getProcInfoForFlow(flow(6, "127.0.0.1", sport, "127.0.0.9", 1), true, lo));
    // The connected UDP socket, by its local endpoint.
    const auto dns = p.getProcInfoForFlow(flow(17, "127.0.0.1", uport, "127.0.0.1", 53), true, lo);
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->pid, getpid());
    EXPECT_EQ(dns->proc_name, pidname(getpid()));

    close(udp);
    close(accepted);
    close(client);
    close(listener);
    PathlarkHelper::shared().shutdown();
}
