// The NetFlow import with the real nfacctd, inside a namespace of the test's own (its loopback
// only): NetFlow v5 from a small sender arrives once per flow with its fields and times, the
// exporter filter, a port held elsewhere, a collector that cannot listen, bounded stops, and a
// collector that ends on its own.
#include "ChildProcess.h"
#include "Constants.h"
#include "Logger.h"
#include "Netflow.h"
#include "childtest.h"
#include "testnet.h"
#include "../tools/XdgTestDirs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_NETFLOW_CHILD";
// Far from UTC, with a half hour, for the test and the collector it starts.
constexpr const char *kZone = "Asia/Kolkata";

#define IN_NAMESPACE()                                                                             \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        testnet::ScopedNetns ns("nflw");                                                           \
        testnet::runCurrentTestIn(ns.name(), CHILD_ENV);                                           \
        return;                                                                                    \
    }

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The sender of tests/flows: `count` flows from record `first`, to dest:port from source.
void send(const char *dest, int port, int first, int count, const char *source = nullptr)
{
    QStringList args = {PATHLARK_NETFLOW_SENDER, "--dest", dest, "--port", QString::number(port), "--first",
                        QString::number(first), "--count", QString::number(count)};
    if (source)
        args << "--source" << source;
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start("/usr/bin/python3", args);
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0);
}

// Records by their sender index (the low 16 bits of the source address).
struct Collected {
    std::mutex mutex;
    std::map<int, std::vector<flow_t>> byIndex;
    size_t total = 0;

    Netflow::Receiver receiver()
    {
        return [this](flow_t f) {
            std::lock_guard<std::mutex> hold(mutex);
            byIndex[f.hdr.src_ip.addr[2] * 256 + f.hdr.src_ip.addr[3]].push_back(f);
            ++total;
        };
    }
    size_t size()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return total;
    }
};

// The processes whose parent is this one.
int children()
{
    int n = 0;
    for (const QString &e : QDir("/proc").entryList(QDir::Dirs)) {
        QFile f("/proc/" + e + "/stat");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == getpid())
            ++n;
    }
    return n;
}

// The log, where the collectors' standard error goes.
std::string collectorLog()
{
    QFile f(Logger::directory() + "/" + Logger::TMP_LOG);
    return f.open(QIODevice::ReadOnly) ? f.readAll().right(6000).toStdString() : std::string();
}

std::string text(const nadr &a)
{
    char buf[64];
    return address_to_string(buf, sizeof buf, a) ? buf : "?";
}
} // namespace

TEST(NetflowImport, FlowsArriveOnceWithFieldsTimesAndTheExporterFilter)
{
    IN_NAMESPACE();
    Collected fromV4, fromV6;
    Netflow v4, v6;
    const int portV4 = testnet::freeUdpPort();
    int portV6;
    do
        portV6 = testnet::freeUdpPort();
    while (portV6 == portV4);
    ASSERT_TRUE(v4.start(portV4, " 127.0.0.1 ", fromV4.receiver()));
    ASSERT_TRUE(v6.start(portV6, "0:0:0:0:0:0:0:1", fromV6.receiver()));
    // Datagrams sent before the collectors listen would be lost.
    ASSERT_TRUE(waitFor([&] { return v4.listening() && v6.listening(); }, 30s));
    // The collector's print plug-in starts a while after the collector listens, and records
    // that arrive before it are lost: one record to each, once it is through, shows both ready.
    constexpr int kWarmUp = 9999;
    ASSERT_TRUE(waitFor(
        [&] {
            send("127.0.0.1", portV4, kWarmUp, 1);
            send("::1", portV6, kWarmUp, 1);
            return waitFor([&] { return fromV4.size() > 0 && fromV6.size() > 0; }, 11s);
        },
        40s));
    const int64_t before = time(nullptr);
    send("127.0.0.1", portV4, 0, 3000);
    send("127.0.0.1", portV4, 5000, 60, "127.0.0.2"); // another exporter: dropped
    const int64_t after = time(nullptr);
    send("::1", portV6, 7000, 40);
    send("127.0.0.1", portV6, 8000, 40); // an IPv4 exporter on the IPv6 filter: dropped
    // One refresh is 10 s; the records may straddle two.
    ASSERT_TRUE(waitFor([&] { return fromV4.size() >= 3000 && fromV6.size() >= 40; }, 60s))
        << fromV4.size() << " " << fromV6.size() << "\n" << collectorLog();
    std::this_thread::sleep_for(500ms);
    v4.stop();
    v6.stop();
    fromV4.byIndex.erase(kWarmUp);
    fromV6.byIndex.erase(kWarmUp);

    ASSERT_EQ(fromV4.byIndex.size(), 3000u);
    for (const auto &[index, records] : fromV4.byIndex) {
        ASSERT_LT(index, 3000) << "a record of the filtered exporter";
        ASSERT_EQ(records.size(), 1u) << index;
        const flow_t &f = records.front();
        const int prot = (int[]){6, 17, 1}[index % 3];
        EXPECT_EQ(text(f.hdr.src_ip),
                  "10.99." + std::to_string(index >> 8) + "." + std::to_string(index & 255));
        EXPECT_EQ(text(f.hdr.dst_ip),
                  "198.18." + std::to_string(index >> 8) + "." + std::to_string(index & 255));
        EXPECT_EQ(f.hdr.prot, prot);
        EXPECT_EQ(f.hdr.src_port, prot == 1 ? 0 : 1024 + index);
        EXPECT_EQ(f.hdr.dst_port, prot == 1 ? 0 : 80 + index % 1000);
        EXPECT_EQ(f.packets_out, uint64_t(index + 1));
        EXPECT_EQ(f.bytes_out, uint64_t(index + 1) * 100);
        // The sender dates each first packet 5 s before it sends, the last one 1 s later (a
        // zone error would be hours).
        EXPECT_GE(f.ts_start.tv_sec, before - 5 - 1) << index;
        EXPECT_LE(f.ts_start.tv_sec, after - 5 + 1) << index;
        EXPECT_EQ(f.ts_end.tv_sec - f.ts_start.tv_sec, 1) << index;
    }
    ASSERT_EQ(fromV6.byIndex.size(), 40u);
    for (const auto &[index, records] : fromV6.byIndex)
        EXPECT_TRUE(index >= 7000 && index < 7040 && records.size() == 1) << index;
}

TEST(NetflowImport, APortInUseOrUnusableFailsWithoutLeavingAChild)
{
    IN_NAMESPACE();
    const QString conf = *Netflow::configPath();
    {
        QFile f(conf);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("marker\n");
    }
    // Held by an IPv4 socket: refused before anything is written or started.
    const int held = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::getsockname(held, reinterpret_cast<sockaddr *>(&a), &len);
    Netflow n;
    EXPECT_FALSE(n.start(ntohs(a.sin_port), "", {}));
    EXPECT_EQ(children(), 0);
    QFile f(conf);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "marker\n");
    ::close(held);

    // Held by an IPv6-only socket, which the IPv4 check cannot see: the collector cannot
    // listen and ends, which is a failed start.
    const int held6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(held6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    len = sizeof b;
    ASSERT_EQ(::bind(held6, reinterpret_cast<sockaddr *>(&b), sizeof b), 0);
    ::getsockname(held6, reinterpret_cast<sockaddr *>(&b), &len);
    std::atomic<int> told{0};
    Netflow n6;
    n6.setEndHandler([&](bool, const QString &) { ++told; });
    EXPECT_FALSE(n6.start(ntohs(b.sin6_port), "", {}));
    EXPECT_EQ(n6.collectorPid(), -1);
    EXPECT_EQ(children(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(told, 0); // the failure is start's answer, not a later report
    ::close(held6);
}

TEST(NetflowImport, StopsAreBoundedAndLeaveNoProcessOfTheGroup)
{
    IN_NAMESPACE();
    pid_t pid;
    {
        Netflow n;
        ASSERT_TRUE(n.start(testnet::freeUdpPort(), "", {}));
        pid = n.collectorPid();
        ASSERT_GT(pid, 0);
        // The collector and its print plug-in share the group.
        EXPECT_TRUE(waitFor([&] { return ChildProcess::groupMembers(pid).size() >= 2; }, 5s));
        const auto begin = std::chrono::steady_clock::now();
        n.stop();
        // The grace before SIGKILL and the wait for the group, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 6s);
        EXPECT_FALSE(ChildProcess::groupAlive(pid));
        n.stop(); // again: nothing
        Netflow never;
        never.stop();
    }
    {
        // Dropped while running: the destructor ends it.
        auto n = std::make_unique<Netflow>();
        ASSERT_TRUE(n->start(testnet::freeUdpPort(), "", {}));
        pid = n->collectorPid();
        n.reset();
        EXPECT_FALSE(ChildProcess::groupAlive(pid));
    }
    // A collector that ends on its own is reported as such.
    std::atomic<int> told{0};
    std::atomic<bool> failedStart{true};
    Netflow n;
    n.setEndHandler([&](bool failed, const QString &) {
        failedStart = failed;
        ++told;
    });
    ASSERT_TRUE(n.start(testnet::freeUdpPort(), "", {}));
    ::kill(n.collectorPid(), SIGKILL);
    EXPECT_TRUE(waitFor([&] { return told == 1; }, 5s));
    EXPECT_FALSE(failedStart);
    n.stop();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(children(), 0);
}

int main(int argc, char **argv)
{
    if (testnet::inChild(CHILD_ENV)) {
        static QTemporaryDir root;
        testenv::useXdgRoot(QFile::encodeName(root.path()));
        setenv("TZ", kZone, 1);
        tzset();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
