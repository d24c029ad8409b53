// DNS lookups with time-outs: per-server handles against dnsmasq and a silent server in a
// namespace of the test's own, the system configuration in a child process run with
// "ip netns exec" (which mounts the namespace's resolv.conf), and the answer reader on crafted
// replies.
#include "dns_lab.h"
#include "nadr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using clk = std::chrono::steady_clock;

// Set in the child process that runs the system-configuration checks inside the namespace.
bool inChild()
{
    return getenv("PATHLARK_DNS_CHILD") != nullptr;
}

// The laboratory, made on first use (the child process and the answer-reader tests need none)
// and removed after the last test.
std::unique_ptr<DnsLab> g_lab_owner;

DnsLab *lab()
{
    if (!g_lab_owner && !inChild())
        g_lab_owner = std::make_unique<DnsLab>();
    return g_lab_owner.get();
}

class LabEnvironment : public ::testing::Environment
{
public:
    void TearDown() override { g_lab_owner.reset(); }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new LabEnvironment);

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

std::string text(const nadr &a)
{
    char buf[64];
    return address_to_string(buf, sizeof buf, a) ? buf : "?";
}

std::vector<std::string> texts(const nadr *a, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(text(a[i]));
    return out;
}

// Where the process file system is reached (a test that hides /proc keeps a copy elsewhere).
std::string g_proc = "/proc";

// Threads of this process whose names start with prefix.
int threadsNamed(const std::string &prefix)
{
    int n = 0;
    const std::string tasks = g_proc + "/self/task/";
    DIR *d = opendir(tasks.c_str());
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(tasks + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

// The library's lookup workers busy with a query.
int lookupThreads()
{
    return threadsNamed("dns.lookup");
}

bool waitNoLookupThreads(int ms)
{
    const auto end = clk::now() + std::chrono::milliseconds(ms);
    while (lookupThreads() != 0) {
        if (clk::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int64_t msSince(clk::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count();
}

// Tests run on this thread inside the laboratory's namespace (in the parent process only).
class DnsLab_ : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (inChild())
            GTEST_SKIP() << "runs in the test process only";
        ASSERT_NE(lab(), nullptr);
        m_enter = std::make_unique<testnet::Enter>(lab()->ns());
    }
    void TearDown() override { m_enter.reset(); }
    std::unique_ptr<testnet::Enter> m_enter;
};

// The same, with a handle on the server named by the parameter.
class DnsServerHandle : public DnsLab_, public ::testing::WithParamInterface<const char *>
{
protected:
    void SetUp() override
    {
        DnsLab_::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_handle = dns_open_handle(addr(GetParam()));
        ASSERT_NE(m_handle, nullptr);
    }
    void TearDown() override
    {
        dns_close_handle(m_handle);
        DnsLab_::TearDown();
    }

    dnshandle *m_handle = nullptr;
};

struct NameCase {
    const char *name;
    int count;
    int result;
    std::vector<std::string> expect; // exact addresses in order; empty: checked by the case
};

TEST_P(DnsServerHandle, LooksUpNames)
{
    const std::vector<NameCase> cases = {
        {"v4.pl.test", 16, 1, {"10.99.53.10"}},
        {"both.pl.test", 16, 2, {"10.99.53.11", "fd99:53::11"}},
        {"both.pl.test", 2, 2, {"10.99.53.11", "fd99:53::11"}},
        {"v6only.pl.test", 16, 1, {"fd99:53::20"}},
        {"V4.PL.TEST", 16, 1, {"10.99.53.10"}},
        {"missing.pl.test", 16, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " count " + std::to_string(c.count));
        nadr out[32];
        int elapsed = -7, ttl = -7;
        const int n = dnslookupname(m_handle, c.name, out, c.count, 3000, &elapsed, &ttl);
        ASSERT_EQ(n, c.result) << getlastnetworkerror();
        if (n < 0) {
            EXPECT_EQ(ttl, DNS_NO_TTL);
            EXPECT_STRNE(getlastnetworkerror(), "");
            continue;
        }
        EXPECT_EQ(texts(out, n), c.expect);
        EXPECT_EQ(ttl, DnsLab::TTL);
        EXPECT_GT(elapsed, 0);
        EXPECT_LT(elapsed, 3000000);
        for (int i = 0; i < n; ++i)
            if (out[i].family == AF_INET) { // IPv4 values keep their 12 unused bytes zero
                for (int b = 4; b < 16; ++b)
                    EXPECT_EQ(out[i].addr[b], 0);
            }
    }
}

TEST_P(DnsServerHandle, NumericNameAsksNothingAndLeavesOutputsAlone)
{
    for (const char *numeric : {"192.0.2.1", "2001:db8::7"}) {
        // This server's handle and the system's.
        for (dnshandle *h : {m_handle, static_cast<dnshandle *>(nullptr)}) {
            nadr out[4];
            int elapsed = -7, ttl = -7;
            ASSERT_EQ(dnslookupname(h, numeric, out, 4, 1000, &elapsed, &ttl), 1);
            EXPECT_EQ(text(out[0]), numeric);
            EXPECT_EQ(elapsed, -7);
            EXPECT_EQ(ttl, -7);
        }
    }
    EXPECT_EQ(lab()->queryLog().find("192.0.2.1"), std::string::npos);
    EXPECT_EQ(lab()->queryLog().find("2001:db8::7"), std::string::npos);
}

TEST_P(DnsServerHandle, FortyRecordsKeepThirtyTwo)
{
    nadr out[40];
    int ttl = 0;
    ASSERT_EQ(dnslookupname(m_handle, "many.pl.test", out, 40, 3000, nullptr, &ttl), 32);
    std::set<std::string> seen;
    for (const auto &t : texts(out, 32)) {
        EXPECT_EQ(t.rfind("10.99.54.", 0), 0u) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_EQ(ttl, DnsLab::TTL);
}

struct AddrCase {
    const char *address;
    size_t size;
    int result;
    const char *name;
};

TEST_P(DnsServerHandle, LooksUpAddresses)
{
    const std::vector<AddrCase> cases = {
        {"10.99.53.10", 256, 0, "v4.pl.test"},
        {"fd99:53::11", 256, 0, "both.pl.test"},
        // The PTR name needs all 32 half-bytes, trailing zeros included.
        {"fd99:53::1:0", 256, 0, "zero6.pl.test"},
        {"10.99.53.10", 5, 0, "v4.p"}, // cut to the buffer
        {"10.99.53.99", 256, -1, ""},
        {"fd99:53::99", 256, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        char buf[256];
        memset(buf, 'x', sizeof buf);
        int elapsed = -7, ttl = -7;
        ASSERT_EQ(dnslookupaddr(m_handle, buf, c.size, 3000, &elapsed, &ttl, addr(c.address)),
                  c.result);
        EXPECT_STREQ(buf, c.name);
        EXPECT_EQ(ttl, c.result == 0 ? DnsLab::TTL : DNS_NO_TTL);
        EXPECT_GT(elapsed, 0);
    }
}

TEST_P(DnsServerHandle, ConcurrentLookupsOnOneHandle)
{
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    const std::string ns = lab()->ns();
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&, i] {
            testnet::Enter inside(ns);
            nadr out[4];
            const int n = dnslookupname(m_handle, i % 2 ? "v4.pl.test" : "both.pl.test", out, 4,
                                        10000, nullptr, nullptr);
            if (n == (i % 2 ? 1 : 2))
                ++good;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(good.load(), 12);
    EXPECT_TRUE(waitNoLookupThreads(3000));
}

INSTANTIATE_TEST_SUITE_P(Servers, DnsServerHandle,
                         ::testing::Values(DnsLab::SERVER4, DnsLab::SERVER6),
                         [](const auto &info) { return info.index == 0 ? "IPv4" : "IPv6"; });

using DnsQueries = DnsLab_;

// With room for one address and an A record there, the AAAA query is never sent.
TEST_F(DnsQueries, CountOneAsksOnlyForA)
{
    dnshandle *h = dns_open_handle(addr(DnsLab::SERVER4));
    nadr out[2];
    ASSERT_EQ(dnslookupname(h, "count1.pl.test", out, 1, 3000, nullptr, nullptr), 1);
    EXPECT_EQ(text(out[0]), "10.99.53.12");
    // A later query marks the point up to which the log is complete.
    ASSERT_EQ(dnslookupname(h, "marker-count1.pl.test", out, 2, 3000, nullptr, nullptr), -1);
    dns_close_handle(h);
    ASSERT_TRUE(lab()->waitForLog("query[AAAA] marker-count1.pl.test", 3000));
    const std::string log = lab()->queryLog();
    EXPECT_NE(log.find("query[A] count1.pl.test"), std::string::npos);
    EXPECT_EQ(log.find("query[AAAA] count1.pl.test"), std::string::npos);
}

// The slow relay answers as the dnsmasq does, every query RELAY_DELAY_MS late, on each of its
// addresses.
TEST_F(DnsQueries, RelayAnswersLate)
{
    for (int i : {0, DnsLab::RELAYS - 1}) {
        dnshandle *h = dns_open_handle(addr(DnsLab::relayAddress(i).c_str()));
        nadr out[4];
        int elapsed = 0;
        const auto t0 = clk::now();
        ASSERT_EQ(dnslookupname(h, "both.pl.test", out, 4, 3000, &elapsed, nullptr), 2) << i;
        EXPECT_EQ(texts(out, 2), (std::vector<std::string>{"10.99.53.11", "fd99:53::11"}));
        EXPECT_GE(elapsed, DnsLab::RELAY_DELAY_MS * 1000) << i;
        // Far from the time-out: one answer per query, not a retry.
        EXPECT_LT(elapsed, 1000 * 1000) << i;
        EXPECT_GE(msSince(t0), 2 * DnsLab::RELAY_DELAY_MS) << i;
        dns_close_handle(h);
    }
}

// 40 A records do not fit in 512 bytes: the truncated UDP answer is asked again over TCP, and
// the first 32 of the full answer are kept.
TEST_F(DnsQueries, TruncatedAnswerIsAskedAgainOverTcp)
{
    dnshandle *h = dns_open_handle(addr(DnsLab::SMALL4));
    nadr out[40];
    int ttl = 0;
    ASSERT_EQ(dnslookupname(h, "many.pl.test", out, 40, 3000, nullptr, &ttl), 32)
        << getlastnetworkerror();
    std::set<std::string> seen;
    for (const auto &t : texts(out, 32))
        seen.insert(t);
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_EQ(dnslookupname(h, "v4.pl.test", out, 40, 3000, nullptr, nullptr), 1);
    dns_close_handle(h);
}

TEST_F(DnsQueries, BadArgumentsAreRefused)
{
    nadr none{};
    EXPECT_EQ(dns_open_handle(none), nullptr);
    EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");
    dns_close_handle(nullptr);

    dnshandle *h = dns_open_handle(addr(DnsLab::SERVER4));
    nadr out[2];
    char buf[64];
    EXPECT_EQ(dnslookupname(h, "v4.pl.test", out, 0, 1000, nullptr, nullptr), -1);
    EXPECT_EQ(dnslookupname(h, nullptr, out, 2, 1000, nullptr, nullptr), -1);
    EXPECT_EQ(dnslookupname(h, "", out, 2, 1000, nullptr, nullptr), -1);
    const std::string long_name(300, 'a');
    EXPECT_EQ(dnslookupname(h, long_name.c_str(), out, 2, 1000, nullptr, nullptr), -1);
    // A label over 63 characters cannot be put in a query.
    const std::string long_label = std::string(70, 'b') + ".pl.test";
    EXPECT_EQ(dnslookupname(h, long_label.c_str(), out, 2, 1000, nullptr, nullptr), -1);
    EXPECT_EQ(dnslookupname(h, "a..b.pl.test", out, 2, 1000, nullptr, nullptr), -1);
    EXPECT_NE(std::string(getlastnetworkerror()).find("a..b.pl.test"), std::string::npos);
    // No limit at all is allowed too.
    EXPECT_EQ(dnslookupname(h, "v4.pl.test", out, 2, -1, nullptr, nullptr), 1);
    EXPECT_EQ(dnslookupaddr(h, buf, sizeof buf, 1000, nullptr, nullptr, none), -1);
    EXPECT_EQ(dnslookupaddr(h, buf, 0, 1000, nullptr, nullptr, addr("10.99.53.10")), -1);
    dns_close_handle(h);
    EXPECT_TRUE(waitNoLookupThreads(3000));
}

// A server that never answers: the call gives -1 at its time-out (within 50 ms). Scheduling on a
// loaded machine can delay any single wake-up, so the best of three tries is held to that; a
// fault such as waiting for the worker's own one-second query fails every try.
TEST_F(DnsQueries, SilentServerTimesOutOnTime)
{
    std::vector<int64_t> tries;
    for (int i = 0; i < 3; ++i) {
        dnshandle *h = dns_open_handle(addr(DnsLab::SILENT4));
        nadr out[4];
        int elapsed = -7, ttl = -7;
        const auto t0 = clk::now();
        EXPECT_EQ(dnslookupname(h, "v4.pl.test", out, 4, 400, &elapsed, &ttl), -1);
        const int64_t took = msSince(t0);
        dns_close_handle(h);
        EXPECT_GE(took, 400);
        EXPECT_EQ(elapsed, 0); // nothing answered: no duration
        EXPECT_EQ(ttl, DNS_NO_TTL);
        EXPECT_NE(std::string(getlastnetworkerror()).find("timed out"), std::string::npos);
        tries.push_back(took);
        if (took <= 450)
            break;
    }
    EXPECT_LE(*std::min_element(tries.begin(), tries.end()), 450)
        << "every try ended late: " << ::testing::PrintToString(tries);
    EXPECT_TRUE(waitNoLookupThreads(3000));
}

// A server handle's query ends with its caller's limit and leaves nothing running, so the next
// lookup asks at once; a caller that finds the handle busy gives up at its own limit without
// asking, and the handle can be closed as soon as its callers are done.
TEST_F(DnsQueries, SilentServerNextLookupAndBusyHandle)
{
    const int before = lab()->silentReads();
    dnshandle *h = dns_open_handle(addr(DnsLab::SILENT4));
    nadr out[4];

    auto t0 = clk::now();
    EXPECT_EQ(dnslookupname(h, "v4.pl.test", out, 4, 400, nullptr, nullptr), -1);
    auto took = msSince(t0);
    EXPECT_GE(took, 400);
    EXPECT_LE(took, 600);
    EXPECT_NE(std::string(getlastnetworkerror()).find("timed out"), std::string::npos);
    EXPECT_EQ(lookupThreads(), 0);

    char buf[64] = "x";
    std::thread holder([&] {
        EXPECT_EQ(dnslookupaddr(h, buf, sizeof buf, 800, nullptr, nullptr, addr("10.99.53.10")),
                  -1);
    });
    const auto asked = clk::now() + std::chrono::seconds(1);
    while (lab()->silentReads() - before < 2 && clk::now() < asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(lab()->silentReads() - before, 2) << "the holder's query never arrived";

    t0 = clk::now();
    EXPECT_EQ(dnslookupname(h, "both.pl.test", out, 4, 300, nullptr, nullptr), -1);
    took = msSince(t0);
    EXPECT_GE(took, 300);
    EXPECT_LE(took, 500);
    holder.join();
    EXPECT_STREQ(buf, "");
    dns_close_handle(h);
    // The first lookup and the holder asked; the busy caller did not.
    EXPECT_EQ(lab()->silentReads() - before, 2);
}

// A single lookup with a longer limit ends with it, and nothing outlives the caller.
TEST_F(DnsQueries, QueryIsBoundedByTheCallersLimit)
{
    dnshandle *h = dns_open_handle(addr(DnsLab::SILENT4));
    nadr out[4];
    const auto t0 = clk::now();
    EXPECT_EQ(dnslookupname(h, "v4.pl.test", out, 4, 1200, nullptr, nullptr), -1);
    const auto took = msSince(t0);
    EXPECT_GE(took, 1200);
    EXPECT_LE(took, 1400);
    EXPECT_EQ(lookupThreads(), 0);
    dns_close_handle(h);
}

TEST_F(DnsQueries, LockWaitTimesOutOrWakes)
{
    lock l;
    l.acquire();
    auto t0 = clk::now();
    EXPECT_EQ(l.wait(60), 1);
    EXPECT_GE(msSince(t0), 60);
    l.release();

    std::atomic<bool> waiting{false};
    std::thread waker([&] {
        while (!waiting.load())
            std::this_thread::yield();
        l.acquire(); // taken once the waiter sleeps
        l.broadcast();
        l.release();
    });
    l.acquire();
    waiting = true;
    t0 = clk::now();
    EXPECT_EQ(l.wait(5000), 0);
    EXPECT_LT(msSince(t0), 4000);
    l.release();
    waker.join();
}

// ---- the system configuration, checked in a child process inside the namespace ----

TEST(DnsSystem, ChildInNamespace)
{
    if (inChild())
        GTEST_SKIP() << "this is the child";
    ASSERT_NE(lab(), nullptr);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    const int rc = testnet::run("ip netns exec " + lab()->ns() + " env PATHLARK_DNS_CHILD=1 " +
                                    self + " --gtest_filter='DnsSystemChild.*' 2>&1",
                                &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
    EXPECT_NE(out.find("8 tests from 1 test suite ran"), std::string::npos) << out;
}

class DnsSystemChild : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!inChild())
            GTEST_SKIP() << "runs in the child of DnsSystem.ChildInNamespace";
    }
};

TEST_F(DnsSystemChild, DefaultServers)
{
    nadr servers[4]{};
    ASSERT_EQ(dnsdefaultservers(servers, 4), 3);
    EXPECT_EQ(texts(servers, 3),
              (std::vector<std::string>{DnsLab::SERVER4, DnsLab::SERVER6, DnsLab::SILENT4}));
    nadr two[2]{};
    EXPECT_EQ(dnsdefaultservers(two, 2), 2);
    EXPECT_EQ(dnsdefaultservers(nullptr, 0), 0);
}

TEST_F(DnsSystemChild, NamesWithTheSystemConfiguration)
{
    nadr out[16];
    int elapsed = 0, ttl = 0;
    ASSERT_EQ(dnslookupname(nullptr, "both.pl.test", out, 16, 3000, &elapsed, &ttl), 2);
    EXPECT_EQ(texts(out, 2), (std::vector<std::string>{"10.99.53.11", "fd99:53::11"}));
    EXPECT_EQ(ttl, DnsLab::TTL);
    EXPECT_GT(elapsed, 0);
    ASSERT_EQ(dnslookupname(nullptr, "many.pl.test", out, 16, 3000, nullptr, nullptr), 16);
    EXPECT_EQ(dnslookupname(nullptr, "missing.pl.test", out, 16, 3000, nullptr, nullptr), -1);
}

TEST_F(DnsSystemChild, HostByNameAndAddress)
{
    nadr out[16];
    int ttl = 0;
    ASSERT_EQ(dns_hostbyname("v6only.pl.test", out, 16, 3, &ttl), 1);
    EXPECT_EQ(text(out[0]), "fd99:53::20");
    EXPECT_EQ(ttl, DnsLab::TTL);
    for (const char *numeric : {"10.1.2.3", "fd99:53::77"}) {
        ttl = 0;
        ASSERT_EQ(dns_hostbyname(numeric, out, 16, 3, &ttl), 1);
        EXPECT_EQ(ttl, 300) << numeric; // numeric: no query, the starting value stays
    }

    char buf[256];
    ttl = 0;
    ASSERT_EQ(dns_hostbyaddr(buf, sizeof buf, 3, &ttl, addr("fd99:53::1:0")), 0);
    EXPECT_STREQ(buf, "zero6.pl.test");
    EXPECT_EQ(ttl, DnsLab::TTL);
    EXPECT_EQ(dns_hostbyaddr(buf, sizeof buf, 3, &ttl, addr("10.99.53.77")), -1);
    EXPECT_STREQ(buf, "");
    // Outside the zones dnsmasq refuses and the silent server never answers: no answer is not
    // "no such name".
    EXPECT_EQ(dns_hostbyaddr(buf, sizeof buf, 1, &ttl, addr("10.98.0.1")), DNS_NO_ANSWER);
    EXPECT_STREQ(buf, "");
}

TEST_F(DnsSystemChild, NameServicesLookups)
{
#if defined(__SANITIZE_THREAD__)
    // getaddrinfo_a starts its helper threads inside the C library, where ThreadSanitizer cannot
    // see them; they crash in its interceptors.
    GTEST_SKIP() << "getaddrinfo_a cannot run under ThreadSanitizer";
#endif
    nadr out[8];
    const int n = dns_lookup_name("both.pl.test", out, 8, 3);
    ASSERT_EQ(n, 2) << getlastnetworkerror();
    const auto list = texts(out, n);
    const std::set<std::string> got(list.begin(), list.end());
    EXPECT_EQ(got, (std::set<std::string>{"10.99.53.11", "fd99:53::11"}));
    EXPECT_EQ(dns_lookup_name("both.pl.test", out, 1, 3), 1);
    EXPECT_EQ(dns_lookup_name("missing.pl.test", out, 8, 3), 0);
}

TEST_F(DnsSystemChild, NameServicesAddressLookups)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.99.53.10", &sin.sin_addr);
    char buf[64];
    ASSERT_EQ(dns_lookup_addr(reinterpret_cast<sockaddr *>(&sin), buf, sizeof buf, 3), 0)
        << getlastnetworkerror();
    EXPECT_STREQ(buf, "v4.pl.test");
    ASSERT_EQ(dns_lookup_addr(reinterpret_cast<sockaddr *>(&sin), buf, 4, 3), 0);
    EXPECT_STREQ(buf, "v4.");
    inet_pton(AF_INET, "10.99.53.78", &sin.sin_addr);
    EXPECT_EQ(dns_lookup_addr(reinterpret_cast<sockaddr *>(&sin), buf, sizeof buf, 3), -1);
    EXPECT_STREQ(buf, "");
    sockaddr bad{};
    bad.sa_family = AF_UNIX;
    EXPECT_EQ(dns_lookup_addr(&bad, buf, sizeof buf, 3), -1);
}

// The third server is silent; a system lookup whose first servers answer never reaches it, and
// one that reaches it ends at the caller's limit.
TEST_F(DnsSystemChild, TimeOutWithTheSystemConfiguration)
{
    nadr out[4];
    const auto t0 = clk::now();
    // Not in dnsmasq's zones, so dnsmasq refuses it and the resolver goes on to the silent one.
    const int n = dnslookupname(nullptr, "elsewhere.example", out, 4, 500, nullptr, nullptr);
    EXPECT_EQ(n, -1);
    EXPECT_GE(msSince(t0), 500);
    EXPECT_LE(msSince(t0), 800); // the resolver alone would wait a second for the silent one
    // The worker's resolver makes one attempt per server with a one-second limit.
    EXPECT_TRUE(waitNoLookupThreads(4000));
}

// A system lookup's worker is kept for the next one, but only for callers in its own network
// namespace (a thread starts in its creator's), and a forked child does not hand queries to the
// parent's workers, which it does not have.
TEST_F(DnsSystemChild, WorkersAreReusedWithinTheirNamespace)
{
    char buf[256];
    const auto lookUp = [&buf] {
        return dnslookupaddr(nullptr, buf, sizeof buf, 3000, nullptr, nullptr,
                             addr("10.99.53.10"));
    };
    ASSERT_TRUE(waitNoLookupThreads(4000)); // earlier tests' workers are idle or gone
    const int idleBefore = threadsNamed("dns.idle");
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(lookUp(), 0) << getlastnetworkerror();
        EXPECT_STREQ(buf, "v4.pl.test");
        ASSERT_TRUE(waitNoLookupThreads(4000));
    }
    // Older idle workers may end by their idle time meanwhile; the last one has just begun it.
    const int idle = threadsNamed("dns.idle");
    EXPECT_LE(idle, std::max(idleBefore, 1));
    EXPECT_GE(idle, 1);

    // A thread in an empty namespace reaches no server, however many idle workers could.
    int isolated = 0;
    std::thread([&] {
        isolated = unshare(CLONE_NEWNET) == 0 ? lookUp() : 99;
    }).join();
    EXPECT_EQ(isolated, -1);
    ASSERT_TRUE(waitNoLookupThreads(4000));
    ASSERT_EQ(lookUp(), 0) << getlastnetworkerror();

#if !defined(__SANITIZE_THREAD__) // ThreadSanitizer cannot follow a threaded process's fork
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(lookUp() == 0 && strcmp(buf, "v4.pl.test") == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

// Where a thread's namespace cannot be read, a worker is never kept: a query from an empty
// namespace must not reach a worker left idle in the laboratory's.
TEST_F(DnsSystemChild, WorkersWhereTheNamespaceCannotBeTold)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot follow a threaded process's fork";
#endif
    char copy[] = "/tmp/pl-procXXXXXX";
    ASSERT_NE(mkdtemp(copy), nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // /proc stays readable at the copy for counting threads, and is empty where it was.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("/proc", copy, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            _exit(2);
        g_proc = copy;
        char buf[256];
        const auto lookUp = [&buf] {
            return dnslookupaddr(nullptr, buf, sizeof buf, 3000, nullptr, nullptr,
                                 addr("10.99.53.10"));
        };
        if (lookUp() != 0 || !waitNoLookupThreads(4000))
            _exit(3);
        if (threadsNamed("dns.idle") != 0)
            _exit(4);
        int isolated = 0;
        std::thread([&] { isolated = unshare(CLONE_NEWNET) == 0 ? lookUp() : 99; }).join();
        _exit(isolated == -1 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    rmdir(copy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- the answer reader on crafted replies ----

// Builds a reply: header, one question, then the given answer records.
struct Reply {
    std::vector<unsigned char> b;
    explicit Reply(int rcode = 0, int ancount = 0)
    {
        b = {0x12, 0x34, 0x81, static_cast<unsigned char>(0x80 | rcode),
             0,    1,    0,    static_cast<unsigned char>(ancount),
             0,    0,    0,    0};
        name("x.test");
        put16(ns_t_a);
        put16(ns_c_in);
    }
    void put16(int v)
    {
        b.push_back(static_cast<unsigned char>(v >> 8));
        b.push_back(static_cast<unsigned char>(v));
    }
    void name(const std::string &n)
    {
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == std::string::npos)
                dot = n.size();
            b.push_back(static_cast<unsigned char>(dot - start));
            b.insert(b.end(), n.begin() + start, n.begin() + dot);
            start = dot + 1;
        }
        b.push_back(0);
    }
    // An answer record owned by the question's name (a pointer to offset 12).
    void rr(int type, uint32_t ttl, const std::vector<unsigned char> &rdata, int cls = ns_c_in)
    {
        b.push_back(0xc0);
        b.push_back(12);
        put16(type);
        put16(cls);
        put16(static_cast<int>(ttl >> 16));
        put16(static_cast<int>(ttl & 0xffff));
        put16(static_cast<int>(rdata.size()));
        b.insert(b.end(), rdata.begin(), rdata.end());
    }
    dnsresult read() const
    {
        dnsresult r{};
        r.elapsed = 77;
        dns_analyse_reply(b.data(), static_cast<int>(b.size()), &r);
        EXPECT_EQ(r.elapsed, 77);
        return r;
    }
};

std::vector<unsigned char> labels(const std::string &n)
{
    Reply tmp;
    tmp.b.clear();
    tmp.name(n);
    return tmp.b;
}

TEST(DnsAnswers, RecordsAreReadAndBadOnesSkipped)
{
    Reply r(0, 6);
    r.rr(ns_t_cname, 50, labels("y.test"));
    r.rr(ns_t_a, 300, {192, 0, 2, 1});
    r.rr(ns_t_a, 100, {192, 0, 2, 2, 9}); // wrong length: skipped
    r.rr(ns_t_aaaa, 200, {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    r.rr(ns_t_a, 5, {192, 0, 2, 3}, ns_c_chaos); // another class: skipped
    r.rr(ns_t_a, 0x80000001u, {192, 0, 2, 4});   // a TTL with the top bit set counts as 0
    const dnsresult res = r.read();
    ASSERT_EQ(res.count, 3);
    EXPECT_EQ(text(res.addresses[0]), "192.0.2.1");
    EXPECT_EQ(text(res.addresses[1]), "2001:db8::1");
    EXPECT_EQ(text(res.addresses[2]), "192.0.2.4");
    EXPECT_EQ(res.ttl, 0);
    EXPECT_EQ(res.status, -1);
}

TEST(DnsAnswers, PtrTakesTheFirstName)
{
    Reply r(0, 3);
    r.rr(ns_t_a, 60, {192, 0, 2, 1});
    r.rr(ns_t_ptr, 90, labels("host.example"));
    r.rr(ns_t_ptr, 10, labels("other.example"));
    const dnsresult res = r.read();
    EXPECT_EQ(res.status, 0);
    EXPECT_STREQ(res.name, "host.example");
    EXPECT_EQ(res.ttl, 60);
    EXPECT_EQ(res.count, 1);
}

TEST(DnsAnswers, MalformedRepliesGiveNothing)
{
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        int status;
        int count;
    };
    Reply nx(3, 1);
    nx.rr(ns_t_a, 60, {192, 0, 2, 1});
    Reply overrun(0, 1);
    overrun.rr(ns_t_a, 60, {192, 0, 2, 1});
    overrun.b[overrun.b.size() - 5] = 0x40; // rdlength past the end
    Reply more(0, 2);                       // claims two answers, holds one
    more.rr(ns_t_a, 60, {192, 0, 2, 1});
    Reply loop(0, 1);
    loop.rr(ns_t_ptr, 60, {0xc0, 0}); // pointer back to itself region: no name
    const size_t rdata = loop.b.size() - 2;
    loop.b[rdata + 1] = static_cast<unsigned char>(rdata);
    Reply root(0, 1);
    root.rr(ns_t_ptr, 60, {0}); // the root name: empty
    Reply many(0, 40);
    for (int i = 0; i < 40; ++i)
        many.rr(ns_t_a, 60, {10, 0, 0, static_cast<unsigned char>(i)});

    const std::vector<Case> cases = {
        {"empty", {}, -1, 0},
        {"short header", {0x12, 0x34, 0x81}, -1, 0},
        {"no such name", nx.b, -1, 0},
        {"record overruns", overrun.b, -1, 0},
        {"missing record", more.b, -1, 0},
        {"compression loop", loop.b, -1, 0},
        {"root PTR", root.b, -1, 0},
        {"forty records", many.b, -1, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dnsresult r{};
        r.count = 99;
        dns_analyse_reply(c.bytes.data(), static_cast<int>(c.bytes.size()), &r);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.count, c.count);
        if (c.count == 0) {
            EXPECT_EQ(r.ttl, DNS_NO_TTL);
        }
    }
    dnsresult r{};
    dns_analyse_reply(nullptr, 100, &r);
    EXPECT_EQ(r.count, 0);
}

} // namespace
