// End to end: the real helper, started as root on a temporary socket inside a private namespace,
// driven by the real client.
#include "HelperClient.h"
#include "HelperProcess.h"
#include "ProcessWaiter.h"
#include "Utf8.h"
#include "nadr.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h> // before the linux/ headers
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <latch>
#include <iterator>
#include <sstream>
#include <set>
#include <thread>

using helperclient::HelperClient;
using helperclient::Json;
using helpertest::HelperProcess;
using helpertest::testProgPath;

namespace
{

// Everything the client logs, for the tests that check a log line.
struct Logged {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool contains(const std::string &s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &l : lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

class HelperClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_ns = std::make_unique<testnet::ScopedNetns>("hlp");
        m_helper = std::make_unique<HelperProcess>(m_ns->name());
        m_client.setLog([this](const std::string &l) {
            std::lock_guard<std::mutex> lock(m_logged.mutex);
            m_logged.lines.push_back(l);
        });
        ASSERT_TRUE(m_client.start(m_helper->socket())) << m_helper->log();
    }

    std::string exec(const std::string &args, bool *truncated = nullptr)
    {
        return m_client.send("EXECUTE " + testProgPath() + " " + args, truncated);
    }

    std::unique_ptr<testnet::ScopedNetns> m_ns;
    std::unique_ptr<HelperProcess> m_helper;
    Logged m_logged;
    HelperClient m_client;
};

std::string readAll(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

bool processExists(pid_t pid)
{
    return kill(pid, 0) == 0;
}

std::set<std::string> fdsOf(pid_t pid)
{
    std::set<std::string> out;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.insert(e->d_name);
    closedir(d);
    return out;
}

// The length of the first frame a capture descriptor's loop sees within 5 s; 0 when none.
int firstFrameLength(int cap)
{
    int frameLen = 0;
    bpf_packet_loop(cap, 5000, 2048, &frameLen, [](void *len, const bpf_packet_data *p) {
        *static_cast<int *>(len) = p->len;
        return 1;
    });
    return frameLen;
}

// The address that binds a packet socket to every frame of interface ifindex.
sockaddr_ll everyFrameOf(int ifindex)
{
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifindex;
    return sll;
}

} // namespace

TEST_F(HelperClientTest, ExecuteAnswersSuccessOrFailedWithOutput)
{
    struct Case {
        std::string line;     // after "EXECUTE"
        std::string expected; // whole reply
    } cases[] = {
        {" " + testProgPath() + " echo a b", "Success: a b\n"},
        {"     " + testProgPath() + "   echo   spaced", "Success: spaced\n"},
        {testProgPath() + " echo glued", "Success: glued\n"}, // only 7 letters are compared
        {" " + testProgPath() + " echo \"two words\"", "Success: two words\n"},
        {" " + testProgPath() + " exit 3 out", "Failed(3): out\n"},
        {" " + testProgPath() + " signal 9", "Failed(-1): before\n"},
        {" " + testProgPath() + " exit 0", "Success: "},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m_client.send("EXECUTE" + c.line), c.expected) << c.line;
    EXPECT_EQ(m_client.send("REBOOT"), "Failed(-1): ");
}

// The owners of sockets by inode: this process's socket is found, an unknown inode is 0.
TEST_F(HelperClientTest, SocketOwnersByInode)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct stat st {
    };
    ASSERT_EQ(fstat(s, &st), 0);
    const auto pids = m_client.socketOwners({uint64_t(st.st_ino), 1});
    ASSERT_TRUE(pids);
    EXPECT_EQ(*pids, (std::vector<int32_t>{int32_t(getpid()), 0}));
    EXPECT_EQ(m_client.socketOwners({}), std::vector<int32_t>{});
    close(s);
}

TEST_F(HelperClientTest, ExecuteOutputIsCutAt65535BytesAndFlagged)
{
    bool truncated = true;
    std::string r = exec("bytes 65535", &truncated);
    EXPECT_EQ(r, "Success: " + std::string(65535, 'x'));
    EXPECT_FALSE(truncated);
    r = exec("bytes 200000", &truncated);
    EXPECT_EQ(r, "Success: " + std::string(65535, 'x'));
    EXPECT_TRUE(truncated);
}

TEST_F(HelperClientTest, OnlyAllowListedProgramsRunAndNeverThroughAShell)
{
    EXPECT_EQ(m_client.send("EXECUTE /bin/sh -c id"), "Failed(-1): program not allowed: /bin/sh");
    EXPECT_EQ(m_client.send("EXECUTE /usr/bin/id"), "Failed(-1): program not allowed: /usr/bin/id");
    // A relative or dressed-up path is not the listed one.
    EXPECT_EQ(m_client.send("EXECUTE usr/bin/lsof -Pan -i tcp").rfind("Failed(-1): ", 0), 0u);
    EXPECT_EQ(m_client.send("EXECUTE /usr/bin/../bin/lsof -Pan -i tcp").rfind("Failed(-1): ", 0),
              0u);
    // lsof takes only the listing's arguments.
    EXPECT_EQ(m_client.send("EXECUTE /usr/bin/lsof -Pan -i raw"),
              "Failed(-1): arguments not allowed for /usr/bin/lsof");
    std::string tcp = m_client.send("EXECUTE /usr/bin/lsof -Pan -i tcp");
    EXPECT_TRUE(tcp.rfind("Success: ", 0) == 0 || tcp.rfind("Failed(1): ", 0) == 0) << tcp;
    // tcpdump may not write, read or run anything.
    for (const char *opt : {"-w /tmp/x", "-nw/tmp/x", "-r /tmp/x", "-z /bin/sh", "-F /etc/passwd",
                            "-V /tmp/list", "-C 1", "-G 1", "-W 2", "--immediate-mode"})
        EXPECT_EQ(m_client.send(std::string("EXECUTE /usr/bin/tcpdump -i lo ") + opt)
                      .rfind("Failed(-1): tcpdump option not allowed", 0),
                  0u)
            << opt;
    // An unterminated quote is refused, not guessed at.
    EXPECT_EQ(exec("echo \"open"), "Failed(-1): cannot split the command line");

    std::vector<int> fds;
    EXPECT_EQ(m_client.launchPrivCommand("/bin/sh", {"sh", "-c", "id"}, "r", fds), -1);
    EXPECT_EQ(fds, (std::vector<int>{-1, -1}));
    EXPECT_TRUE(m_logged.contains("Invalid response from helper"));
}

TEST_F(HelperClientTest, TcpdumpRunsWithTheHelpersOwnPrivilegeDrop)
{
    // The caller's -Z and --relinquish-privileges are dropped for the helper's own; -d prints
    // the compiled filter and exits.
    std::string r = m_client.send(
        "EXECUTE /usr/bin/tcpdump -Z nobody -n -i lo --relinquish-privileges=nobody -d icmp");
    EXPECT_EQ(r.rfind("Success: ", 0), 0u) << r;
    EXPECT_NE(r.find("ret"), std::string::npos) << r;
}

TEST_F(HelperClientTest, ProcessPipesAndArgumentLimit)
{
    std::vector<int> fds;
    std::vector<std::string> args = {"helper_testprog", "argc"};
    while (args.size() < 32)
        args.push_back("a");
    int pid = m_client.launchPrivCommand(testProgPath(), args, "r", fds);
    ASSERT_GT(pid, 0);
    ASSERT_GE(fds[0], 0);
    EXPECT_EQ(fds[1], -1);
    EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(readAll(fds[0]), "32\n");
    close(fds[0]);
    EXPECT_EQ(
        m_client.terminateAndReap(pid, SIGTERM).rfind("reaped: pid: " + std::to_string(pid), 0),
        0u);

    args.push_back("one too many");
    EXPECT_EQ(m_client.launchPrivCommand(testProgPath(), args, "r", fds), -1);
    EXPECT_EQ(fds, (std::vector<int>{-1, -1}));

    // Both directions: what goes in comes out.
    pid = m_client.launchPrivCommand(testProgPath(), {"helper_testprog", "cat"}, "rw", fds);
    ASSERT_GT(pid, 0);
    ASSERT_GE(fds[1], 0);
    ASSERT_EQ(write(fds[1], "ping\n", 5), 5);
    close(fds[1]);
    EXPECT_EQ(readAll(fds[0]), "ping\n");
    close(fds[0]);
    EXPECT_EQ(m_client.terminateAndReap(pid, SIGTERM),
              "reaped: pid: " + std::to_string(pid) + ", status: 0");

    EXPECT_EQ(m_client.launchPrivCommand(testProgPath(), {"x", "cat"}, "x", fds), -1);
    EXPECT_TRUE(m_logged.contains("LaunchPrivCommand invalid mode: x"));
}

TEST_F(HelperClientTest, ChildrenSeeOnlyDescriptorsZeroOneTwo)
{
    std::vector<int> fds;
    int pid = m_client.launchPrivCommand(testProgPath(), {"helper_testprog", "ready"}, "rw", fds);
    ASSERT_GT(pid, 0);
    // Once it has said so, the program's own start-up (a sanitizer's, say) is over.
    char buf[16] = {};
    ASSERT_GT(read(fds[0], buf, sizeof buf), 0);
    EXPECT_EQ(fdsOf(pid), (std::set<std::string>{"0", "1", "2"}));
    close(fds[0]);
    close(fds[1]);
    std::string r = m_client.terminateAndReap(pid, SIGTERM);
    EXPECT_EQ(r, "reaped: pid: " + std::to_string(pid) + ", status: " + std::to_string(SIGTERM));
    EXPECT_FALSE(processExists(pid));
}

TEST_F(HelperClientTest, ZombieReapsOnlyItsOwnChildren)
{
    EXPECT_EQ(m_client.terminateAndReap(-1, SIGKILL),
              "Failed(-1): pid -1 is not a child of this helper");
    EXPECT_EQ(m_client.terminateAndReap(0, SIGKILL),
              "Failed(-1): pid 0 is not a child of this helper");
    // A process the helper did not start is neither signalled nor reaped.
    pid_t mine = fork();
    if (mine == 0) {
        pause();
        _exit(0);
    }
    EXPECT_EQ(m_client.terminateAndReap(mine, SIGKILL),
              "Failed(-1): pid " + std::to_string(mine) + " is not a child of this helper");
    EXPECT_TRUE(processExists(mine));
    int status = 0;
    EXPECT_EQ(waitpid(mine, &status, WNOHANG), 0);
    kill(mine, SIGKILL);
    waitpid(mine, &status, 0);

    // A reaped child is no longer ours.
    std::vector<int> fds;
    int pid = m_client.launchPrivCommand(testProgPath(), {"p", "sleep", "30"}, "r", fds);
    ASSERT_GT(pid, 0);
    close(fds[0]);
    EXPECT_EQ(m_client.terminateAndReap(pid, SIGKILL).rfind("reaped:", 0), 0u);
    EXPECT_EQ(m_client.terminateAndReap(pid, SIGKILL).rfind("Failed(-1):", 0), 0u);
}

TEST_F(HelperClientTest, AChildIgnoringTheSignalIsKilledAfterTwoSeconds)
{
    std::vector<int> fds;
    int pid = m_client.launchPrivCommand(testProgPath(), {"p", "stubborn"}, "r", fds);
    ASSERT_GT(pid, 0);
    char buf[16] = {};
    ASSERT_GT(read(fds[0], buf, sizeof buf), 0); // its handlers are in place
    // Meanwhile the same connection is served: reaping does not hold the helper.
    std::atomic<bool> answered{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(exec("echo meanwhile"), "Success: meanwhile\n");
        answered = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::string r = m_client.terminateAndReap(pid, SIGTERM);
    const auto took = std::chrono::steady_clock::now() - t0;
    other.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(r, "reaped: pid: " + std::to_string(pid) + ", status: " + std::to_string(SIGKILL));
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(10));
    close(fds[0]);
}

TEST_F(HelperClientTest, ChildrenDoNotOutliveTheirClient)
{
    int pid = -1;
    {
        HelperClient other;
        ASSERT_TRUE(other.start(m_helper->socket()));
        std::vector<int> fds;
        pid = other.launchPrivCommand(testProgPath(), {"p", "stubborn"}, "r", fds);
        ASSERT_GT(pid, 0);
        char buf[16];
        ASSERT_GT(read(fds[0], buf, sizeof buf), 0);
        close(fds[0]);
    } // the connection ends without a "zombie" request
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (processExists(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(processExists(pid)); // killed after ignoring SIGTERM, and reaped
    EXPECT_NE(m_helper->log().find("client gone: ending child " + std::to_string(pid)),
              std::string::npos);
    // This client's connection is untouched.
    EXPECT_EQ(exec("echo still"), "Success: still\n");
}

TEST_F(HelperClientTest, ARequestGivesUpAfterItsTimeOutAndTheLateReplyIsDropped)
{
    m_client.setReplyTimeout(std::chrono::milliseconds(500));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exec("sleep 2"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    // The late answer, which nobody waits for any more, must not be taken for the next one.
    m_client.setReplyTimeout(std::chrono::seconds(30));
    EXPECT_EQ(exec("echo next"), "Success: next\n");
    EXPECT_TRUE(m_client.connected());

    // A datagram above the request limit is dropped whole; the connection stays usable.
    m_client.setReplyTimeout(std::chrono::milliseconds(500));
    EXPECT_EQ(m_client.send("EXECUTE " + std::string(70000, 'x')), "");
    m_client.setReplyTimeout(std::chrono::seconds(30));
    EXPECT_EQ(exec("echo after"), "Success: after\n");
    EXPECT_NE(m_helper->log().find("dropped an oversized request"), std::string::npos);
}

// The helper's own children, read from /proc, but for the guard of its children.
static std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const std::string line = testnet::procFile(e->d_name, "stat");
        if (line.empty())
            continue;
        // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state;
        int ppid = 0;
        if (rest >> state >> ppid && ppid == parent &&
            line.find("(pl2helper-guard)") == std::string::npos)
            out.push_back(std::atoi(e->d_name));
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

TEST(HelperExecuteDeadline, AProgramPastTheDeadlineIsEndedWithAFailedReply)
{
    testnet::ScopedNetns ns("hld");
    HelperProcess helper(ns.name(), "", {"--execute-timeout", "1"});
    HelperClient client;
    ASSERT_TRUE(client.start(helper.socket()));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply = client.send("EXECUTE " + testProgPath() + " sleep 60");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(reply.rfind("Failed(-1): ", 0), 0u) << reply;
    EXPECT_NE(reply.find("did not finish within 1 s"), std::string::npos) << reply;
    EXPECT_TRUE(childrenOf(helper.pid()).empty());
    // A program that ends in time is answered as before.
    EXPECT_EQ(client.send("EXECUTE " + testProgPath() + " echo quick"), "Success: quick\n");
}

TEST_F(HelperClientTest, RawRequestsServeTheFirstSelectingKey)
{
    // "zombie" wins over "process": nothing is started.
    Json reply = m_client.request(Json{{"zombie", ""},
                                       {"pid", -1},
                                       {"sig", 9},
                                       {"process", ""},
                                       {"cmd", testProgPath()},
                                       {"args", {"p", "sleep", "30"}}},
                                  nullptr);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.value("reply", ""), "Failed(-1): pid -1 is not a child of this helper");
    EXPECT_FALSE(reply.contains("reply_fds"));

    // Malformed requests are answered with a reason, never dropped into a wait.
    reply = m_client.request(Json{{"socket", ""}, {"domain", "two"}, {"type", 1}, {"prot", 0}},
                             nullptr);
    EXPECT_EQ(reply.value("reply_fd", ""), "sending fd");
    EXPECT_EQ(reply.value("errno", 0), EINVAL);
    EXPECT_FALSE(reply.contains("fd"));
    reply = m_client.request(Json{{"nothing", ""}}, nullptr);
    EXPECT_EQ(reply.value("reply", ""), "Failed(-1): unknown request");
    reply = m_client.request(Json{{"pktap", "frobnicate"}, {"interface", "x"}}, nullptr);
    EXPECT_EQ(reply.value("reply", ""), "Failed(-1): unknown pktap verb");
    reply = m_client.request(Json{{"zombie", ""}, {"pid", 5}, {"sig", 100000}}, nullptr);
    EXPECT_EQ(reply.value("reply", ""), "Failed(-1): \"sig\" out of range");

    // pktap interfaces do not exist here and nothing is touched.
    EXPECT_EQ(m_client.pktapCreate("lo"), "");
    m_client.pktapDestroy("pktap7");
    EXPECT_TRUE(m_logged.contains("Received response from pktap_destroy: destroyed interface: "
                                  "pktap7."));
}

TEST_F(HelperClientTest, SocketsFromTheHelperWorkInTheClient)
{
    // An invalid domain: -1 at once with the reason in the library's last error.
    EXPECT_EQ(m_client.socket(12345, SOCK_DGRAM, 0), -1);
    EXPECT_STREQ(getlastnetworkerror(), strerror(EAFNOSUPPORT));
    // Only the probes' raw sockets: root's netlink, local, link-layer, datagram and stream
    // sockets are not handed out, and the refusal says why.
    struct Kind {
        int domain, type, prot;
        bool given;
    } kinds[] = {
        {AF_INET, SOCK_RAW, IPPROTO_ICMP, true},
        {AF_INET, SOCK_RAW, IPPROTO_RAW, true},
        {AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, true},
        {AF_INET6, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMPV6, true},
        {AF_INET, SOCK_DGRAM, 0, false},
        {AF_INET, SOCK_STREAM, 0, false},
        {AF_INET6, SOCK_DGRAM, 0, false},
        {AF_INET6, SOCK_STREAM, IPPROTO_TCP, false},
        {AF_INET, SOCK_RAW, IPPROTO_TCP, false},
        {AF_INET6, SOCK_RAW, IPPROTO_ICMP, false},
        {AF_PACKET, SOCK_RAW, 0, false},
        {AF_NETLINK, SOCK_RAW, 0, false},
        {AF_UNIX, SOCK_STREAM, 0, false},
    };
    for (const Kind &k : kinds) {
        const int fd = m_client.socket(k.domain, k.type, k.prot);
        EXPECT_EQ(fd >= 0, k.given) << k.domain << " " << k.type << " " << k.prot;
        if (fd >= 0) {
            int type = 0;
            socklen_t len = sizeof type;
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
            EXPECT_EQ(type, SOCK_RAW);
            close(fd);
        } else if (k.domain == AF_INET || k.domain == AF_INET6) {
            EXPECT_NE(std::string(getlastnetworkerror()).find("raw"), std::string::npos)
                << getlastnetworkerror();
        }
    }

    // A raw ICMP socket in the helper's namespace: ping its loopback.
    int raw = m_client.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(raw, 0) << getlastnetworkerror();
    EXPECT_EQ(fcntl(raw, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    uint8_t pkt[16] = {ICMP_ECHO, 0,   0,   0,   0x12, 0x34, 0,   1,
                       'p',       'a', 't', 'h', 'l',  'a',  'r', 'k'};
    uint16_t ck = in_cksum(pkt, sizeof pkt);
    memcpy(pkt + 2, &ck, 2);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(raw, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sizeof pkt));
    bool gotReply = false;
    for (int i = 0; i < 4 && !gotReply; i++) {
        pollfd p{raw, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1)
            break;
        uint8_t in[256];
        ssize_t n = recv(raw, in, sizeof in, 0);
        if (n >= 28) {
            const size_t ihl = (in[0] & 0x0f) * 4u;
            gotReply = in[ihl] == ICMP_ECHOREPLY && memcmp(in + ihl + 8, "pathlark", 8) == 0;
        }
    }
    EXPECT_TRUE(gotReply);
    close(raw);

    // A capture descriptor on a veth end in the helper's namespace comes with the helper's
    // 4 MiB ring, through which the loop sees frames sent from the other end.
    testnet::ScopedNetns peer("hlq");
    const std::string a =
        testnet::joinNamespaces(*m_ns, "ha", "10.99.201.1/24", peer, "hb", "10.99.201.2/24").a;
    int cap = m_client.socket_BPF(a, false);
    ASSERT_GE(cap, 0) << getlastnetworkerror();
    EXPECT_EQ(fcntl(cap, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(bpf_ring_size(cap), 4 << 20);
    testnet::run(peer.exec() + "ping -c 2 -i 0.2 -W 1 10.99.201.1 >/dev/null 2>&1");
    EXPECT_GT(firstFrameLength(cap), 14);
    close(cap);
    EXPECT_EQ(m_client.socket_BPF("nosuch" + testnet::uniqueToken(), false), -1);
    EXPECT_STRNE(getlastnetworkerror(), "");
}

// A capture descriptor is in a fanout group of its own: it cannot join a root capture's group to
// take part of its frames, nor be bound to another interface, and both captures go on.
TEST_F(HelperClientTest, ACaptureDescriptorCannotJoinAnotherFanoutGroup)
{
    testnet::ScopedNetns peer("hlr");
    const std::string a =
        testnet::joinNamespaces(*m_ns, "ha", "10.99.202.1/24", peer, "hb", "10.99.202.2/24").a;
    int rootCap = -1;
    {
        testnet::Enter in(m_ns->name());
        rootCap = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        ASSERT_GE(rootCap, 0);
        const sockaddr_ll sll = everyFrameOf(static_cast<int>(if_nametoindex(a.c_str())));
        ASSERT_EQ(bind(rootCap, reinterpret_cast<const sockaddr *>(&sll), sizeof sll), 0);
    }
    const int group = 0x4c41 | PACKET_FANOUT_HASH << 16;
    ASSERT_EQ(setsockopt(rootCap, SOL_PACKET, PACKET_FANOUT, &group, sizeof group), 0);

    const int cap = m_client.socket_BPF(a, false);
    ASSERT_GE(cap, 0) << getlastnetworkerror();
    EXPECT_EQ(setsockopt(cap, SOL_PACKET, PACKET_FANOUT, &group, sizeof group), -1);
    EXPECT_EQ(errno, EALREADY);
    const sockaddr_ll lo = everyFrameOf(1);
    EXPECT_EQ(bind(cap, reinterpret_cast<const sockaddr *>(&lo), sizeof lo), -1);
    EXPECT_EQ(errno, EINVAL);

    testnet::run(peer.exec() + "ping -c 2 -i 0.2 -W 1 10.99.202.1 >/dev/null 2>&1");
    EXPECT_GT(firstFrameLength(cap), 14);
    pollfd p{rootCap, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    close(cap);
    close(rootCap);
}

TEST_F(HelperClientTest, ConcurrentRequestsEachGetTheirOwnReply)
{
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; round++) {
                if (i % 2 == 0) {
                    const std::string word = "t" + std::to_string(i) + "r" + std::to_string(round);
                    if (exec("echo " + word) == "Success: " + word + "\n")
                        good++;
                } else {
                    // Each thread asks for a different kind of socket and must get that one.
                    const int domain = i < 4 ? AF_INET : AF_INET6;
                    const int prot = i % 4 == 1          ? IPPROTO_RAW
                                     : domain == AF_INET ? IPPROTO_ICMP
                                                         : IPPROTO_ICMPV6;
                    int fd = m_client.socket(domain, SOCK_RAW, prot);
                    int gotProt = 0, gotDomain = 0;
                    socklen_t len = sizeof gotProt;
                    getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &gotProt, &len);
                    len = sizeof gotDomain;
                    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &gotDomain, &len);
                    if (fd >= 0 && gotProt == prot && gotDomain == domain)
                        good++;
                    if (fd >= 0)
                        close(fd);
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(good, kThreads * 5);
}

TEST_F(HelperClientTest, QuitEndsTheHelperWithStatusZeroAndLaterRequestsFailAtOnce)
{
    m_client.shutdown();
    const int status = m_helper->waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exec("echo late"), "");
    EXPECT_EQ(m_client.pktapCreate("lo"), "");
    EXPECT_EQ(m_client.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), -1);
    EXPECT_EQ(m_client.socket_BPF("lo", false), -1);
    std::vector<int> fds{7, 7};
    EXPECT_EQ(m_client.launchPrivCommand(testProgPath(), {"p", "echo"}, "r", fds), -1);
    EXPECT_EQ(fds, (std::vector<int>{-1, -1}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)); // not a time-out
    // After quitting no connection is made again.
    EXPECT_FALSE(m_client.start(m_helper->socket()));
}

// A process that still runs (a zombie waiting for its reaper has ended).
bool running(pid_t pid)
{
    const std::string stat = testnet::procFile(std::to_string(pid), "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

// QUIT and UNINSTALL end the programs the helper started before it exits, even one that
// ignores SIGTERM: they run in sessions of their own and would outlive it.
TEST(HelperExit, QuitAndUninstallEndTheirChildrenFirst)
{
    for (const std::string verb : {"QUIT", "UNINSTALL"}) {
        testnet::ScopedNetns ns("hlq");
        HelperProcess helper(ns.name());
        HelperClient client;
        ASSERT_TRUE(client.start(helper.socket())) << helper.log();
        std::vector<pid_t> pids;
        for (const char *mode : {"ready", "stubborn"}) {
            std::vector<int> fds;
            const int pid = client.launchPrivCommand(testProgPath(), {"p", mode}, "r", fds);
            ASSERT_GT(pid, 0) << verb;
            char buf[16];
            ASSERT_GT(read(fds[0], buf, sizeof buf), 0); // its handlers are in place
            close(fds[0]);
            pids.push_back(pid);
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (verb == "QUIT")
            client.shutdown();
        else
            ASSERT_TRUE(client.uninstall("pathlark2helper"));
        const int status = helper.waitExit(std::chrono::seconds(15));
        ASSERT_TRUE(WIFEXITED(status)) << verb << " " << status;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8)) << verb;
        for (pid_t pid : pids)
            EXPECT_FALSE(running(pid)) << verb << " left " << pid;
    }
}

TEST_F(HelperClientTest, AKilledHelperEndsPendingAndLaterRequests)
{
    std::string pendingReply = "unset";
    std::thread t([&] { pendingReply = exec("sleep 20"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    m_helper->killNow();
    t.join();
    EXPECT_EQ(pendingReply, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(exec("echo after"), "");
    EXPECT_FALSE(m_client.connected());
}

TEST_F(HelperClientTest, AHelperStartedAgainIsReachedByTheNextRequest)
{
    EXPECT_EQ(exec("echo first"), "Success: first\n");
    m_helper->restart();
    EXPECT_EQ(exec("echo again"), "Success: again\n");
    const int fd = m_client.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    EXPECT_GE(fd, 0) << getlastnetworkerror();
    if (fd >= 0)
        close(fd);

    // While no helper runs, requests fail at once and say so.
    m_helper->killNow();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m_client.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), -1);
    EXPECT_STREQ(getlastnetworkerror(), "the privileged helper is not running");
    EXPECT_EQ(exec("echo nobody"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)); // not a time-out

    // Quitting reaches a helper that was started again.
    m_helper->restart();
    m_client.shutdown();
    const int status = m_helper->waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HelperClientTest, UninstallRemovesItsConfigurationAndExits)
{
    EXPECT_TRUE(m_client.uninstall("pathlark2helper"));
    const int status = m_helper->waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(access(m_helper->config().c_str(), F_OK), 0);
    EXPECT_NE(access(m_helper->socket().c_str(), F_OK), 0);
}

TEST(HelperPeerCheck, OtherUsersAreRefusedUnlessConfigured)
{
    testnet::ScopedNetns ns("hlr");
    const std::string probe = PATHLARK_HELPER_PROBE;
    {
        HelperProcess helper(ns.name());
        std::string out;
        // Root is always admitted.
        EXPECT_EQ(testnet::run(probe + " " + helper.socket() + " " + testProgPath(), &out), 0);
        EXPECT_EQ(out, "Success: probe\n\n");
        // uid 65534 is not in the configuration: refused and logged.
        const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + probe +
                                     " " + helper.socket() + " " + testProgPath();
        out.clear();
        EXPECT_EQ(testnet::run(asNobody, &out), 1) << out;
        EXPECT_NE(helper.log().find("refused a connection from uid 65534"), std::string::npos)
            << helper.log();
    }
    {
        HelperProcess helper(ns.name(), "allow-uid 65534\n");
        std::string out;
        const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + probe +
                                     " " + helper.socket() + " " + testProgPath();
        EXPECT_EQ(testnet::run(asNobody, &out), 0) << helper.log();
        EXPECT_EQ(out, "Success: probe\n\n");
    }
}

TEST_F(HelperClientTest, TerminateEndsAProcessByPidAndStartTimeOnly)
{
    // Terminate sends SIGTERM; a name full of shell syntax is never looked at.
    unlink("/tmp/pwn");
    helpertest::Waiter plain = helpertest::startWaiter(0, false, "x\"; touch /tmp/pwn; \"");
    ASSERT_GT(plain.pid, 0);
    ASSERT_GT(plain.start, 0u);
    EXPECT_EQ(m_client.terminateProcess(plain.pid, SIGTERM, plain.start), "");
    EXPECT_EQ(helpertest::endingSignal(plain.pid, std::chrono::seconds(10)), SIGTERM);
    EXPECT_NE(access("/tmp/pwn", F_OK), 0);

    // One that ignores SIGTERM outlives Terminate and ends with Force Quit.
    helpertest::Waiter stubborn = helpertest::startWaiter(0, true);
    EXPECT_EQ(m_client.terminateProcess(stubborn.pid, SIGTERM, stubborn.start), "");
    EXPECT_EQ(helpertest::endingSignal(stubborn.pid, std::chrono::milliseconds(300)), 0);
    EXPECT_EQ(m_client.terminateProcess(stubborn.pid, SIGKILL, stubborn.start), "");
    EXPECT_EQ(helpertest::endingSignal(stubborn.pid, std::chrono::seconds(10)), SIGKILL);

    // Refusals, each with its reason; the process lives on.
    helpertest::Waiter w = helpertest::startWaiter();
    const std::string p = std::to_string(w.pid);
    struct Case {
        int pid, sig;
        std::uint64_t start;
        std::string reason;
    } cases[] = {
        {w.pid, SIGTERM, w.start + 1, "pid " + p + " is another process now"},
        {w.pid, SIGHUP, w.start, "signal 1 is not allowed: only SIGTERM and SIGKILL"},
        {w.pid, 0, w.start, "signal 0 is not allowed: only SIGTERM and SIGKILL"},
        {1, SIGKILL, 0, "pid 1 is never signalled"},
        {0, SIGKILL, 0, "pid 0 is never signalled"},
        {-1, SIGKILL, 0, "pid -1 is never signalled"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m_client.terminateProcess(c.pid, c.sig, c.start), c.reason);
    // The helper's own pid, as the helper sees it (the namespace shares the pid space).
    std::uint64_t helperStart = 0;
    ASSERT_TRUE(helperwire::processStartTime(m_helper->pid(), helperStart));
    EXPECT_EQ(m_client.terminateProcess(m_helper->pid(), SIGKILL, helperStart),
              "the helper does not end itself");
    EXPECT_EQ(helpertest::endingSignal(w.pid, std::chrono::milliseconds(100)), 0);
    EXPECT_EQ(exec("echo alive"), "Success: alive\n");
    // A pid that has been reaped is no process at all.
    EXPECT_EQ(m_client.terminateProcess(w.pid, SIGKILL, w.start), "");
    EXPECT_EQ(helpertest::endingSignal(w.pid, std::chrono::seconds(10)), SIGKILL);
    EXPECT_FALSE(m_client.terminateProcess(w.pid, SIGKILL, w.start).empty());
}

TEST(HelperPeerCheck, AUserEndsItsOwnProcessesOnly)
{
    testnet::ScopedNetns ns("hlt");
    const std::string probe = PATHLARK_HELPER_PROBE;
    HelperProcess helper(ns.name(), "allow-uid 65534\n");
    const auto asNobody = [&](const helpertest::Waiter &w, int sig) {
        std::string out;
        EXPECT_EQ(testnet::run("setpriv --reuid=65534 --regid=65534 --clear-groups " + probe + " " +
                                   helper.socket() + " terminate " + std::to_string(w.pid) + " " +
                                   std::to_string(sig) + " " + std::to_string(w.start),
                               &out),
                  0)
            << helper.log();
        return out;
    };
    helpertest::Waiter roots = helpertest::startWaiter();
    EXPECT_EQ(asNobody(roots, SIGKILL),
              "pid " + std::to_string(roots.pid) + " belongs to another user\n");
    EXPECT_EQ(helpertest::endingSignal(roots.pid, std::chrono::milliseconds(100)), 0);
    helpertest::Waiter own = helpertest::startWaiter(65534);
    EXPECT_EQ(asNobody(own, SIGTERM), "sent\n");
    EXPECT_EQ(helpertest::endingSignal(own.pid, std::chrono::seconds(10)), SIGTERM);
    kill(roots.pid, SIGKILL);
    EXPECT_EQ(helpertest::endingSignal(roots.pid, std::chrono::seconds(10)), SIGKILL);
}

TEST(HelperStartUp, RefusesAConfigurationOthersMayWrite)
{
    char tmpl[] = "/tmp/plhelperXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    chmod(dir.c_str(), 0755);
    testnet::run("echo 'program /bin/sh *' > " + dir + "/c.conf && chmod 666 " + dir + "/c.conf");
    std::string out;
    int rc = testnet::run(helpertest::helperPath() + " --foreground --socket " + dir +
                              "/s.sock --config " + dir + "/c.conf 2>&1",
                          &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("configuration refused"), std::string::npos) << out;
    // A socket directory that others may write is refused as well.
    testnet::run("chmod 644 " + dir + "/c.conf && chmod 777 " + dir);
    rc = testnet::run(helpertest::helperPath() + " --foreground --socket " + dir +
                          "/s.sock --config " + dir + "/c.conf 2>&1",
                      &(out = ""));
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("must be owned by root and writable by root only"), std::string::npos)
        << out;
    testnet::run("rm -rf " + dir);
    std::string version;
    testnet::run(helpertest::helperPath() + " --version", &version);
    EXPECT_EQ(version, "2392\n");
}

TEST(HelperStartUp, TakesTheListeningSocketFromTheServiceManager)
{
    // systemd-socket-activate passes a listening socket as descriptor 3, as the installed
    // socket unit does.
    if (access("/usr/bin/systemd-socket-activate", X_OK) != 0)
        GTEST_SKIP() << "systemd-socket-activate (package systemd) is not installed";
    char tmpl[] = "/tmp/plhelperXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string sock = dir + "/activated.sock";
    testnet::run("printf 'program " + testProgPath() + " *\\n' > " + dir + "/c.conf");
    pid_t pid = fork();
    if (pid == 0) {
        const std::string conf = dir + "/c.conf", h = helpertest::helperPath();
        execl("/usr/bin/systemd-socket-activate", "systemd-socket-activate", "--seqpacket", "-l",
              sock.c_str(), h.c_str(), "--foreground", "--config", conf.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The socket's file exists once it is bound, a moment before it listens.
    for (int i = 0; i < 500 && !helperwire::socketAnswers(sock); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    HelperClient c;
    c.setLog([](const std::string &) {});
    const bool started = c.start(sock);
    EXPECT_TRUE(started);
    if (started) {
        EXPECT_EQ(c.send("EXECUTE " + testProgPath() + " echo activated"), "Success: activated\n");
        c.shutdown();
    } else {
        kill(pid, SIGKILL); // it would keep the test's output open for ever
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    testnet::run("rm -rf " + dir);
}

namespace
{

// Waits for done() up to limit.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The running processes whose command line holds token.
std::vector<pid_t> runningWith(const std::string &token)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        const std::string cmd = testnet::procFile(e->d_name, "cmdline");
        if (cmd.find(token) != std::string::npos && running(pid))
            out.push_back(pid);
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

const std::string kGateMode("pl2helper-gate\0--gate\0", 22);

// Whether pid is a child still waiting, as the helper's gate, for the word to run its program.
bool isGate(pid_t pid)
{
    return testnet::procFile(std::to_string(pid), "cmdline").rfind(kGateMode, 0) == 0;
}

// The running programs whose command line holds token: a gate that is to run one holds it too,
// before the program runs. Each is read once more, so one that has just ended is not counted.
std::vector<pid_t> programsWith(const std::string &token)
{
    std::vector<pid_t> out = runningWith(token);
    std::erase_if(out, [&](pid_t p) {
        const std::string cmd = testnet::procFile(std::to_string(p), "cmdline");
        return cmd.find(token) == std::string::npos || cmd.rfind(kGateMode, 0) == 0;
    });
    return out;
}

std::vector<std::string> logLines(const std::string &log)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

} // namespace

// Each request is served on its own: a program that runs until it is ended holds back neither
// the sockets asked for beside it nor its own client's later requests.
TEST_F(HelperClientTest, ASlowProgramHoldsBackNoOtherRequest)
{
    const std::string token = "slow" + testnet::uniqueToken();
    std::atomic<bool> answered{false};
    std::string slow;
    std::thread t([&] {
        slow = exec("sleep 600 " + token);
        answered = true;
    });
    EXPECT_TRUE(
        waitUntil([&] { return programsWith(token).size() == 1; }, std::chrono::seconds(30)));
    for (int i = 0; i < 3; i++) {
        const int fd = m_client.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_EQ(exec("echo beside"), "Success: beside\n");
    EXPECT_FALSE(answered) << slow;
    for (pid_t p : runningWith(token))
        kill(p, SIGKILL);
    t.join();
    // Ended by a signal, not by itself: a failure.
    EXPECT_EQ(slow, "Failed(-1): ");
}

namespace
{

// What the log's count lines say was not written of kind: for uid (its own lines, and those
// counting lines of no one uid), or for every uid when uid is -1.
unsigned long notLogged(const std::string &log, long uid, const std::string &kind)
{
    unsigned long sum = 0;
    const std::string own = "about requests of uid " + std::to_string(uid) + " were not logged";
    for (const std::string &line : logLines(log)) {
        const bool counts =
            line.find("about clients' requests were not logged") != std::string::npos ||
            (uid < 0 ? line.find("were not logged") != std::string::npos &&
                           line.find("about requests of uid") != std::string::npos
                     : line.find(own) != std::string::npos);
        const auto at = line.find("): ");
        if (!counts || at == std::string::npos)
            continue;
        const auto k = line.find(kind + ": ", at);
        if (k != std::string::npos)
            sum += std::stoul(line.substr(k + kind.size() + 2));
    }
    return sum;
}

int linesWithAny(const std::string &log, const std::vector<std::string> &needles)
{
    int n = 0;
    for (const std::string &line : logLines(log))
        if (std::any_of(needles.begin(), needles.end(),
                        [&](const std::string &s) { return line.find(s) != std::string::npos; }))
            ++n;
    return n;
}

} // namespace

// However the helper is stopped (SIGTERM from a service manager, SIGINT, QUIT, UNINSTALL), it
// ends the programs it started and writes every count of lines not written before it exits: 201
// unknown commands from one user write a few lines, and the count of the rest is in the log.
TEST(HelperExit, EveryCountIsWrittenBeforeTheHelperExitsHoweverItIsStopped)
{
    const std::string probe = PATHLARK_HELPER_PROBE;
    for (const std::string way : {"SIGTERM", "SIGINT", "QUIT", "UNINSTALL"}) {
        SCOPED_TRACE(way);
        testnet::ScopedNetns ns("hls");
        HelperProcess helper(ns.name());
        HelperClient client;
        client.setLog([](const std::string &) {});
        ASSERT_TRUE(client.start(helper.socket())) << helper.log();
        std::vector<int> fds;
        const int pid = client.launchPrivCommand(testProgPath(), {"p", "stubborn"}, "r", fds);
        ASSERT_GT(pid, 0);
        char buf[16];
        ASSERT_GT(read(fds[0], buf, sizeof buf), 0); // its handlers are in place
        close(fds[0]);
        std::string out;
        ASSERT_EQ(testnet::run(probe + " " + helper.socket() + " unknown 201", &out), 0) << out;
        if (way == "SIGTERM" || way == "SIGINT")
            ASSERT_EQ(kill(helper.pid(), way == "SIGTERM" ? SIGTERM : SIGINT), 0);
        else if (way == "QUIT")
            client.shutdown();
        else
            ASSERT_TRUE(client.uninstall("pathlark2helper"));
        const int status = helper.waitExit(std::chrono::seconds(15));
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << helper.log();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(running(pid)) << "left " << pid;
        // The two connections' own lines are about requests too.
        const std::string log = helper.log();
        const unsigned long written = linesWithAny(
            log, {"Unknown command", "Configuring message event handler for helper. (uid 0"});
        const unsigned long counted = notLogged(log, 0, "about requests");
        EXPECT_EQ(written + counted, 203u) << written << " written, " << counted << " counted\n"
                                           << log;
    }
}

// QUIT from one connection while another starts programs: once QUIT begins no program starts,
// and every one started before is ended before the helper exits.
TEST(HelperExit, QuitRacingStartsFromAnotherConnectionLeavesNothingRunning)
{
    testnet::ScopedNetns ns("hlz");
    for (int round = 0; round < 20; ++round) {
        HelperProcess helper(ns.name());
        const std::string token = "race" + testnet::uniqueToken();
        HelperClient starter, quitter;
        starter.setLog([](const std::string &) {});
        ASSERT_TRUE(starter.start(helper.socket())) << helper.log();
        ASSERT_TRUE(quitter.start(helper.socket())) << helper.log();
        std::vector<std::thread> starts;
        for (int i = 0; i < 16; ++i) {
            starts.emplace_back([&] {
                std::vector<int> fds;
                starter.launchPrivCommand(testProgPath(), {"p", "ready", token}, "r", fds);
                if (fds[0] >= 0)
                    close(fds[0]);
            });
        }
        // QUIT lands anywhere from before the first start to after the last, over the rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
        quitter.shutdown();
        for (std::thread &t : starts)
            t.join();
        const int status = helper.waitExit(std::chrono::seconds(15));
        ASSERT_TRUE(WIFEXITED(status)) << round << " " << status;
        // Ended and reaped by the helper itself, before it exited: a start that came after QUIT
        // began was refused, and one before it is on the list QUIT ends. Looked at once, before
        // the guard ends what the helper left. A start cut off by the exit leaves its child as
        // the gate, unrun, which ends by itself at the end of file of its gate pipe.
        for (pid_t p : programsWith(token))
            ADD_FAILURE() << "round " << round
                          << ": still running: " << testnet::procFile(std::to_string(p), "cmdline")
                          << "\n"
                          << helper.log();
        EXPECT_TRUE(waitUntil(
            [&] {
                const std::vector<pid_t> left = runningWith(token);
                return std::none_of(left.begin(), left.end(), isGate);
            },
            std::chrono::seconds(30)))
            << "a gate waits on after the helper's exit";
    }
}

static pid_t guardOf(pid_t helper);

TEST(HelperExit, AnExecuteProgramEndsAtQuit)
{
    testnet::ScopedNetns ns("hle");
    HelperProcess helper(ns.name());
    HelperClient runner, quitter;
    runner.setLog([](const std::string &) {});
    ASSERT_TRUE(runner.start(helper.socket()));
    ASSERT_TRUE(quitter.start(helper.socket()));
    const std::string token = "exec" + testnet::uniqueToken();
    std::string reply = "unset";
    // Joined also when an assertion ends the test early: the failure is told, not an abort.
    std::jthread t(
        [&] { reply = runner.send("EXECUTE " + testProgPath() + " sleep 60 " + token); });
    ASSERT_TRUE(
        waitUntil([&] { return programsWith(token).size() == 1; }, std::chrono::seconds(10)));
    // The guard stopped until the test has looked: what runs then, the helper's exit left
    // running, whatever the guard would end once the helper is gone.
    const pid_t guard = guardOf(helper.pid());
    ASSERT_GT(guard, 0);
    ASSERT_EQ(kill(guard, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{guard};
    quitter.shutdown();
    const int status = helper.waitExit(std::chrono::seconds(15));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(runningWith(token), std::vector<pid_t>{}) << helper.log(); // before the exit
    t.join();
    // The helper exits before the answer, or answers that the program was ended by a signal.
    EXPECT_TRUE(reply.empty() || reply.rfind("Failed(-1): ", 0) == 0) << reply;
}

// kill -9 of the helper: its guard ends every program it started, tcpdump's capture included.
TEST(HelperExit, AKilledHelperTakesEveryProgramItStartedAlong)
{
    testnet::ScopedNetns ns("hlk");
    HelperProcess helper(ns.name());
    HelperClient client;
    client.setLog([](const std::string &) {});
    ASSERT_TRUE(client.start(helper.socket()));
    const std::string token = "kill" + testnet::uniqueToken();
    std::vector<int> fds;
    const int tcpdump =
        client.launchPrivCommand("/usr/bin/tcpdump", {"tcpdump", "-l", "-n", "-i", "lo"}, "r", fds);
    ASSERT_GT(tcpdump, 0) << getlastnetworkerror();
    std::string seen;
    char buf[512];
    ssize_t n;
    while (seen.find("listening on") == std::string::npos &&
           (n = read(fds[0], buf, sizeof buf)) > 0)
        seen.append(buf, size_t(n));
    ASSERT_NE(seen.find("listening on"), std::string::npos) << seen;
    std::vector<int> more;
    const int ready = client.launchPrivCommand(testProgPath(), {"p", "stubborn", token}, "r", more);
    ASSERT_GT(ready, 0);
    ASSERT_GT(read(more[0], buf, sizeof buf), 0);
    std::jthread t([&] { client.send("EXECUTE " + testProgPath() + " sleep 60 " + token); });
    ASSERT_TRUE(
        waitUntil([&] { return programsWith(token).size() == 2; }, std::chrono::seconds(10)));

    helper.killNow();
    EXPECT_TRUE(waitUntil([&] { return !running(tcpdump) && runningWith(token).empty(); },
                          std::chrono::seconds(10)))
        << "tcpdump " << running(tcpdump) << ", others " << runningWith(token).size();
    t.join();
    close(fds[0]);
    close(more[0]);
}

// The guard of the helper's children, once it runs under its own name.
static pid_t guardOf(pid_t helper)
{
    pid_t guard = -1;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const std::string line = testnet::procFile(e->d_name, "stat");
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state;
        int ppid = 0;
        if (!line.empty() && line.find("(pl2helper-guard)") != std::string::npos &&
            rest >> state >> ppid && ppid == helper && running(std::atoi(e->d_name)))
            guard = std::atoi(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return guard;
}

// Starts tcpdump on lo and waits until it captures; its pid, or -1 with why.
static int startTcpdump(HelperClient &client, std::vector<int> &fds, std::string &why)
{
    const int pid =
        client.launchPrivCommand("/usr/bin/tcpdump", {"tcpdump", "-l", "-n", "-i", "lo"}, "r", fds);
    if (pid <= 0) {
        why = getlastnetworkerror();
        return -1;
    }
    char buf[512];
    ssize_t n;
    while (why.find("listening on") == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
        why.append(buf, size_t(n));
    return pid;
}

// kill -9 of the guard: no program runs unguarded. A start is refused until a new guard holds
// it, and that guard also holds what ran before; a later kill -9 of the helper ends them all.
TEST(HelperExit, AKilledGuardLeavesNoProgramUnguarded)
{
    testnet::ScopedNetns ns("hlg");
    HelperProcess helper(ns.name());
    HelperClient client;
    client.setLog([](const std::string &) {});
    ASSERT_TRUE(client.start(helper.socket()));
    const std::string token = "guard" + testnet::uniqueToken();
    std::vector<int> before;
    ASSERT_GT(client.launchPrivCommand(testProgPath(), {"p", "stubborn", token}, "r", before), 0);
    char buf[16];
    ASSERT_GT(read(before[0], buf, sizeof buf), 0);
    pid_t guard = -1;
    ASSERT_TRUE(
        waitUntil([&] { return (guard = guardOf(helper.pid())) > 0; }, std::chrono::seconds(10)));
    ASSERT_EQ(kill(guard, SIGKILL), 0);

    std::vector<int> fds;
    std::string seen;
    int tcpdump = -1;
    std::set<std::string> refusals;
    ASSERT_TRUE(waitUntil(
        [&] {
            seen.clear();
            tcpdump = startTcpdump(client, fds, seen);
            if (tcpdump < 0)
                refusals.insert(seen);
            return tcpdump > 0;
        },
        std::chrono::seconds(10)))
        << seen << helper.log();
    for (const std::string &why : refusals)
        EXPECT_EQ(why, "the guard of the helper's children is not running: no program starts");
    ASSERT_NE(seen.find("listening on"), std::string::npos) << seen;
    const pid_t replaced = guardOf(helper.pid());
    EXPECT_GT(replaced, 0);
    EXPECT_NE(replaced, guard);
    EXPECT_NE(helper.log().find("the guard of the helper's children (pid " + std::to_string(guard) +
                                ") has ended"),
              std::string::npos)
        << helper.log();

    helper.killNow();
    EXPECT_TRUE(waitUntil([&] { return !running(tcpdump) && runningWith(token).empty(); },
                          std::chrono::seconds(10)))
        << "tcpdump " << running(tcpdump) << ", before " << runningWith(token).size();
    close(fds[0]);
    close(before[0]);
}

// The guard of a helper's children stopped (SIGSTOP) for a while: it takes no word and answers
// none until resume() or the end of the scope.
class StoppedGuard
{
public:
    explicit StoppedGuard(pid_t helper)
    {
        waitUntil([&] { return (m_guard = guardOf(helper)) > 0; }, std::chrono::seconds(10));
        if (m_guard > 0)
            kill(m_guard, SIGSTOP);
    }
    ~StoppedGuard() { resume(); }
    StoppedGuard(const StoppedGuard &) = delete;
    StoppedGuard &operator=(const StoppedGuard &) = delete;
    bool stopped() const { return m_guard > 0; }
    void resume()
    {
        if (m_guard > 0)
            kill(m_guard, SIGCONT);
        m_guard = -1;
    }

private:
    pid_t m_guard = -1;
};

// Starts testProgPath() "p ready" on its own thread, once go (if any) lets it: its pid, or -1
// and the helper's reason.
std::future<std::pair<int, std::string>> startAsync(HelperClient &client, std::latch *go = nullptr)
{
    return std::async(std::launch::async, [&client, go] {
        if (go != nullptr)
            go->arrive_and_wait();
        std::vector<int> fds;
        const int pid = client.launchPrivCommand(testProgPath(), {"p", "ready"}, "r", fds);
        if (fds[0] >= 0)
            close(fds[0]);
        return std::make_pair(pid, std::string(pid > 0 ? "" : getlastnetworkerror()));
    });
}

// Whether a start has been answered, without waiting for it.
bool ready(std::future<std::pair<int, std::string>> &start)
{
    return start.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A start waits for the guard's answer holding up no other request: while the guard is stopped
// and a start waits on it, another connection's reap of its program and a reap the helper
// refuses are answered.
TEST(HelperExit, AStartWaitingOnAStoppedGuardHoldsUpNoOtherRequest)
{
    testnet::ScopedNetns ns("hlw");
    HelperProcess helper(ns.name());
    HelperClient starter, other;
    starter.setLog([](const std::string &) {});
    other.setLog([](const std::string &) {});
    ASSERT_TRUE(starter.start(helper.socket()));
    ASSERT_TRUE(other.start(helper.socket()));
    std::vector<int> fds;
    const int program = other.launchPrivCommand(testProgPath(), {"p", "ready"}, "r", fds);
    ASSERT_GT(program, 0);
    char buf[16];
    ASSERT_GT(read(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
    StoppedGuard guard(helper.pid());
    ASSERT_TRUE(guard.stopped());
    const std::size_t children = childrenOf(helper.pid()).size();
    auto start = startAsync(starter);
    // Spawned: the child waits for the guard's word before it runs.
    EXPECT_TRUE(waitUntil([&] { return childrenOf(helper.pid()).size() > children; },
                          std::chrono::seconds(10)));
    EXPECT_EQ(other.terminateAndReap(program, SIGTERM).rfind("reaped: pid: ", 0), 0u);
    EXPECT_EQ(other.terminateAndReap(1, SIGTERM),
              "Failed(-1): pid 1 is not a child of this helper");
    EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered only after the start";
    guard.resume();
    const int late = start.get().first;
    if (late > 0)
        starter.terminateAndReap(late, SIGKILL);
}

// A start whose hand-over the stopped guard does not answer within its 5 s is refused, saying
// that the guard did not answer in time (it runs: it is not said to be missing), and its child
// ends unrun.
TEST(HelperExit, AStartTheGuardDoesNotAnswerInTimeIsRefusedSayingSo)
{
    testnet::ScopedNetns ns("hlv");
    HelperProcess helper(ns.name());
    HelperClient starter;
    starter.setLog([](const std::string &) {});
    ASSERT_TRUE(starter.start(helper.socket()));
    StoppedGuard guard(helper.pid());
    ASSERT_TRUE(guard.stopped());
    const std::size_t children = childrenOf(helper.pid()).size();
    const auto [pid, why] = startAsync(starter).get();
    EXPECT_LE(pid, 0);
    EXPECT_EQ(why, "the guard of the helper's children did not answer in time: no program starts");
    EXPECT_TRUE(waitUntil([&] { return childrenOf(helper.pid()).size() == children; },
                          std::chrono::seconds(10)))
        << helper.log();
}

// Starts waiting on the guard hold their places under the uid's cap: with 31 programs running and
// the guard stopped, of two starts sent together one waits on the guard and the other is refused
// at once; the first runs once the guard answers.
TEST(HelperExit, ParallelStartsWaitingOnTheGuardCannotPassTheCap)
{
    testnet::ScopedNetns ns("hlc");
    HelperProcess helper(ns.name());
    // 16 requests in flight per connection: three carry the 31.
    std::vector<std::unique_ptr<HelperClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<HelperClient>());
        clients.back()->setLog([](const std::string &) {});
        ASSERT_TRUE(clients.back()->start(helper.socket()));
    }
    std::vector<std::future<std::pair<int, std::string>>> filling;
    for (int i = 0; i < 31; ++i)
        filling.push_back(startAsync(*clients[i % 3]));
    std::vector<std::pair<HelperClient *, int>> started;
    for (std::size_t i = 0; i < filling.size(); ++i) {
        const auto r = filling[i].get();
        EXPECT_GT(r.first, 0) << r.second;
        if (r.first > 0)
            started.emplace_back(clients[i % 3].get(), r.first);
    }
    ASSERT_EQ(started.size(), 31u);

    StoppedGuard guard(helper.pid());
    ASSERT_TRUE(guard.stopped());
    // The threads are made first and then sent off together.
    std::latch go(3);
    std::vector<std::future<std::pair<int, std::string>>> starts;
    for (int i = 0; i < 2; ++i)
        starts.push_back(startAsync(*clients[i], &go));
    go.arrive_and_wait();
    const auto answered = [&] { return std::count_if(starts.begin(), starts.end(), ready); };
    // The refusal waits on nothing: it is the first answer, while the other start waits on the
    // guard.
    ASSERT_TRUE(waitUntil([&] { return answered() > 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(answered(), 1);
    const std::size_t first = ready(starts[0]) ? 0 : 1;
    EXPECT_EQ(starts[first].get(), std::make_pair(-1, std::string("too many programs running for "
                                                                  "uid 0 (at most 32)")));
    guard.resume();
    const auto last = starts[1 - first].get();
    EXPECT_GT(last.first, 0) << last.second;
    if (last.first > 0)
        started.emplace_back(clients[1 - first].get(), last.first);
    for (const auto &[client, pid] : started)
        client->terminateAndReap(pid, SIGKILL);
}

// At most four starts of a uid are under way at once: with the guard stopped, of five starts sent
// together four wait on the guard and the fifth waits for one of them, and is refused for it
// before their wait on the guard ends; the four run once the guard answers.
TEST(HelperExit, AUidHasAtMostFourStartsUnderWayAtOnce)
{
    testnet::ScopedNetns ns("hl4");
    HelperProcess helper(ns.name());
    HelperClient client;
    client.setLog([](const std::string &) {});
    ASSERT_TRUE(client.start(helper.socket()));
    StoppedGuard guard(helper.pid());
    ASSERT_TRUE(guard.stopped());
    std::latch go(6);
    std::vector<std::future<std::pair<int, std::string>>> starts;
    for (int i = 0; i < 5; ++i)
        starts.push_back(startAsync(client, &go));
    go.arrive_and_wait();
    const auto answered = [&] { return std::count_if(starts.begin(), starts.end(), ready); };
    ASSERT_TRUE(waitUntil([&] { return answered() > 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(answered(), 1);
    const auto first = std::find_if(starts.begin(), starts.end(), ready);
    EXPECT_EQ(first->get(), std::make_pair(-1, std::string("too many programs starting for uid 0 "
                                                           "(at most 4 at once)")));
    guard.resume();
    for (auto &start : starts) {
        if (!start.valid())
            continue;
        const auto r = start.get();
        EXPECT_GT(r.first, 0) << r.second;
        if (r.first > 0)
            client.terminateAndReap(r.first, SIGKILL);
    }
}

// The state letter of a process in /proc/PID/stat ('T': stopped), 0 when it is gone.
static char processState(pid_t pid)
{
    const std::string stat = testnet::procFile(std::to_string(pid), "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Whether a child the helper spawned has been given its word to run: a byte waits in the pipe it
// reads that word from (its one descriptor past 2 open for reading).
static bool goWordWaiting(pid_t child)
{
    const std::string dir = "/proc/" + std::to_string(child);
    for (int fd = 3; fd < 64; ++fd) {
        const std::string info =
            testnet::procFile(std::to_string(child), ("fdinfo/" + std::to_string(fd)).c_str());
        const auto at = info.find("flags:");
        if (at == std::string::npos || (std::stoul(info.substr(at + 6), nullptr, 8) & O_ACCMODE))
            continue;
        const int pipe = open((dir + "/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK);
        int waiting = 0;
        if (pipe >= 0 && ioctl(pipe, FIONREAD, &waiting) != 0)
            waiting = 0;
        if (pipe >= 0)
            close(pipe);
        if (waiting > 0)
            return true;
    }
    return false;
}

// Starts testProgPath() "p ready" for client, its child caught as the gate while guard (stopped)
// holds up its hand-over, before it may run the program. Before its exec (beforeExec): the gate
// is stopped (SIGSTOP) and the guard resumed, until the start has given the gate its word to run
// and waits for the exec. The gate's pid, or -1 when it was not caught.
static pid_t holdStart(HelperProcess &helper, HelperClient &client, StoppedGuard &guard,
                       bool beforeExec, std::future<std::pair<int, std::string>> &start)
{
    const std::vector<pid_t> before = childrenOf(helper.pid());
    start = startAsync(client);
    pid_t gate = -1;
    const bool caught = waitUntil(
        [&] {
            for (pid_t p : childrenOf(helper.pid()))
                if (std::find(before.begin(), before.end(), p) == before.end() && isGate(p))
                    gate = p;
            return gate > 0;
        },
        std::chrono::seconds(30));
    if (!caught || !beforeExec)
        return gate;
    if (kill(gate, SIGSTOP) != 0 ||
        !waitUntil([&] { return processState(gate) == 'T'; }, std::chrono::seconds(30)))
        return -1;
    guard.resume();
    return waitUntil([&] { return goWordWaiting(gate); }, std::chrono::seconds(30)) ? gate : -1;
}

// One user's start held between the guard's answer and its exec (its child, the gate, stopped
// while it waits for the word to run, which the helper then gives it) holds up no other user:
// another uid's reap of its program and its own start are answered meanwhile, each within the
// client's 30 s. The held start waits for the exec 5 s at most: then it is refused and its child
// ended.
TEST(HelperExit, AStartHeldBeforeItsExecHoldsUpNoOtherUsersReapOrStart)
{
    testnet::ScopedNetns ns("hlx");
    HelperProcess helper(ns.name(), "allow-uid 65534\n");
    HelperClient starter, other;
    starter.setLog([](const std::string &) {});
    other.setLog([](const std::string &) {});
    other.setReplyTimeout(std::chrono::seconds(30));
    ASSERT_TRUE(starter.start(helper.socket()));
    // The peer's credentials are taken at connect: the effective uid, given back after.
    ASSERT_EQ(setresuid(-1, 65534, -1), 0);
    const bool connected = other.start(helper.socket());
    ASSERT_EQ(setresuid(-1, 0, -1), 0);
    ASSERT_TRUE(connected) << helper.log();
    const auto startReady = [](HelperClient &client) {
        std::vector<int> fds;
        const int pid = client.launchPrivCommand(testProgPath(), {"p", "ready"}, "r", fds);
        char buf[16];
        if (pid > 0 && read(fds[0], buf, sizeof buf) <= 0)
            ADD_FAILURE() << "no word from " << pid;
        if (fds[0] >= 0)
            close(fds[0]);
        return pid;
    };
    const int program = startReady(other);
    ASSERT_GT(program, 0) << getlastnetworkerror();

    std::future<std::pair<int, std::string>> start;
    StoppedGuard guard(helper.pid());
    ASSERT_TRUE(guard.stopped());
    // From here on the start waits for the exec, which the stopped child does not make.
    const pid_t held = holdStart(helper, starter, guard, true, start);
    ASSERT_GT(held, 0) << helper.log();
    EXPECT_EQ(other.terminateAndReap(program, SIGTERM),
              "reaped: pid: " + std::to_string(program) + ", status: 15");
    const int beside = startReady(other);
    EXPECT_GT(beside, 0) << getlastnetworkerror();
    if (beside > 0)
        EXPECT_EQ(other.terminateAndReap(beside, SIGKILL).rfind("reaped: pid: ", 0), 0u);
    EXPECT_EQ(processState(held), 'T');
    EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the held start was answered";
    const auto late = start.get();
    EXPECT_EQ(late, std::make_pair(-1, testProgPath() + ": not executed within 5 s: ended"));
    EXPECT_FALSE(running(held));
    if (late.first > 0)
        starter.terminateAndReap(late.first, SIGKILL);
}

// A gate killed before its exec, while it waits for its word to run or after it, is a refused
// start, not a started program, and its place under the uid's cap comes back: the cap's 32
// programs start after it.
TEST(HelperExit, AGateKilledBeforeItsExecIsARefusedStartThatGivesItsPlaceBack)
{
    for (const bool beforeExec : {false, true}) {
        SCOPED_TRACE(beforeExec ? "after its word to run" : "waiting for its word to run");
        testnet::ScopedNetns ns("hlv");
        HelperProcess helper(ns.name());
        HelperClient client;
        client.setLog([](const std::string &) {});
        ASSERT_TRUE(client.start(helper.socket()));
        std::future<std::pair<int, std::string>> start;
        {
            StoppedGuard guard(helper.pid());
            ASSERT_TRUE(guard.stopped());
            const pid_t held = holdStart(helper, client, guard, beforeExec, start);
            ASSERT_GT(held, 0) << helper.log();
            ASSERT_EQ(kill(held, SIGKILL), 0);
            ASSERT_TRUE(waitUntil([&] { return !running(held); }, std::chrono::seconds(30)));
        }
        EXPECT_EQ(start.get(),
                  std::make_pair(-1, testProgPath() + ": ended before it was executed"));
        std::vector<int> pids;
        for (int i = 0; i < 32; ++i) {
            std::vector<int> fds;
            const int pid = client.launchPrivCommand(testProgPath(), {"p", "ready"}, "r", fds);
            EXPECT_GT(pid, 0) << i << ": " << getlastnetworkerror();
            if (fds[0] >= 0)
                close(fds[0]);
            if (pid > 0)
                pids.push_back(pid);
        }
        for (const int pid : pids)
            client.terminateAndReap(pid, SIGKILL);
    }
}

// A second SIGTERM or SIGINT while the exit waits on a child that does not end ends the helper at
// once, and its guard with it. The child is held by the test (ptrace): its SIGTERM stops it, and
// once the SIGKILL has ended it, only the test may reap it, so the exit waits on that reap.
TEST(HelperExit, ASecondStopSignalEndsAnExitHeldByAChildThatDoesNotEnd)
{
    struct Case {
        std::string first;
        int second;
    } cases[] = {{"SIGTERM", SIGINT}, {"QUIT", SIGTERM}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        testnet::ScopedNetns ns("hly");
        HelperProcess helper(ns.name());
        HelperClient client;
        client.setLog([](const std::string &) {});
        ASSERT_TRUE(client.start(helper.socket()));
        std::vector<int> fds;
        const int pid = client.launchPrivCommand(testProgPath(), {"p", "stubborn"}, "r", fds);
        ASSERT_GT(pid, 0) << getlastnetworkerror();
        char buf[16];
        ASSERT_GT(read(fds[0], buf, sizeof buf), 0);
        close(fds[0]);
        const pid_t guard = guardOf(helper.pid());
        ASSERT_GT(guard, 0);
        ASSERT_EQ(ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0) << std::strerror(errno);
        // Whatever fails, the child is let go, and with it the exit.
        struct Release {
            pid_t pid;
            ~Release() { waitpid(pid, nullptr, __WALL | WNOHANG); }
        } release{pid};
        std::jthread quit;
        if (c.first == "QUIT")
            quit = std::jthread([&] { client.shutdown(); });
        else
            ASSERT_EQ(kill(helper.pid(), SIGTERM), 0);
        ASSERT_TRUE(waitUntil([&] { return processState(pid) == 'Z'; }, std::chrono::seconds(30)))
            << helper.log();
        ASSERT_EQ(helper.waitExit(std::chrono::milliseconds(0)), -1) << "the exit was not held";
        ASSERT_EQ(kill(helper.pid(), c.second), 0);
        const int status = helper.waitExit(std::chrono::seconds(15));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.second) << status;
        EXPECT_TRUE(waitUntil([&] { return !running(guard); }, std::chrono::seconds(30)));
        EXPECT_EQ(waitpid(pid, nullptr, __WALL), pid);
        EXPECT_FALSE(running(pid));
    }
}

// An EXECUTE leader that has exited while what it started holds its output is not reaped yet:
// kill -9 of the helper still ends its whole group.
TEST(HelperExit, AnExitedUnreapedLeaderLeavesNoGroupMemberBehind)
{
    testnet::ScopedNetns ns("hlx");
    HelperProcess helper(ns.name(), "program /bin/sh *\n");
    HelperClient client;
    client.setLog([](const std::string &) {});
    ASSERT_TRUE(client.start(helper.socket()));
    const std::string token = "group" + testnet::uniqueToken();
    std::jthread t([&] {
        client.send("EXECUTE /bin/sh -c '" + testProgPath() + " sleep 291 " + token + " & exit 0'");
    });
    const auto leaderExited = [&] {
        const std::vector<pid_t> children = childrenOf(helper.pid());
        return std::any_of(children.begin(), children.end(), [](pid_t p) { return !running(p); });
    };
    ASSERT_TRUE(waitUntil([&] { return programsWith(token).size() == 1 && leaderExited(); },
                          std::chrono::seconds(10)));
    helper.killNow();
    EXPECT_TRUE(waitUntil([&] { return runningWith(token).empty(); }, std::chrono::seconds(10)));
    for (pid_t stray : runningWith(token))
        kill(stray, SIGKILL);
}

TEST_F(HelperClientTest, TcpdumpCapturesOnlyNetworkInterfacesWithinItsBounds)
{
    struct Case {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"-i", "nfqueue"}, "tcpdump -i nfqueue: not a network interface"},
        {{"-i", "dbus-system"}, "tcpdump -i dbus-system: not a network interface"},
        {{"-i", "4"}, "tcpdump -i 4: not a network interface"},
        {{"-m", "/etc/shadow"}, "tcpdump option not allowed: -m"},
        {{"-E", "file /etc/shadow"}, "tcpdump option not allowed: -E"},
        {{"-i", "lo", "-B", "262144"}, "tcpdump -B 262144: the buffer size must be 1 to 32768 KiB"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{"tcpdump"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<int> fds;
        EXPECT_EQ(m_client.launchPrivCommand("/usr/bin/tcpdump", argv, "r", fds), -1);
        EXPECT_STREQ(getlastnetworkerror(), c.why.c_str());
        std::string line = "EXECUTE /usr/bin/tcpdump";
        for (const std::string &a : c.args)
            line += " \"" + a + "\"";
        EXPECT_EQ(m_client.send(line), "Failed(-1): " + c.why);
    }
    // Within the bounds tcpdump runs: -d prints the compiled filter and exits.
    const std::string r = m_client.send("EXECUTE /usr/bin/tcpdump -i any -B 32768 -d icmp");
    EXPECT_EQ(r.rfind("Success: ", 0), 0u) << r;
}

TEST_F(HelperClientTest, ChildrenPerUidAreCapped)
{
    const std::string over = "too many programs running for uid 0 (at most 32)";
    std::vector<int> pids, outs;
    HelperClient second; // the cap is the user's, over all its connections
    ASSERT_TRUE(second.start(m_helper->socket()));
    for (int i = 0; i < 32; ++i) {
        std::vector<int> fds;
        const int pid =
            (i % 2 ? second : m_client).launchPrivCommand(testProgPath(), {"p", "ready"}, "r", fds);
        ASSERT_GT(pid, 0) << i << " " << getlastnetworkerror();
        pids.push_back(pid);
        outs.push_back(fds[0]);
    }
    std::vector<int> fds;
    EXPECT_EQ(m_client.launchPrivCommand(testProgPath(), {"p", "ready"}, "r", fds), -1);
    EXPECT_STREQ(getlastnetworkerror(), over.c_str());
    EXPECT_EQ(exec("echo over"), "Failed(-1): " + over);
    // A start past the cap waits for a place of its uid: one ended meanwhile lets it run.
    auto waited = std::async(std::launch::async, [&] {
        return second.send("EXECUTE " + testProgPath() + " echo waited");
    });
    ASSERT_TRUE(waitUntil(
        [&] {
            return m_helper->log().find("EXECUTE " + testProgPath() + " echo waited") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)))
        << m_helper->log();
    EXPECT_EQ(m_client.terminateAndReap(pids[0], SIGKILL).rfind("reaped:", 0), 0u);
    EXPECT_EQ(waited.get(), "Success: waited\n");
    // Its end leaves room for one more.
    EXPECT_EQ(exec("echo room"), "Success: room\n");
    for (size_t i = 1; i < pids.size(); ++i)
        EXPECT_EQ(
            (i % 2 ? second : m_client).terminateAndReap(pids[i], SIGKILL).rfind("reaped:", 0), 0u);
    for (int fd : outs)
        close(fd);
}

// A capture descriptor outlives the connection it came through: the cap is the uid's, over its
// connections closed since as well, until the descriptor itself is closed.
TEST(HelperPeerCheck, CaptureDescriptorsAreCappedPerUidOverAllItsConnections)
{
    testnet::ScopedNetns ns("hlc");
    HelperProcess helper(ns.name(), "allow-uid 65534\n");
    const std::string full = "too many capture descriptors for uid 0 (at most 16)";
    std::vector<int> captures;
    for (int i = 0; i < 16; ++i) {
        HelperClient once;
        once.setLog([](const std::string &) {});
        ASSERT_TRUE(once.start(helper.socket()));
        captures.push_back(once.socket_BPF("lo", false));
        ASSERT_GE(captures.back(), 0) << i << " " << getlastnetworkerror();
    }
    HelperClient root;
    ASSERT_TRUE(root.start(helper.socket()));
    EXPECT_EQ(root.socket_BPF("lo", false), -1);
    EXPECT_STREQ(getlastnetworkerror(), full.c_str());
    // Another uid has a count of its own.
    std::string out;
    EXPECT_EQ(testnet::run("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                               std::string(PATHLARK_HELPER_PROBE) + " " + helper.socket() +
                               " bpf lo",
                           &out),
              0);
    EXPECT_EQ(out, "opened\n");
    // One closed frees one place.
    close(captures.back());
    captures.pop_back();
    captures.push_back(root.socket_BPF("lo", false));
    EXPECT_GE(captures.back(), 0) << getlastnetworkerror();
    EXPECT_EQ(root.socket_BPF("lo", false), -1);
    EXPECT_STREQ(getlastnetworkerror(), full.c_str());
    for (int fd : captures)
        if (fd >= 0)
            close(fd);
}

// Where the kernel's lists of sockets cannot be read (a /proc mounted subset=pid, as a hardened
// service has), nothing can be counted and neither a capture descriptor nor a raw socket is made.
TEST(HelperStartUp, WithoutThePacketSocketTableNoCaptureDescriptorIsMade)
{
    testnet::ScopedNetns ns("hlk");
    HelperProcess helper(
        ns.name(), "", {},
        {"/bin/sh", "-c", "mount -t proc -o subset=pid proc /proc && exec \"$@\"", "sh"});
    HelperClient client;
    ASSERT_TRUE(client.start(helper.socket()));
    EXPECT_EQ(client.socket_BPF("lo", false), -1);
    EXPECT_STREQ(getlastnetworkerror(),
                 "capture descriptors cannot be counted: /proc/net/packet: No such file or "
                 "directory");
    EXPECT_EQ(client.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), -1);
    EXPECT_STREQ(getlastnetworkerror(),
                 "raw sockets cannot be counted: /proc/net/raw: No such file or directory");
    // The other requests go on.
    EXPECT_EQ(client.send("EXECUTE " + testProgPath() + " echo on"), "Success: on\n");
}

TEST_F(HelperClientTest, UninstallTakesOnlyTheExactWords)
{
    for (const char *line :
         {"UNINSTALLED-BY-ANY-ALLOWED-USER", "UNINSTALL /bin/sh -c x", "UNINSTALL ", "uninstall"})
        EXPECT_EQ(m_client.send(line), "Failed(-1): ") << line;
    EXPECT_EQ(access(m_helper->config().c_str(), F_OK), 0);
    EXPECT_EQ(exec("echo still"), "Success: still\n");
}

// Client text reaches the log escaped and cut: it never starts a line of its own.
TEST_F(HelperClientTest, ClientTextNeverStartsALogLine)
{
    EXPECT_EQ(m_client.send("INJECT\npathlark2helper[1]: EXECUTE /bin/sh -c forged"),
              "Failed(-1): ");
    const std::string longName(60000, 'e');
    EXPECT_EQ(m_client.send("EXECUTE /usr/bin/tcpdump -i " + longName).rfind("Failed(-1): ", 0),
              0u);
    EXPECT_EQ(exec("echo after"), "Success: after\n");
    const std::string log = m_helper->log();
    EXPECT_NE(log.find("Unknown command: INJECT\\npathlark2helper[1]: EXECUTE"), std::string::npos)
        << log;
    // Invisible characters, tag characters among them, reach the log as escapes.
    EXPECT_EQ(m_client.send("TAG \u061c\U000e0041\u3164\u00ad"), "Failed(-1): ");
    EXPECT_NE(m_helper->log().find(
                  "Unknown command: TAG \\xd8\\x9c\\xf3\\xa0\\x81\\x81\\xe3\\x85\\xa4\\xc2\\xad"),
              std::string::npos)
        << m_helper->log();
    for (const std::string &line : logLines(log)) {
        EXPECT_NE(line.rfind("pathlark2helper[1]", 0), 0u) << line;
        EXPECT_LT(line.size(), 1100u) << line.substr(0, 200);
    }
}

// Every default-ignorable code point reaches the log escaped, a byte each: the first and last of
// each range, and the ones between that were seen carrying text a viewer hides (variation
// selectors, the rest of U+E0000 to U+E0FFF); the characters beside them stay as they are.
TEST_F(HelperClientTest, EveryDefaultIgnorableCodePointReachesTheLogEscaped)
{
    struct Case {
        char32_t cp;
        bool escaped;
    } cases[] = {
        {0x00ad, true},  {0x034f, true},   {0x061c, true},   {0x115f, true},  {0x1160, true},
        {0x17b4, true},  {0x17b5, true},   {0x180b, true},   {0x180d, true},  {0x180f, true},
        {0x200b, true},  {0x200f, true},   {0x202a, true},   {0x202e, true},  {0x2060, true},
        {0x2065, true},  {0x206f, true},   {0x3164, true},   {0xfe00, true},  {0xfe0f, true},
        {0xfeff, true},  {0xffa0, true},   {0xfff0, true},   {0xfff8, true},  {0x1bca0, true},
        {0x1bca3, true}, {0x1d173, true},  {0x1d17a, true},  {0xe0000, true}, {0xe007f, true},
        {0xe0080, true}, {0xe0100, true},  {0xe01ef, true},  {0xe01f0, true}, {0xe0fff, true},
        {0x17b3, false}, {0x17b6, false},  {0x180a, false},  {0x1810, false}, {0xfe10, false},
        {0xffee, false}, {0x1d172, false}, {0x1d17b, false}, {0x2070, false}, {0x00ae, false},
    };
    // Fifteen to a request: the uid's five lines about requests hold its connection's and three.
    constexpr std::size_t perLine = 15;
    for (std::size_t first = 0; first < std::size(cases); first += perLine) {
        const std::string tag = "IGNORABLE" + std::to_string(first / perLine);
        std::string request = tag;
        std::vector<std::string> expected;
        for (std::size_t i = first; i < std::min(first + perLine, std::size(cases)); ++i) {
            const std::string raw = utf8(cases[i].cp);
            std::string shown;
            for (unsigned char b : raw) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", b);
                shown += hex;
            }
            request += " " + raw;
            expected.push_back(cases[i].escaped ? shown : raw);
        }
        ASSERT_EQ(m_client.send(request), "Failed(-1): ") << tag;
        // Written before the reply.
        std::vector<std::string> shown;
        for (const std::string &line : logLines(m_helper->log())) {
            const auto at = line.find("Unknown command: " + tag + " ");
            if (at == std::string::npos)
                continue;
            std::istringstream words(line.substr(at + 18 + tag.size()));
            for (std::string w; words >> w;)
                shown.push_back(w);
        }
        ASSERT_EQ(shown.size(), expected.size()) << m_helper->log();
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(shown[i], expected[i]) << std::hex << "U+" << unsigned(cases[first + i].cp);
    }
}

// The threads of process pid, by id.
std::set<pid_t> threadsOf(pid_t pid)
{
    std::set<pid_t> out;
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        out.insert(std::atoi(e.path().filename().c_str()));
    return out;
}

// A request makes no thread: round after round of requests in flight on one connection, served
// at once, the helper's threads are those it had and at most 16 workers of the connection's.
TEST_F(HelperClientTest, RoundsOfRequestsInFlightAreServedByTheConnectionsSixteenWorkers)
{
    constexpr int kRounds = 6, kAtOnce = 4; // 24 requests
    const std::set<pid_t> before = threadsOf(m_helper->pid());
    std::set<pid_t> seen = before;
    for (int round = 0; round < kRounds; ++round) {
        const std::string token = "round" + testnet::uniqueToken();
        std::vector<std::string> replies(kAtOnce);
        {
            std::vector<std::jthread> senders;
            for (int i = 0; i < kAtOnce; ++i)
                senders.emplace_back([&, i] { replies[i] = exec("sleep 60 " + token); });
            // Ended before the senders are joined, also when an assertion ends the round early.
            struct End {
                std::string token;
                ~End()
                {
                    for (pid_t p : runningWith(token))
                        kill(p, SIGKILL);
                }
            } end{token};
            // All running: each request has a worker of its own.
            ASSERT_TRUE(waitUntil([&] { return programsWith(token).size() == kAtOnce; },
                                  std::chrono::seconds(30)))
                << round;
            const std::set<pid_t> now = threadsOf(m_helper->pid());
            seen.insert(now.begin(), now.end());
        }
        for (const std::string &reply : replies)
            EXPECT_EQ(reply.rfind("Failed(-1): ", 0), 0u) << reply;
    }
    EXPECT_LE(seen.size(), before.size() + 16) << seen.size() - before.size() << " threads made";
}

// Many sockowners requests from every connection it allows cost the helper a few /proc walks,
// not one each: a cheap request on another connection is answered within a second.
TEST_F(HelperClientTest, ACheapRequestIsAnsweredWithinASecondWhileSockownersFloods)
{
    std::vector<std::uint64_t> unknown(1024);
    for (size_t i = 0; i < unknown.size(); ++i)
        unknown[i] = 0x7fffffff00ull + i;
    std::vector<std::unique_ptr<HelperClient>> flood;
    for (int c = 0; c < 63; ++c) {
        flood.push_back(std::make_unique<HelperClient>());
        flood.back()->setLog([](const std::string &) {});
        ASSERT_TRUE(flood.back()->start(m_helper->socket()));
    }
    // Fifteen requests on each connection go out unanswered, the sixteenth is waited for: when
    // every connection has its answer, the flood has been served.
    for (int round = 0; round < 15; ++round)
        for (auto &c : flood)
            c->request(Json{{"sockowners", ""}, {"inodes", unknown}}, nullptr, false);
    std::atomic<int> served{0};
    std::vector<std::thread> waits;
    for (auto &c : flood)
        waits.emplace_back([&, client = c.get()] {
            const auto owners = client->socketOwners(unknown);
            EXPECT_TRUE(owners.has_value() &&
                        *owners == std::vector<std::int32_t>(unknown.size(), 0));
            ++served;
        });
    // Cheap requests all through the flood.
    auto slowest = std::chrono::steady_clock::duration::zero();
    int asked = 0;
    while (served.load() < static_cast<int>(flood.size()) || asked < 3) {
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = m_client.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
        ++asked;
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread &t : waits)
        t.join();
    EXPECT_LT(slowest, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms over "
        << asked << " requests";
}

// A client that asks for socket owners and never reads fills its own queue: that holds up its
// own answers only, never another connection's, and what it was owed is there, in order, once it
// reads, unless it read too late and the helper has closed the connection.
TEST_F(HelperClientTest, AClientThatNeverReadsHoldsUpNoOtherSockownersAnswer)
{
    sockaddr_un sa{};
    ASSERT_TRUE(helperwire::socketAddress(m_helper->socket(), sa));
    const int mute = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(mute, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    const int own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct stat st {
    };
    ASSERT_EQ(fstat(own, &st), 0);
    // Answers of a few KiB each, so that the queue fills after some dozens.
    const std::vector<std::uint64_t> inodes(1024, st.st_ino);
    std::uint64_t asked = 0;
    const auto queued = [&] {
        int bytes = 0;
        return ioctl(mute, SIOCINQ, &bytes) == 0 ? bytes : 0;
    };
    const auto askMore = [&] {
        for (;;) {
            const auto bytes =
                Json::to_cbor(Json{{"sockowners", ""}, {"id", asked + 1}, {"inodes", inodes}});
            if (send(mute, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0)
                return;
            ++asked;
        }
    };
    const std::size_t answer =
        Json::to_cbor(Json{{"reply", "Success"},
                           {"pids", std::vector<std::int32_t>(inodes.size(), getpid())},
                           {"id", 1}})
            .size();
    ASSERT_TRUE(waitUntil(
        [&] {
            askMore();
            return std::size_t(queued()) >= 10 * answer;
        },
        std::chrono::seconds(30)))
        << queued() << " bytes queued";
    // The silent client keeps asking: within a few walks its queue is full, and from then on
    // the helper cannot give it anything more. Behind it, another client would wait until the
    // helper ends the silent connection for a reply not taken, so answers that come while it
    // is still open were held up by nothing that lasts; and each comes in the time of a walk
    // or two. SLOW is far more than a loaded machine's walks of /proc take and well under the
    // reply deadline: a wait on the silent client of two seconds or more shows, however short.
    constexpr auto SLOW = std::chrono::milliseconds(1500);
    m_client.setReplyTimeout(std::chrono::seconds(10));
    const auto muteOpen = [&] {
        pollfd p{mute, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 0;
    };
    int beside = 0;
    for (int i = 0; i < 6; ++i) {
        askMore();
        const auto t0 = std::chrono::steady_clock::now();
        const auto pids = m_client.socketOwners({uint64_t(st.st_ino), 1});
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_EQ(pids, std::optional(std::vector<int32_t>{int32_t(getpid()), 0}))
            << i << ", " << queued() << " bytes queued for the silent client";
        const bool open = muteOpen();
        beside += open;
        EXPECT_LT(took, SLOW) << "answer " << i << " took "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms, "
                              << (open ? "the silent client still connected"
                                       : "the silent client closed");
    }
    EXPECT_GT(beside, 0);
    close(own);

    // Its answers come in order, none left out, until it has them all or the helper has closed
    // the connection because one was not taken within its deadline.
    std::uint64_t answered = 0;
    helperwire::Message msg;
    while (answered < asked) {
        pollfd p{mute, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1) << answered << " of " << asked << " answers\n"
                                         << m_helper->log();
        // The helper ends the connection with requests of ours still unread, so the kernel
        // may say so as a reset rather than an end of file.
        const int got = helperwire::recvMessage(mute, msg, helperwire::kMaxReplyBytes, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            break;
        ASSERT_EQ(got, 1) << strerror(errno);
        const Json reply = Json::from_cbor(msg.bytes);
        EXPECT_EQ(reply.value("reply", ""), "Success");
        EXPECT_EQ(reply.value("id", std::uint64_t(0)), ++answered);
    }
    // A connection ended early was ended for its replies unread for the deadline: so the log
    // says, or, past the uid's budget, its count of lines not written does.
    if (answered < asked)
        EXPECT_TRUE(waitUntil(
            [&] {
                const std::string log = m_helper->log();
                return log.find("not taken within 5 s: closing the connection of uid 0") !=
                           std::string::npos ||
                       notLogged(log, 0, "replies not taken") > 0;
            },
            std::chrono::seconds(30)))
            << answered << " of " << asked << " answers\n"
            << m_helper->log();
    close(mute);
}

TEST(HelperPeerCheck, EachUserHasItsOwnShareOfConnections)
{
    testnet::ScopedNetns ns("hls");
    const std::string probe = PATHLARK_HELPER_PROBE;
    HelperProcess helper(ns.name(), "allow-uid 65534\n"); // root and 65534: 32 each
    std::vector<std::unique_ptr<HelperClient>> roots;
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        roots.push_back(std::make_unique<HelperClient>());
        roots.back()->setLog([](const std::string &) {});
        ASSERT_TRUE(roots.back()->start(helper.socket()));
        if (roots.back()->send("EXECUTE " + testProgPath() + " echo x") == "Success: x\n")
            ++answered;
    }
    EXPECT_EQ(answered, 32);
    std::string out;
    EXPECT_EQ(testnet::run("setpriv --reuid=65534 --regid=65534 --clear-groups " + probe + " " +
                               helper.socket() + " " + testProgPath(),
                           &out),
              0)
        << helper.log();
    EXPECT_EQ(out, "Success: probe\n\n");
    EXPECT_NE(helper.log().find("too many connections for this uid (at most 32)"),
              std::string::npos);
}

TEST(HelperPeerCheck, QuitWhileAnotherUserIsConnectedEndsOnlyTheCallersPrograms)
{
    testnet::ScopedNetns ns("hlu");
    const std::string probe = PATHLARK_HELPER_PROBE;
    HelperProcess helper(ns.name(), "allow-uid 65534\n");
    const std::string outFile = helper.dir() + "/probe.out";
    FILE *hold = popen(("setpriv --reuid=65534 --regid=65534 --clear-groups " + probe + " " +
                        helper.socket() + " hold " + testProgPath() + " > " + outFile)
                           .c_str(),
                       "w");
    ASSERT_NE(hold, nullptr);
    const auto probeOutput = [&] {
        std::ifstream in(outFile);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(
        waitUntil([&] { return probeOutput() == "Success: probe\n\n"; }, std::chrono::seconds(20)))
        << probeOutput() << helper.log();

    HelperClient root;
    ASSERT_TRUE(root.start(helper.socket()));
    std::vector<int> fds;
    const int pid = root.launchPrivCommand(testProgPath(), {"p", "stubborn"}, "r", fds);
    ASSERT_GT(pid, 0);
    char buf[16];
    ASSERT_GT(read(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
    root.shutdown();
    EXPECT_TRUE(waitUntil([&] { return !running(pid); }, std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntil(
        [&] {
            return helper.log().find("QUIT from uid 0: ending its 1 program(s)") !=
                   std::string::npos;
        },
        std::chrono::seconds(10)))
        << helper.log();
    // The other user goes on with the same helper.
    fputs("go\n", hold);
    EXPECT_EQ(pclose(hold), 0) << helper.log();
    EXPECT_EQ(probeOutput(), "Success: probe\n\nSuccess: probe\n\n");
    EXPECT_EQ(helper.waitExit(std::chrono::milliseconds(0)), -1);
}

// A QUIT while another user is connected ends the caller's starts in progress too: one held at
// its hand-over to the guard, not yet given its word to run, is refused and never runs its
// program; one given its word and held before its exec is ended before the reply, which counts
// it, and refused.
TEST(HelperPeerCheck, QuitWhileAnotherUserIsConnectedEndsTheCallersStartsInProgress)
{
    const std::string stays = " program(s) of uid 0, pid " + std::to_string(getpid()) +
                              "; the helper stays for the other clients connected";
    struct Case {
        bool beforeExec;
        std::string reply;
    } cases[] = {{false, "Success: ended 0" + stays}, {true, "Success: ended 1" + stays}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.beforeExec ? "before its exec" : "at its hand-over");
        testnet::ScopedNetns ns("hlq");
        HelperProcess helper(ns.name(), "allow-uid 65534\n");
        HelperClient starter, quitter, other;
        starter.setLog([](const std::string &) {});
        quitter.setLog([](const std::string &) {});
        ASSERT_TRUE(starter.start(helper.socket()));
        ASSERT_TRUE(quitter.start(helper.socket()));
        // The peer's credentials are taken at connect: the effective uid, given back after.
        ASSERT_EQ(setresuid(-1, 65534, -1), 0);
        const bool connected = other.start(helper.socket());
        ASSERT_EQ(setresuid(-1, 0, -1), 0);
        ASSERT_TRUE(connected) << helper.log();
        std::future<std::pair<int, std::string>> start;
        StoppedGuard guard(helper.pid());
        ASSERT_TRUE(guard.stopped());
        const pid_t held = holdStart(helper, starter, guard, c.beforeExec, start);
        ASSERT_GT(held, 0) << helper.log();
        // Asked as a request, which is answered: send() waits for no answer to QUIT.
        EXPECT_EQ(quitter.request(Json{{"request", "QUIT"}}, nullptr).value("reply", ""), c.reply);
        if (c.beforeExec)
            EXPECT_FALSE(running(held)) << "still there at the reply";
        guard.resume();
        const auto late = start.get();
        EXPECT_EQ(late, std::make_pair(-1, std::string("a QUIT of uid 0 ended this start")));
        EXPECT_FALSE(running(held));
        if (late.first > 0)
            starter.terminateAndReap(late.first, SIGKILL);
    }
}

// One user's two copies of the application (two settings folders) are two client processes: the
// QUIT of one ends what that process started and nothing of the other's, whose program goes on
// and which the helper goes on serving, a start of its held at the QUIT included. The last
// copy's QUIT ends the helper, and every program with it.
TEST(HelperExit, AQuitOfOneOfAUsersProcessesLeavesTheOthersTheHelper)
{
    const std::string probe = PATHLARK_HELPER_PROBE;
    testnet::ScopedNetns ns("hlo");
    HelperProcess helper(ns.name());
    const std::string token = "copy" + testnet::uniqueToken();
    // This process is the copy that stays, its program running as a capture's tcpdump would.
    HelperClient stays;
    stays.setLog([](const std::string &) {});
    ASSERT_TRUE(stays.start(helper.socket()));
    std::vector<int> fds;
    const int program = stays.launchPrivCommand(testProgPath(), {"p", "ready", token}, "r", fds);
    ASSERT_GT(program, 0) << getlastnetworkerror();
    char buf[16];
    ASSERT_GT(read(fds[0], buf, sizeof buf), 0);
    close(fds[0]);

    // The copy that quits: a process of its own of the same uid, with a program of its own.
    std::string out;
    ASSERT_EQ(testnet::run(probe + " " + helper.socket() + " startquit " + testProgPath() +
                               " p ready " + token,
                           &out),
              0)
        << out << helper.log();
    std::istringstream lines(out);
    int ended = 0;
    std::string reply;
    lines >> ended;
    std::getline(lines >> std::ws, reply);
    EXPECT_EQ(reply.rfind("Success: ended 1 program(s) of uid 0, pid ", 0), 0u) << reply;
    EXPECT_NE(reply.find("; the helper stays for the other clients connected"), std::string::npos)
        << reply;
    ASSERT_GT(ended, 0) << out;
    EXPECT_FALSE(running(ended)) << "still there at the reply";
    EXPECT_TRUE(running(program));
    EXPECT_EQ(stays.send("EXECUTE " + testProgPath() + " echo served"), "Success: served\n");

    // Another copy quits while a start of this one waits on the guard: not its start, it runs.
    int late = -1;
    {
        StoppedGuard guard(helper.pid());
        ASSERT_TRUE(guard.stopped());
        std::future<std::pair<int, std::string>> start;
        ASSERT_GT(holdStart(helper, stays, guard, false, start), 0) << helper.log();
        EXPECT_EQ(testnet::run(probe + " " + helper.socket() + " quit 1", &out), 0)
            << out << helper.log();
        guard.resume();
        const auto held = start.get();
        late = held.first;
        EXPECT_GT(late, 0) << held.second;
    }
    EXPECT_TRUE(running(program));

    // The last copy's QUIT ends the helper, which ends every program before it exits.
    stays.shutdown();
    const int status = helper.waitExit(std::chrono::seconds(15));
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << helper.log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(runningWith(token), std::vector<pid_t>{}) << helper.log();
    if (late > 0)
        EXPECT_FALSE(running(late));
}

// A client that connects while the helper ends (its last client process has quit, and a program
// that ignores SIGTERM holds the exit for its grace) is refused at once: its request fails then,
// rather than being served by a helper about to be gone.
TEST(HelperExit, AClientConnectingAsTheHelperEndsIsRefusedAtOnce)
{
    testnet::ScopedNetns ns("hln");
    HelperProcess helper(ns.name());
    HelperClient last, late;
    last.setLog([](const std::string &) {});
    late.setLog([](const std::string &) {});
    ASSERT_TRUE(last.start(helper.socket()));
    std::vector<int> fds;
    const int stubborn = last.launchPrivCommand(testProgPath(), {"p", "stubborn"}, "r", fds);
    ASSERT_GT(stubborn, 0) << getlastnetworkerror();
    char buf[16];
    ASSERT_GT(read(fds[0], buf, sizeof buf), 0); // its handlers are in place
    close(fds[0]);
    last.shutdown();
    ASSERT_TRUE(waitUntil([&] { return helper.log().find("QUIT: exiting") != std::string::npos; },
                          std::chrono::seconds(10)))
        << helper.log();
    const bool connected = late.start(helper.socket());
    const int fd = connected ? late.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) : -1;
    EXPECT_EQ(fd, -1) << "served by a helper that is exiting";
    if (fd >= 0)
        close(fd);
    const int status = helper.waitExit(std::chrono::seconds(15));
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << helper.log();
    EXPECT_FALSE(running(stubborn));
}

namespace
{

struct Flood {
    int lines = 0; // log lines holding the needle
    long long seconds = 0;
};

// Runs flood (a shell command, given the socket) against a helper of its own, then has root ask
// for a program, whose start is still on record after the flood. Counts the lines holding any
// of needles.
Flood floodHelper(const std::string &nsName,
                  const std::function<std::string(const std::string &)> &flood,
                  const std::vector<std::string> &needles)
{
    testnet::ScopedNetns ns(nsName);
    HelperProcess helper(ns.name());
    const auto t0 = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_EQ(testnet::run(flood(helper.socket()), &out), 0) << out;
    Flood f;
    f.seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
            .count();
    HelperClient root;
    EXPECT_TRUE(root.start(helper.socket()));
    EXPECT_EQ(root.send("EXECUTE " + testProgPath() + " echo on record"), "Success: on record\n");
    for (const std::string &line : logLines(helper.log()))
        if (std::any_of(needles.begin(), needles.end(),
                        [&](const std::string &n) { return line.find(n) != std::string::npos; }))
            ++f.lines;
    EXPECT_NE(helper.log().find("EXECUTE " + testProgPath() + " echo on record"),
              std::string::npos);
    return f;
}

} // namespace

// Refused users connecting in a loop: their refusals are logged once per interval, with a count.
TEST(HelperPeerCheck, ARefusalFloodLogsABoundedNumberOfLines)
{
    const std::string probe = PATHLARK_HELPER_PROBE;
    const Flood f = floodHelper(
        "hlf",
        [&](const std::string &socket) {
            return "for i in 1 2 3 4; do setpriv --reuid=65534 --regid=65534 --clear-groups " +
                   probe + " " + socket + " flood 2000 & done; wait";
        },
        {"refused a connection"});
    EXPECT_GE(f.lines, 1);
    EXPECT_LE(f.lines, 2 + f.seconds / 10) << "over " << f.seconds << " s";
}

// Refused connections from thousands of uids share one budget of log lines: five refusals and
// one count each 10 s.
TEST(HelperPeerCheck, RefusalsFromManyUidsLogABoundedNumberOfLines)
{
    const std::string probe = PATHLARK_HELPER_PROBE;
    const Flood f = floodHelper(
        "hlm",
        [&](const std::string &socket) { return probe + " " + socket + " flood 8000 70000"; },
        {"refused"});
    EXPECT_GE(f.lines, 5);
    EXPECT_LE(f.lines, 6 * (1 + f.seconds / 10)) << "over " << f.seconds << " s";
}

// An allowed user's refused requests in a loop cost a few lines an interval, not one each.
TEST(HelperPeerCheck, AFloodOfBadRequestsLogsABoundedNumberOfLines)
{
    const std::string probe = PATHLARK_HELPER_PROBE;
    const Flood f = floodHelper(
        "hlb",
        [&](const std::string &socket) {
            return "for i in 1 2 3 4; do " + probe + " " + socket +
                   " bad 750 & p=\"$p $!\"; done; for i in $p; do wait $i || exit 1; done";
        },
        {"Unknown command", "terminate refused", "refused to signal", "process refused"});
    EXPECT_GE(f.lines, 1);
    EXPECT_LE(f.lines, 5 * (1 + f.seconds / 10)) << "over " << f.seconds << " s";
}

// Every line one user's requests cause counts against its uid, the lines on record of what the
// helper did as root included: a flood of each writes a bounded number of lines, the rest is
// counted by kind, and the count is written once the interval is over, without the user coming
// back. Another user is connected all along (so that QUIT does not end the helper).
TEST(HelperPeerCheck, EachKindOfLineAUserCausesIsBoundedAndCounted)
{
    const std::string probe = PATHLARK_HELPER_PROBE;
    constexpr int n = 600;
    struct Case {
        std::string mode;
        std::vector<std::string> needles;
        std::string kind;
        unsigned long lines; // the lines the flood causes, written or not
        int allowance;       // for each 10 s
    } cases[] = {
        {"signal 600", {"sent to pid"}, "signals sent", n, 100},
        {"quit 600", {"QUIT from uid 65534"}, "QUIT", n, 100},
        // A program quick to start (the test program is slow to, with a sanitizer).
        {"execute 600 /bin/echo x", {"EXECUTE /bin/echo x"}, "EXECUTE", n, 100},
        // The connection's own line is one about requests too.
        {"unknown 600",
         {"Unknown command", "Configuring message event handler for helper. (uid 65534"},
         "about requests",
         n + 1,
         5},
    };
    // Each in a helper and namespace of its own, all at once.
    const auto flood = [&](const Case &c, const std::string &nsName) {
        SCOPED_TRACE(c.mode);
        testnet::ScopedNetns ns(nsName);
        HelperProcess helper(ns.name(), "allow-uid 65534\nprogram /bin/echo *\n");
        HelperClient root;
        root.setLog([](const std::string &) {});
        ASSERT_TRUE(root.start(helper.socket()));
        ASSERT_EQ(root.send("EXECUTE " + testProgPath() + " echo root"), "Success: root\n");
        const auto t0 = std::chrono::steady_clock::now();
        std::string out;
        ASSERT_EQ(testnet::run("setpriv --reuid=65534 --regid=65534 --clear-groups " + probe + " " +
                                   helper.socket() + " " + c.mode,
                               &out),
                  0)
            << out << helper.log().substr(0, 2000);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
                .count();
        int written = 0;
        unsigned long counted = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                const std::string log = helper.log();
                written = linesWithAny(log, c.needles);
                counted = notLogged(log, 65534, c.kind);
                return written + counted >= c.lines;
            },
            std::chrono::seconds(40)))
            << written << " written, " << counted << " counted";
        EXPECT_EQ(written + counted, c.lines);
        EXPECT_GE(written, 1);
        EXPECT_LE(written, c.allowance * (1 + seconds / 10)) << "over " << seconds << " s";
        // The other user's records are still written.
        EXPECT_EQ(root.send("EXECUTE " + testProgPath() + " echo after"), "Success: after\n");
        EXPECT_TRUE(waitUntil(
            [&] {
                return helper.log().find("EXECUTE " + testProgPath() + " echo after") !=
                       std::string::npos;
            },
            std::chrono::seconds(5)));
    };
    std::vector<std::thread> floods;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        floods.emplace_back(flood, std::cref(cases[i]), "hlk" + std::to_string(i));
    for (std::thread &t : floods)
        t.join();
}

// Many allowed users together are bounded too: 300 users with 20 unknown commands each write a
// total of lines an interval, and what was not written is counted, none lost.
TEST(HelperPeerCheck, ManyUsersTogetherWriteABoundedTotal)
{
    const std::string probe = PATHLARK_HELPER_PROBE;
    constexpr int users = 300, each = 20, firstUid = 70001;
    std::string config;
    for (int u = firstUid; u < firstUid + users; ++u)
        config += "allow-uid " + std::to_string(u) + "\n";
    testnet::ScopedNetns ns("hlt");
    HelperProcess helper(ns.name(), config);
    const auto t0 = std::chrono::steady_clock::now();
    std::string out;
    ASSERT_EQ(testnet::run(probe + " " + helper.socket() + " users " + std::to_string(users) + " " +
                               std::to_string(firstUid) + " " + std::to_string(each),
                           &out),
              0)
        << out << helper.log().substr(0, 2000);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const std::vector<std::string> needles = {"Unknown command",
                                              "Configuring message event handler"};
    // Each connection's own line is one about requests too.
    const unsigned long lines = users * (each + 1);
    int written = 0;
    unsigned long counted = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string log = helper.log();
            written = linesWithAny(log, needles);
            counted = notLogged(log, -1, "about requests");
            return written + counted >= lines;
        },
        std::chrono::seconds(40)))
        << written << " written, " << counted << " counted";
    EXPECT_EQ(written + counted, lines);
    EXPECT_LE(written, 50 * (1 + seconds / 10)) << "over " << seconds << " s";
    // The count lines are bounded as well: one for each of at most 20 uids an interval and one
    // for the rest.
    int countLines = 0;
    for (const std::string &line : logLines(helper.log()))
        countLines += line.find("were not logged") != std::string::npos ? 1 : 0;
    EXPECT_LE(countLines, 21 * (2 + seconds / 10)) << "over " << seconds << " s";
}

// The total for all users holds within any 10 s, wherever they fall: a burst of users on each
// side of the moment the first line's 10 s are over (when its user's count is written) gets no
// more than the total through together, and every line is written or counted.
TEST(HelperPeerCheck, UsersTogetherWriteNoMoreThanTheTotalWithinAny10Seconds)
{
#if defined(__SANITIZE_THREAD__)
    // Each burst's twenty connections take seconds there, so the two no longer fall within the
    // 10 s the check needs; the other builds run it.
    GTEST_SKIP() << "the bursts take too long under ThreadSanitizer to fall within 10 s";
#endif
    const std::string probe = PATHLARK_HELPER_PROBE;
    constexpr int total = 50, firstUid = 70000;
    std::string config;
    for (int u = firstUid; u <= firstUid + 20; ++u)
        config += "allow-uid " + std::to_string(u) + "\n";
    testnet::ScopedNetns ns("hlw");
    HelperProcess helper(ns.name(), config);
    const auto written = [&] {
        return linesWithAny(helper.log(), {"Unknown command", "Configuring message event handler"});
    };
    // As each of count users from uid, its connection's line and each unknown commands.
    const auto users = [&](int count, int uid, int each) {
        std::string out;
        EXPECT_EQ(testnet::run(probe + " " + helper.socket() + " users " + std::to_string(count) +
                                   " " + std::to_string(uid) + " " + std::to_string(each),
                               &out),
                  0)
            << out;
    };
    // One user's six lines: five written, one counted, and said once its 10 s are over.
    users(1, firstUid, 5);
    ASSERT_EQ(written(), 5);
    // Seconds later (so that both bursts fall within 10 s), ten users fill the total.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto t0 = std::chrono::steady_clock::now();
    users(10, firstUid + 1, 4);
    const int first = written() - 5;
    EXPECT_GE(first, total - 5); // the total is spent
    ASSERT_TRUE(waitUntil(
        [&] {
            return helper.log().find("about requests of uid " + std::to_string(firstUid) +
                                     " were not logged") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << helper.log();
    users(10, firstUid + 11, 4);
    const auto span = std::chrono::steady_clock::now() - t0;
    const int second = written() - 5 - first;
    // A run so slow that the bursts are 10 s apart cannot tell a bound within any 10 s from one
    // that starts afresh: it says nothing either way.
    if (span >= std::chrono::seconds(10))
        GTEST_SKIP() << "the bursts took "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(span).count()
                     << " ms, too long to fall within 10 s";
    // Only the first user's lines have left the last 10 s.
    EXPECT_EQ(first + second, total) << first << " then " << second;
    // Stopped, the helper writes every count: none was lost.
    ASSERT_EQ(kill(helper.pid(), SIGTERM), 0);
    ASSERT_TRUE(WIFEXITED(helper.waitExit(std::chrono::seconds(15)))) << helper.log();
    const std::string log = helper.log();
    EXPECT_EQ(linesWithAny(log, {"Unknown command", "Configuring message event handler"}) +
                  notLogged(log, -1, "about requests"),
              6u + 50u + 50u)
        << log;
}

// A session using a trace, a capture, a flow monitor and the tools that run programs, at once and
// far more often than a user clicks, stays within its allowance: every record is written, and
// the helper's exit finds nothing left to count.
TEST(HelperPeerCheck, ASessionOfEveryToolWritesItsRecordsInFull)
{
    testnet::ScopedNetns ns("hlq");
    HelperProcess helper(ns.name());
    testnet::run("ip netns exec " + ns.name() + " ip link set lo up");
    HelperClient trace, capture, flows, tools;
    for (HelperClient *c : {&trace, &capture, &flows, &tools}) {
        c->setLog([](const std::string &) {});
        ASSERT_TRUE(c->start(helper.socket()));
    }
    const int own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct stat st {
    };
    ASSERT_EQ(fstat(own, &st), 0);
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int rounds = 5;
    // The flow monitor: its capture descriptor and the owners of its sockets every 100 ms.
    std::atomic<bool> monitoring{true};
    std::thread monitor([&] {
        const int cap = flows.socket_BPF("lo", false);
        EXPECT_GE(cap, 0);
        while (monitoring) {
            EXPECT_TRUE(flows.socketOwners({std::uint64_t(st.st_ino)}).has_value());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(cap);
    });
    for (int round = 0; round < rounds; ++round) {
        // A trace: its raw sockets and a capture descriptor for the answers.
        std::thread t([&] {
            const int icmp = trace.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
            const int raw = trace.socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
            const int cap = trace.socket_BPF("lo", false);
            EXPECT_TRUE(icmp >= 0 && raw >= 0 && cap >= 0);
            for (int fd : {icmp, raw, cap})
                close(fd);
        });
        // A capture started and stopped.
        std::vector<int> fds;
        const int pid =
            capture.launchPrivCommand("/usr/bin/tcpdump", {"tcpdump", "-n", "-i", "lo"}, "r", fds);
        EXPECT_GT(pid, 0);
        // The tools that run programs: a flush of the neighbours each way, the DNS cache, and a
        // process ended from the flow monitor.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(tools.send("EXECUTE " + testProgPath() + " echo flush"), "Success: flush\n");
        std::vector<int> stubborn;
        const int victim = tools.launchPrivCommand(testProgPath(), {"p", "ready"}, "r", stubborn);
        ASSERT_GT(victim, 0);
        char buf[8];
        EXPECT_GT(read(stubborn[0], buf, sizeof buf), 0);
        std::uint64_t start = 0;
        ASSERT_TRUE(helperwire::processStartTime(victim, start));
        EXPECT_EQ(tools.terminateProcess(victim, SIGTERM, start), "");
        tools.terminateAndReap(victim, SIGKILL);
        for (int fd : stubborn)
            close(fd);
        if (pid > 0)
            capture.terminateAndReap(pid, SIGINT);
        for (int fd : fds)
            close(fd);
        t.join();
    }
    monitoring = false;
    monitor.join();
    close(own);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // QUIT of the one user connected: the helper exits, having written every count.
    tools.send("QUIT");
    ASSERT_NE(helper.waitExit(std::chrono::seconds(20)), -1);
    const std::string log = helper.log();
    const int records = linesWithAny(log, {"started ", "EXECUTE ", "signal 15 sent"});
    EXPECT_EQ(records, rounds * (2 + 3 + 1)) << log;
    EXPECT_EQ(log.find("were not logged"), std::string::npos) << log;
    std::printf("a session of %d rounds in %lld s wrote %d lines on record\n", rounds,
                static_cast<long long>(seconds), records);
}

// Argument 0 is the allow-listed program's own name, whatever the client sends: a multi-call
// program chooses its command by it.
TEST_F(HelperClientTest, ArgumentZeroIsTheProgramsOwnName)
{
    for (const char *argv0 : {"iproute", "", "/usr/sbin/ip", "helper_testprog"}) {
        std::vector<int> fds;
        const int pid = m_client.launchPrivCommand(testProgPath(), {argv0, "argv", "x"}, "r", fds);
        ASSERT_GT(pid, 0) << argv0;
        EXPECT_EQ(readAll(fds[0]), "helper_testprog argv x\n") << argv0;
        close(fds[0]);
        m_client.terminateAndReap(pid, SIGTERM);
    }
    EXPECT_EQ(exec("argv x"), "Success: helper_testprog argv x\n");
}

// Raw sockets outlive the connection they came through, as capture descriptors do: the cap is the
// uid's, over all its connections, until each socket is closed.
TEST(HelperPeerCheck, RawSocketsAreCappedPerUidOverAllItsConnections)
{
    testnet::ScopedNetns ns("hlr");
    HelperProcess helper(ns.name(), "allow-uid 65534\n");
    const std::string full = "too many raw sockets for uid 0 (at most 48)";
    const std::vector<std::pair<int, int>> kinds = {
        {AF_INET, IPPROTO_ICMP}, {AF_INET, IPPROTO_RAW}, {AF_INET6, IPPROTO_ICMPV6}};
    std::vector<int> raws;
    for (int i = 0; i < 48; ++i) {
        HelperClient once;
        once.setLog([](const std::string &) {});
        ASSERT_TRUE(once.start(helper.socket()));
        const auto [domain, prot] = kinds[std::size_t(i) % kinds.size()];
        raws.push_back(once.socket(domain, SOCK_RAW, prot));
        ASSERT_GE(raws.back(), 0) << i << " " << getlastnetworkerror();
    }
    HelperClient root;
    ASSERT_TRUE(root.start(helper.socket()));
    for (const auto &[domain, prot] : kinds) {
        EXPECT_EQ(root.socket(domain, SOCK_RAW, prot), -1);
        EXPECT_STREQ(getlastnetworkerror(), full.c_str());
    }
    // Another uid has a count of its own.
    std::string out;
    EXPECT_EQ(testnet::run("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                               std::string(PATHLARK_HELPER_PROBE) + " " + helper.socket() + " raw",
                           &out),
              0);
    EXPECT_EQ(out, "opened\n");
    // One closed frees one place.
    close(raws.back());
    raws.pop_back();
    raws.push_back(root.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    EXPECT_GE(raws.back(), 0) << getlastnetworkerror();
    EXPECT_EQ(root.socket(AF_INET, SOCK_RAW, IPPROTO_RAW), -1);
    EXPECT_STREQ(getlastnetworkerror(), full.c_str());
    for (int fd : raws)
        if (fd >= 0)
            close(fd);
}

namespace
{

// How many entries /proc/PID/<dir> has: its threads ("task") or descriptors ("fd").
std::size_t procEntries(pid_t pid, const char *dir)
{
    std::size_t n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/" + dir).c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr)
        n += e->d_name[0] != '.';
    if (d != nullptr)
        closedir(d);
    return n;
}

// A hostile client: a connection that asks for 19 replies of 60 kB (pktap with a long interface
// name), reads none of them, and ends its sending as a client that leaves; the socket is kept
// open. -1 when the helper could not be reached.
int halfClosedWithRepliesUnread(const std::string &socket)
{
    sockaddr_un sa{};
    if (!helperwire::socketAddress(socket, sa))
        return -1;
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    // Room for all the requests at once, so that none waits for the helper to read.
    const int room = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    const std::string name(60000, 'x');
    for (int id = 1; id <= 19; ++id) {
        const auto bytes =
            Json::to_cbor(Json{{"pktap", "destroy"}, {"interface", name}, {"id", id}});
        if (send(s, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            break; // refused and closed by the helper
    }
    shutdown(s, SHUT_WR);
    return s;
}

// Whether the helper has closed its end of each socket.
bool allHungUp(const std::vector<int> &sockets)
{
    for (int s : sockets) {
        pollfd p{s, POLLRDHUP, 0};
        if (poll(&p, 1, 0) != 1 || (p.revents & (POLLHUP | POLLRDHUP)) == 0)
            return false;
    }
    return true;
}

// The "reply" texts waiting on a socket.
std::vector<std::string> repliesQueued(int s)
{
    std::vector<std::string> out;
    helperwire::Message msg;
    while (helperwire::recvMessage(s, msg, helperwire::kMaxReplyBytes, MSG_DONTWAIT) > 0)
        out.push_back(helperwire::decodeMap(msg.bytes.data(), msg.bytes.size()).value("reply", ""));
    return out;
}

// Whether a new connection of root's is served.
bool rootIsServed(const std::string &socket)
{
    HelperClient again;
    again.setLog([](const std::string &) {});
    again.setReplyTimeout(std::chrono::seconds(5));
    return again.start(socket) &&
           again.send("EXECUTE " + testProgPath() + " echo again") == "Success: again\n";
}

// The helper's own pids cgroup, limiting its tasks, removed after the helper is gone.
class TaskLimit
{
public:
    // Empty dir() when this machine has no pids controller to put a limit in.
    explicit TaskLimit(const std::string &name)
    {
        for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            const std::string dir = root + "/" + name + "-" + std::to_string(getpid());
            struct stat st {
            };
            if (stat((root + "/cgroup.procs").c_str(), &st) == 0 && mkdir(dir.c_str(), 0755) == 0) {
                if (stat((dir + "/pids.max").c_str(), &st) == 0) {
                    m_dir = dir;
                    return;
                }
                rmdir(dir.c_str());
            }
        }
    }
    ~TaskLimit()
    {
        if (!m_dir.empty())
            rmdir(m_dir.c_str());
    }
    const std::string &dir() const { return m_dir; }
    bool limit(pid_t pid, int tasks)
    {
        return write("pids.max", std::to_string(tasks)) &&
               write("cgroup.procs", std::to_string(pid));
    }

private:
    bool write(const char *file, const std::string &value)
    {
        std::ofstream out(m_dir + "/" + file);
        out << value << std::flush;
        return bool(out);
    }
    std::string m_dir;
};

} // namespace

// One uid's connections that leave with their replies unread keep their places until the helper
// has given those replies up: the uid never holds more than its share of connections at once, and
// so of descriptors and threads, whatever it does; a reply not taken within its deadline closes
// the connection, and then the places come back.
TEST(HelperPeerCheck, ConnectionsLeavingRepliesUnreadHoldNoMoreThanTheirShare)
{
    testnet::ScopedNetns ns("hlh");
    HelperProcess helper(ns.name(), "allow-uid 65534\n"); // 32 connections each for root and 65534
    const std::size_t fds = procEntries(helper.pid(), "fd");
    const std::size_t threads = procEntries(helper.pid(), "task");
    std::size_t mostFds = 0, mostThreads = 0;
    const auto sample = [&] {
        mostFds = std::max(mostFds, procEntries(helper.pid(), "fd"));
        mostThreads = std::max(mostThreads, procEntries(helper.pid(), "task"));
    };
    std::vector<int> flood;
    for (int i = 0; i < 60; ++i) {
        flood.push_back(halfClosedWithRepliesUnread(helper.socket()));
        ASSERT_GE(flood.back(), 0) << i;
        sample();
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            sample();
            return allHungUp(flood);
        },
        std::chrono::seconds(60)))
        << helper.log();
    int served = 0;
    for (int s : flood) {
        served += !repliesQueued(s).empty();
        close(s);
    }
    EXPECT_GE(served, 1);
    // At any time at most 32 connections, each a descriptor, its reader and 16 workers (a
    // connection that has given its place back may be followed by another of the flood, while
    // the worker that gave it back is still ending).
    EXPECT_LE(mostFds, fds + 32 + 4);
    EXPECT_LE(mostThreads, threads + 32 * 17 + 32);
    EXPECT_TRUE(waitUntil([&] { return rootIsServed(helper.socket()); }, std::chrono::seconds(30)))
        << helper.log();
}

// Under a limit of tasks, the same flood meets a shortage of threads: the helper refuses what it
// cannot serve, goes on, and serves again once the flood has gone.
TEST(HelperPeerCheck, AShortageOfThreadsEndsNoHelper)
{
    TaskLimit tasks("pathlark-helper-test");
    if (tasks.dir().empty())
        GTEST_SKIP() << "no pids cgroup controller here";
    testnet::ScopedNetns ns("hlq");
    HelperProcess helper(ns.name(), "allow-uid 65534\n");
    // Once its accept loop waits for the first connection, the helper's threads are the ones it
    // keeps; one more is all it may make: the first connection's reader, whose requests find no
    // thread to serve them.
    const std::string pid = std::to_string(helper.pid());
    const std::string accepting = std::to_string(SYS_accept4) + " ";
    ASSERT_TRUE(
        waitUntil([&] { return testnet::procFile(pid, "syscall").rfind(accepting, 0) == 0; },
                  std::chrono::seconds(30)));
    const int kept = static_cast<int>(
        std::distance(std::filesystem::directory_iterator("/proc/" + pid + "/task"),
                      std::filesystem::directory_iterator{}));
    ASSERT_TRUE(tasks.limit(helper.pid(), kept + 1));
    std::vector<int> flood;
    for (int i = 0; i < 60; ++i)
        flood.push_back(halfClosedWithRepliesUnread(helper.socket()));
    ASSERT_TRUE(waitUntil([&] { return allHungUp(flood); }, std::chrono::seconds(60)))
        << helper.log();
    int refused = 0;
    for (int s : flood) {
        for (const std::string &reply : repliesQueued(s))
            refused += reply == "Failed(-1): the helper is short of threads";
        close(s);
    }
    EXPECT_EQ(helper.waitExit(std::chrono::milliseconds(0)), -1) << helper.log();
    EXPECT_GT(refused, 0);
    // With threads to spare again (a connection's reader, its worker, the program's process and
    // its reaper), it serves.
    ASSERT_TRUE(tasks.limit(helper.pid(), kept + 8));
    EXPECT_TRUE(waitUntil([&] { return rootIsServed(helper.socket()); }, std::chrono::seconds(30)))
        << helper.log();
    EXPECT_EQ(helper.log().find("terminate called"), std::string::npos);
}
