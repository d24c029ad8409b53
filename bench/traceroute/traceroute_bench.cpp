// A complete 9-hop trace through a chain of 8 router namespaces (ICMP rate limits off): the
// trace engine's time (3 probes per hop, one probe in flight at a time, text rebuilt after
// every answer) beside the system's "traceroute -I -n -q 3" on the same chain in the same run;
// and the engine's TCP trace, whose answers come through the capture, over IPv4 and IPv6.
#include "HelperProcess.h"
#include "PathlarkHelper.h"
#include "TraceRoute.h"
#include "testnet.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>

#include <memory>
#include <vector>

namespace
{

constexpr int ROUTERS = 8;

// client - r1 - ... - r8 - target; link i joins namespace i and i+1 in 10.99.(200+i).0/24 and
// fd99:(200+i)::/64.
struct Chain {
    std::vector<std::unique_ptr<testnet::ScopedNetns>> ns;
    std::string target = "10.99." + std::to_string(200 + ROUTERS) + ".2";
    std::string target6 = "fd99:" + std::to_string(200 + ROUTERS) + "::2";

    Chain()
    {
        for (int i = 0; i <= ROUTERS + 1; ++i)
            ns.push_back(std::make_unique<testnet::ScopedNetns>("trc" + std::to_string(i)));
        for (int i = 0; i <= ROUTERS; ++i) {
            const std::string net = "10.99." + std::to_string(200 + i) + ".";
            const std::string net6 = "fd99:" + std::to_string(200 + i) + "::";
            ns[i]->ip("link add up0 type veth peer name dn0 netns " + ns[i + 1]->name());
            ns[i]->ip("addr add " + net + "1/24 dev up0");
            ns[i + 1]->ip("addr add " + net + "2/24 dev dn0");
            ns[i]->ip("-6 addr add " + net6 + "1/64 dev up0 nodad");
            ns[i + 1]->ip("-6 addr add " + net6 + "2/64 dev dn0 nodad");
            ns[i]->ip("link set up0 up");
            ns[i + 1]->ip("link set dn0 up");
        }
        for (int k = 0; k <= ROUTERS; ++k) {
            const std::string up = std::to_string(200 + k), down = std::to_string(200 + k - 1);
            ns[k]->ip("route add default via 10.99." + up + ".2");
            ns[k]->ip("-6 route add default via fd99:" + up + "::2");
            for (int j = 0; j < k - 1; ++j) {
                const std::string back = std::to_string(200 + j);
                ns[k]->ip("route add 10.99." + back + ".0/24 via 10.99." + down + ".1");
                ns[k]->ip("-6 route add fd99:" + back + "::/64 via fd99:" + down + "::1");
            }
            if (k > 0)
                testnet::run(ns[k]->exec() +
                             "sysctl -qw net.ipv4.ip_forward=1 "
                             "net.ipv6.conf.all.forwarding=1 net.ipv6.icmp.ratelimit=0");
        }
        const std::string last = std::to_string(200 + ROUTERS);
        ns[ROUTERS + 1]->ip("route add default via 10.99." + last + ".1");
        ns[ROUTERS + 1]->ip("-6 route add default via fd99:" + last + "::1");
        testnet::run(ns[ROUTERS + 1]->exec() + "sysctl -qw net.ipv6.icmp.ratelimit=0");
        testnet::run(ns[0]->exec() + "ping -c1 -W2 " + target + " >/dev/null");
        testnet::run(ns[0]->exec() + "ping -6 -c1 -W2 " + target6 + " >/dev/null");
    }
    const std::string &client() const { return ns[0]->name(); }
};

Chain *chain = nullptr;
helpertest::HelperProcess *helper = nullptr;

// ICMP (protocol 1) through ordinary sockets, or TCP (6) to a closed port, whose answers come
// through the capture; to the target's IPv4 or IPv6 address.
void trace(benchmark::State &state, uint32_t protocol, bool ipv6)
{
    testnet::Enter in(chain->client());
    const std::string &target = ipv6 ? chain->target6 : chain->target;
    nadr dst{};
    string_to_address(target.c_str(), &dst);
    Mutex mutex;
    Condition condition;
    size_t answers = 0;
    for (auto _ : state) {
        auto opts = std::make_shared<traceroute_opts>();
        opts->hostName = QString::fromStdString(target);
        opts->trace_type = protocol;
        opts->trace_port = 80;
        opts->use_ipv6 = ipv6;
        opts->probes = 3;
        opts->timeout = 1000;
        opts->payload = 64;
        opts->maxhops = 12;
        TraceContext ctx;
        ctx.mutex = &mutex;
        ctx.condition = &condition;
        ctx.running = [] { return true; };
        ctx.cancelled = [] { return false; };
        ctx.setText = [](const QString &, bool) {};
        ctx.address = dst;
        // The TCP trace sends and captures on the interface the route to the target leaves by.
        char intf[16] = {};
        if (net_getsourceaddress(&ctx.src_ip, dst) == 0 && net_getsourceinterface(intf, dst) == 0)
            ctx.source_interface = QString::fromLatin1(intf);
        TraceLookups plain = TraceLookups::services();
        plain.name = nullptr;
        plain.asn = nullptr;
        plain.isBogon = nullptr;
        plain.pending = nullptr;
        TraceRoute trace(std::move(ctx), opts, plain);
        if (protocol == IPPROTO_TCP)
            trace.tcpTraceroute(dst);
        else
            trace.icmp_udpTraceroute(dst);
        if (trace.lastResponse() != TRACE_REACHED)
            state.SkipWithError("trace did not reach the target");
        answers = trace.results().size();
    }
    state.counters["answers"] = double(answers);
}

void BM_PathlarkTrace(benchmark::State &state)
{
    trace(state, IPPROTO_ICMP, false);
}
void BM_PathlarkTcpTrace(benchmark::State &state)
{
    trace(state, IPPROTO_TCP, state.range(0) == 6);
}

void BM_SystemTraceroute(benchmark::State &state)
{
    const std::string cmd = "ip netns exec " + chain->client() +
                            " traceroute -I -n -q 3 -w 1 -m 30 " + chain->target + " >/dev/null";
    for (auto _ : state) {
        if (testnet::run(cmd) != 0)
            state.SkipWithError("traceroute failed");
    }
}

BENCHMARK(BM_PathlarkTrace)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SystemTraceroute)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_PathlarkTcpTrace)
    ->ArgName("ip")
    ->Arg(4)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Caught here so that the namespaces and the helper made so far are taken down on the way
    // out; an uncaught exception would end the process without unwinding.
    try {
        Chain c;
        chain = &c;
        helpertest::HelperProcess h(c.client());
        helper = &h;
        PathlarkHelper::shared().start(QString::fromStdString(h.socket()));
        benchmark::RunSpecifiedBenchmarks();
        PathlarkHelper::shared().shutdown();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "traceroute_bench: %s (run as root)\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
