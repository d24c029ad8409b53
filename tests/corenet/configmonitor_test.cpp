// The configuration monitor over rtnetlink. The whole process runs inside a private namespace
// (entered before the monitor, the bus or any queue thread exists, so all of them inherit it):
// changes made there are the only ones the monitor hears.
#include "Bus.h"
#include "CorenetTestEnv.h"
#include "NetworkConfigMonitor.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace
{
using corenettest::text;
using corenettest::waitFor;

constexpr double kSettle = 1.0; // seconds between the first message of a burst and the rebuild

class Counter : public Listener
{
public:
    void listenForMessage(const QString &key, const BusObject &) override
    {
        if (key == KEY_NETCONFIG)
            ++count;
    }
    QString listenDescription() const override { return QStringLiteral("netconfig counter"); }
    std::atomic<int> count{0};
};

struct Lab {
    QTemporaryDir state;
    testnet::ScopedNetns ns{"ncfg"};
    std::unique_ptr<testnet::Enter> in;
    Counter counter;

    Lab()
    {
        qputenv("XDG_STATE_HOME", state.path().toUtf8());
        ns.ip("link set lo up");
        ns.ip("link add d0 type veth peer name d1");
        ns.ip("link set d0 addrgenmode none");
        ns.ip("link set d1 addrgenmode none");
        ns.ip("addr add 169.254.7.7/16 dev d0");
        ns.ip("addr add 10.99.222.5/24 dev d0");
        ns.ip("addr add fe80::5/64 dev d0 nodad");
        ns.ip("link set d1 up");
        ns.ip("link set d0 up");
        in = std::make_unique<testnet::Enter>(ns.name()); // this (main) thread, for good
        AddListener(KEY_NETCONFIG, &counter);
    }
    ~Lab()
    {
        RemoveListener(&counter);
        in.reset();
    }
};

corenettest::SharedLab<Lab> lab([] { NetworkConfigMonitor::shared().stop(); });

NetworkConfigMonitor &monitor()
{
    lab();
    NetworkConfigMonitor &m = NetworkConfigMonitor::shared();
    m.setSettleDelay(kSettle);
    return m;
}

// Waits until no broadcast has come for a settle period and then zeroes the count.
void quiet()
{
    int last = -1;
    while (last != lab().counter.count) {
        last = lab().counter.count;
        std::this_thread::sleep_for(std::chrono::milliseconds(int(kSettle * 1000) + 300));
    }
    lab().counter.count = 0;
}

} // namespace

TEST(NetworkConfigMonitor, FirstUseBuildsAndBroadcastsOnce)
{
    NetworkConfigMonitor &m = monitor();
    EXPECT_TRUE(m.monitoring());
    EXPECT_GE(m.sequence(), 1);
    ASSERT_TRUE(m.currentDevices());
    EXPECT_TRUE(m.devices()->getdevicenames(0).contains("d0"));
    EXPECT_TRUE(waitFor([] { return lab().counter.count >= 1; }, 20s));
    std::this_thread::sleep_for(300ms);
    if (m.sequence() == 1) {
        EXPECT_EQ(lab().counter.count, 1);
    }
    QFile logFile(qEnvironmentVariable("XDG_STATE_HOME") + "/pathlark/pathlark.log");
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(logFile.readAll().contains("SystemConfiguration monitor scheduled"));
}

TEST(NetworkConfigMonitor, OneBroadcastForAnAddressAdded)
{
    NetworkConfigMonitor &m = monitor();
    quiet();
    const std::shared_ptr<const NetworkDevices> before = m.devices();
    const int64_t seq = m.sequence();
    lab().ns.ip("addr add 10.99.223.5/32 dev lo");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([] { return lab().counter.count >= 1; }, 20s));
    // Not before the settle time: the timer absorbs the rest of the burst.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(int(kSettle * 900)));
    std::this_thread::sleep_for(std::chrono::milliseconds(int(kSettle * 1000) + 500));
    EXPECT_EQ(lab().counter.count, 1);
    EXPECT_EQ(m.sequence(), seq + 1);
    // The new snapshot holds the address; the one taken before stays as it was.
    bool found = false;
    for (const netmask_t &a : m.devices()->getinterfaceaddresses("lo").value_or(QList<netmask_t>{}))
        found |= text(a.addr) == "10.99.223.5";
    EXPECT_TRUE(found);
    bool foundBefore = false;
    for (const netmask_t &a : before->getinterfaceaddresses("lo").value_or(QList<netmask_t>{}))
        foundBefore |= text(a.addr) == "10.99.223.5";
    EXPECT_FALSE(foundBefore);
}

TEST(NetworkConfigMonitor, BurstOfTenChangesAtMostTwoBroadcasts)
{
    monitor();
    quiet();
    std::string batch;
    for (int i = 0; i < 10; ++i)
        batch += "addr add 10.99.224." + std::to_string(i + 1) + "/32 dev lo\n";
    ASSERT_EQ(testnet::run("printf '" + batch + "' | ip -n " + lab().ns.name() + " -batch -"), 0);
    ASSERT_TRUE(waitFor([] { return lab().counter.count >= 1; }, 20s));
    std::this_thread::sleep_for(std::chrono::milliseconds(int(kSettle * 2000) + 500));
    EXPECT_GE(lab().counter.count, 1);
    EXPECT_LE(lab().counter.count, 2);
}

TEST(NetworkConfigMonitor, DeviceAddressSkipsLinkLocal)
{
    NetworkConfigMonitor &m = monitor();
    quiet();
    const auto v4 = m.deviceAddress(AF_INET, "d0");
    ASSERT_TRUE(v4);
    EXPECT_EQ(text(*v4), "10.99.222.5");
    EXPECT_FALSE(m.deviceAddress(AF_INET6, "d0")); // only fe80::5
    EXPECT_FALSE(m.deviceAddress(AF_INET, "nosuch"));
    // Every call rebuilds and broadcasts.
    EXPECT_TRUE(waitFor([] { return lab().counter.count >= 3; }, 20s));
    lab().ns.ip("addr add fd99:222::5/64 dev d0 nodad");
    const auto v6 = m.deviceAddress(AF_INET6, "d0");
    ASSERT_TRUE(v6);
    EXPECT_EQ(text(*v6), "fd99:222::5");
}

TEST(NetworkConfigMonitor, StopDropsTheTableForGood)
{
    NetworkConfigMonitor &m = monitor();
    const std::shared_ptr<const NetworkDevices> kept = m.devices();
    m.stop();
    EXPECT_FALSE(m.monitoring());
    EXPECT_FALSE(m.currentDevices());
    EXPECT_TRUE(m.devices()->getdevicenames(0).isEmpty()); // readers fall back to an empty table
    EXPECT_TRUE(kept->getdevicenames(0).contains("d0"));   // a snapshot held stays usable
    quiet();
    m.update();
    EXPECT_FALSE(m.deviceAddress(AF_INET, "d0"));
    lab().ns.ip("addr add 10.99.225.5/32 dev lo");
    std::this_thread::sleep_for(std::chrono::milliseconds(int(kSettle * 1000) + 500));
    EXPECT_EQ(lab().counter.count, 0);
    EXPECT_FALSE(m.currentDevices());
}
