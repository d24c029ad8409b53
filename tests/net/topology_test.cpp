// The shared topology passes traffic end to end through both routers, in both families.
#include "testnet.h"

#include <gtest/gtest.h>

using testnet::Topology;

TEST(Topology, PingThroughBothRouters)
{
    const auto &t = Topology::get();
    for (const char *dst : {"10.99.3.2", "fd99:3::2"}) {
        std::string out;
        EXPECT_EQ(testnet::run(t.exec("client") + "ping -n -c 2 -i 0.2 -W 1 " + dst, &out), 0) << out;
        // Two routers: the reply comes back with the target's TTL less two.
        EXPECT_NE(out.find(std::string("ttl=62")), std::string::npos) << out;
    }
}

TEST(Topology, EnterMovesOnlyThisThread)
{
    testnet::ScopedNetns ns("enter");
    ns.ip("link add d0 type veth peer d1"); // no dummy module on every kernel
    {
        testnet::Enter in(ns.name());
        std::string out;
        // A program started from here inherits the namespace of this thread.
        testnet::run("ip -o link show d0", &out);
        EXPECT_NE(out.find("d0"), std::string::npos);
    }
    std::string out;
    testnet::run("ip -o link show d0 2>&1", &out);
    EXPECT_EQ(out.find("d0:"), std::string::npos);
}
