// Process attribution: the shared tables and owners from crafted sockets (lookups both ways, UDP
// by the local side, owners forgotten with their sockets, the window's switch), then end to end
// in private namespaces over sockets this test holds: loopback connections, and a process
// started after this one opened thousands of sockets.
#include "Execute.h"
#include "FlowProcesses.h"
#include "childtest.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_FLOWPROCESSES_CHILD";

#define IN_NAMESPACE()                                                                             \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        testnet::ScopedNetns ns("fpr");                                                            \
        ns.ip("link set lo up");                                                                   \
        testnet::runCurrentTestIn(ns.name(), CHILD_ENV);                                           \
        return;                                                                                    \
    }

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

nadr_socket sock(int prot, const char *local, uint16_t lport, const char *remote, uint16_t rport,
                 int state, uint64_t inode)
{
    nadr_socket s{};
    s.prot = prot;
    s.local = ip(local);
    s.local_port = lport;
    s.remote = ip(remote);
    s.remote_port = rport;
    s.state = uint8_t(state);
    s.inode = inode;
    return s;
}

// Two processes of this machine whose names and paths are known: this test and its parent.
const int32_t kSelf = getpid();
const int32_t kParent = getppid();

bool waitFor(const std::function<bool()> &done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

class Attribution : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ProcessAttribution::shared().reset();
        m_p.setEnabled(true);
        ProcessAttribution::shared().store(
            {sock(IPPROTO_TCP, "10.0.0.2", 50000, "1.2.3.4", 443, 1, 41001),
             sock(IPPROTO_TCP, "0.0.0.0", 22, "0.0.0.0", 0, 10, 41002),
             sock(IPPROTO_TCP, "fd99::2", 40000, "fd99::9", 80, 8, 41004),
             sock(IPPROTO_TCP, "10.0.0.2", 50001, "1.2.3.4", 443, 1, 41005),
             sock(IPPROTO_UDP, "0.0.0.0", 5353, "0.0.0.0", 0, 7, 42001),
             sock(IPPROTO_UDP, "10.0.0.2", 41000, "10.0.0.53", 53, 1, 42002),
             sock(IPPROTO_UDP, "127.0.0.1", 323, "0.0.0.0", 0, 7, 42003),
             sock(IPPROTO_UDP, "0.0.0.0", 323, "0.0.0.0", 0, 7, 42004)},
            {{41001, kSelf}, {41004, kParent}, {42001, kSelf}, {42002, kSelf}, {42003, kParent},
             {42004, kSelf}});
    }
    void TearDown() override { ProcessAttribution::shared().reset(); }
    FlowProcesses m_p;
};

// A TCP listener on a free loopback port; `where` gets its address. -1 when it cannot listen.
int loopbackListener(int backlog, sockaddr_in *where)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *where = sockaddr_in{};
    where->sin_family = AF_INET;
    where->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *where;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(where), sizeof *where) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(where), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST_F(Attribution, TcpConnectionsAnswerBothWaysWithTheirState)
{
    const QList<netmask_t> none;
    for (const Flow &f : {flow(6, "10.0.0.2", 50000, "1.2.3.4", 443),
                          flow(6, "1.2.3.4", 443, "10.0.0.2", 50000)}) {
        const auto info = m_p.getProcInfoForFlow(f, true, none);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->pid, kSelf);
        EXPECT_EQ(info->state, QStringLiteral("ESTABLISHED"));
        EXPECT_EQ(info->proc_name, pidname(kSelf));
        EXPECT_EQ(info->proc_path, QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    }
    const auto v6 = m_p.getProcInfoForFlow(flow(6, "fd99::9", 80, "fd99::2", 40000), true, none);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->pid, kParent);
    EXPECT_EQ(v6->state, QStringLiteral("CLOSE_WAIT"));
    // The listening socket, an unknown connection and a socket whose owner is not known yet
    // give nothing.
    EXPECT_FALSE(m_p.getProcInfoForFlow(flow(6, "10.0.0.9", 22, "0.0.0.0", 0), true, none));
    EXPECT_FALSE(m_p.getProcInfoForFlow(flow(6, "10.0.0.9", 22, "10.0.0.2", 999), true, none));
    EXPECT_FALSE(m_p.getProcInfoForFlow(flow(6, "10.0.0.2", 50001, "1.2.3.4", 443), true, none));

    // With `add` false a flow carrying a pid gets the pid's record (no state).
    const auto byPid =
        m_p.getProcInfoForFlow(flow(6, "10.0.0.2", 50000, "1.2.3.4", 443, kParent), false, none);
    ASSERT_TRUE(byPid);
    EXPECT_EQ(byPid->pid, kParent);
    EXPECT_EQ(byPid->state, QString());
}

TEST_F(Attribution, UdpSocketsAnswerByTheLocalSideOnly)
{
    struct Case {
        Flow f;
        QList<netmask_t> locals;
        int32_t pid; // -1: no answer
    } cases[] = {
        // mDNS bound to the wildcard, found from the local address either way.
        {flow(17, "10.0.0.2", 5353, "224.0.0.251", 5353), locals({"10.0.0.2"}), kSelf},
        {flow(17, "10.0.0.7", 5353, "10.0.0.2", 5353), locals({"10.0.0.2"}), kSelf},
        // The connected DNS client, by its local endpoint, both directions.
        {flow(17, "10.0.0.2", 41000, "10.0.0.53", 53), locals({"10.0.0.2"}), kSelf},
        {flow(17, "10.0.0.53", 53, "10.0.0.2", 41000), locals({"10.0.0.2"}), kSelf},
        // The port is known, but the local side is not an address of the interface.
        {flow(17, "10.0.0.8", 41000, "10.0.0.53", 53), locals({"10.0.0.2"}), -1},
        // No addresses: nothing matches.
        {flow(17, "10.0.0.2", 41000, "10.0.0.53", 53), {}, -1},
        // A socket bound to the address wins over one bound to the wildcard on the same port.
        {flow(17, "127.0.0.1", 323, "127.0.0.1", 5000), locals({"127.0.0.1"}), kParent},
        {flow(17, "10.0.0.2", 323, "10.0.0.9", 5000), locals({"10.0.0.2"}), kSelf},
    };
    for (const Case &c : cases) {
        const auto info = m_p.getProcInfoForFlow(c.f, true, c.locals);
        EXPECT_EQ(info ? info->pid : -1, c.pid) << c.f.m_flow.hdr.src_port;
        if (info)
            EXPECT_EQ(info->state, QString());
    }
    EXPECT_FALSE(m_p.getProcInfoForFlow(flow(1, "10.0.0.2", 0, "10.0.0.53", 0), true,
                                        locals({"10.0.0.2"})));
}

TEST_F(Attribution, TheSwitchAndPidRecords)
{
    for (int32_t pid : {0, -1})
        EXPECT_EQ(m_p.addPid(pid).pid, -1);
    EXPECT_EQ(m_p.addPid(kSelf).proc_name, pidname(kSelf));
    m_p.setEnabled(false);
    EXPECT_EQ(m_p.addPid(kSelf).pid, -1);
    EXPECT_FALSE(m_p.getProcInfoForFlow(flow(6, "10.0.0.2", 50000, "1.2.3.4", 443), true, {}));
    const int before = ProcessAttribution::shared().refreshCount();
    m_p.updateFlowMaps(); // nothing is asked for while off
    ProcessAttribution::shared().drain();
    EXPECT_EQ(ProcessAttribution::shared().refreshCount(), before);
    m_p.setEnabled(true); // the tables were kept
    EXPECT_TRUE(m_p.getProcInfoForFlow(flow(6, "10.0.0.2", 50000, "1.2.3.4", 443), true, {}));
}

// End to end over the kernel's tables: a loopback TCP connection and a connected UDP socket of
// this process are found, the listening socket is no connection, and owners of sockets that
// closed are forgotten. Many windows asking at once make one reading.
TEST(AttributionLive, LoopbackSocketsOfThisProcess)
{
    IN_NAMESPACE();
    ProcessAttribution &a = ProcessAttribution::shared();
    a.reset();
    sockaddr_in server{};
    const int listener = loopbackListener(4, &server);
    ASSERT_GE(listener, 0);
    socklen_t len = sizeof server;
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
    sockaddr_in local{};
    len = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr *>(&local), &len);
    const int accepted = accept(listener, nullptr, nullptr);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in dns{};
    dns.sin_family = AF_INET;
    dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dns.sin_port = htons(53);
    ASSERT_EQ(connect(udp, reinterpret_cast<sockaddr *>(&dns), sizeof dns), 0);
    sockaddr_in udpLocal{};
    len = sizeof udpLocal;
    getsockname(udp, reinterpret_cast<sockaddr *>(&udpLocal), &len);
    const uint16_t sport = ntohs(server.sin_port), cport = ntohs(local.sin_port);
    const uint16_t uport = ntohs(udpLocal.sin_port);

    FlowProcesses w1, w2;
    w1.setEnabled(true);
    w2.setEnabled(true);
    for (int i = 0; i < 20; i++) {
        w1.updateFlowMaps();
        w2.updateFlowMaps();
    }
    a.drain();
    EXPECT_EQ(a.refreshCount(), 1);

    const QList<netmask_t> lo = locals({"127.0.0.1"});
    // The first lookup names the socket; its owner is found by the next reading, which the
    // unanswered lookup brings forward.
    const auto answered = [&](const Flow &f) {
        w1.updateFlowMaps();
        a.drain();
        return w1.getProcInfoForFlow(f, true, lo).has_value();
    };
    for (const Flow &f : {flow(6, "127.0.0.1", cport, "127.0.0.1", sport),
                          flow(6, "127.0.0.1", sport, "127.0.0.1", cport),
                          flow(17, "127.0.0.1", uport, "127.0.0.1", 53)}) {
        ASSERT_TRUE(waitFor([&] { return answered(f); })) << f.m_flow.hdr.src_port;
        const auto info = w1.getProcInfoForFlow(f, true, lo);
        EXPECT_EQ(info->pid, getpid());
        EXPECT_EQ(info->proc_name, pidname(getpid()));
        EXPECT_EQ(info->state, f.m_flow.hdr.prot == 6 ? QStringLiteral("ESTABLISHED") : QString());
    }
    EXPECT_FALSE(w2.getProcInfoForFlow(flow(6, "127.0.0.1", sport, "127.0.0.9", 1), true, lo));
    EXPECT_GE(a.ownerCount(), 3u);

    close(udp);
    close(accepted);
    close(client);
    close(listener);
    // Closed sockets leave the tables, and their owners go with them.
    EXPECT_TRUE(waitFor([&] {
        w1.updateFlowMaps();
        a.drain();
        return a.ownerCount() == 0;
    }));
    a.reset();
}

// A process holding more than 2,000 sockets, then a process started after it: the newcomer's
// connection is attributed to it by name (a listing cut at a size limit would leave it out).
TEST(AttributionLive, AProcessStartedAfterThousandsOfSocketsIsNamed)
{
    IN_NAMESPACE();
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &r);
    ASSERT_GE(r.rlim_cur, 2600u);
    ProcessAttribution &a = ProcessAttribution::shared();
    a.reset();

    sockaddr_in server{};
    const int listener = loopbackListener(4096, &server);
    ASSERT_GE(listener, 0);
    std::vector<int> fds;
    for (int i = 0; i < 1100; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&server), sizeof server), 0) << i;
        fds.push_back(c);
        fds.push_back(accept(listener, nullptr, nullptr));
    }
    ASSERT_GT(fds.size(), 2000u);

    // The newcomer connects and says which port it got.
    QProcess later;
    later.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"),
                 QStringLiteral("import socket,sys,time\n"
                                "s=socket.create_connection(('127.0.0.1',%1))\n"
                                "print(s.getsockname()[1],flush=True)\n"
                                "sys.stdin.read()\n")
                     .arg(ntohs(server.sin_port))});
    ASSERT_TRUE(later.waitForStarted(10000));
    ASSERT_TRUE(waitFor([&] { return later.canReadLine(); }) || later.waitForReadyRead(20000));
    const uint16_t theirs = uint16_t(later.readLine().trimmed().toUInt());
    ASSERT_NE(theirs, 0);
    fds.push_back(accept(listener, nullptr, nullptr));

    FlowProcesses w;
    w.setEnabled(true);
    const QList<netmask_t> lo = locals({"127.0.0.1"});
    // Either end of the connection may be found first: this process holds the accepted end
    // (same addresses, ports the other way round), so the newcomer's own is looked up by its
    // local port.
    const Flow theirEnd = flow(6, "127.0.0.1", theirs, "127.0.0.1", uint16_t(ntohs(server.sin_port)));
    ASSERT_TRUE(waitFor([&] {
        w.updateFlowMaps();
        a.drain();
        const auto info = w.getProcInfoForFlow(theirEnd, true, lo);
        return info && info->pid == int32_t(later.processId());
    })) << "sockets in the tables: " << a.socketCount();
    const auto info = w.getProcInfoForFlow(theirEnd, true, lo);
    EXPECT_EQ(info->proc_name, pidname(pid_t(later.processId())));
    EXPECT_TRUE(info->proc_name.startsWith(QStringLiteral("python")));

    later.closeWriteChannel();
    later.waitForFinished(10000);
    for (int fd : fds)
        close(fd);
    close(listener);
    a.reset();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
