// Shared fixtures of the lookup services' tests (see lookup_lab.h).
#include "lookup_lab.h"

#include "Defaults.h"
#include "Timeval.h"
#include "childtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace lookuplab
{
namespace
{

const char *const CHILD_ENV = "PATHLARK_LOOKUP_CHILD";

std::unique_ptr<DnsLab> g_lab;
std::string g_home;

// Every process (parent and child) gets its own settings, cache and log folders, made before the
// first use of the settings store.
class Environment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pathlark-lookupdns.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        g_home = tmpl;
        for (const char *var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
            const std::string dir = g_home + "/" + var;
            testnet::run("mkdir -p " + dir);
            setenv(var, dir.c_str(), 1);
        }
    }
    void TearDown() override
    {
        g_lab.reset();
        // No settings write may still be under way while the folders go.
        Defaults::shared().sync();
        if (!g_home.empty()) {
            testnet::run("rm -rf " + g_home);
        }
    }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

std::atomic<int64_t> g_base{0};
std::atomic<int64_t> g_offset{0};

// Stands still unless a test moves it, so ages are exact.
timeval offsetClock()
{
    const int64_t usec = g_base.load() + g_offset.load();
    return timeval{time_t(usec / 1000000), suseconds_t(usec % 1000000)};
}

sockaddr_in loopback(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

} // namespace

bool inChild()
{
    return getenv(CHILD_ENV) != nullptr;
}

DnsLab &lab()
{
    if (!g_lab) {
        g_lab = std::make_unique<DnsLab>();
    }
    return *g_lab;
}

void runInNamespace(const std::string &ns)
{
    testnet::runCurrentTestIn(ns, CHILD_ENV);
}

nadr addr(const std::string &text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text.c_str(), &a), nullptr) << text;
    return a;
}

int64_t msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

bool waitFor(const std::function<bool()> &cond, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

DeadResolverNs::DeadResolverNs() : m_ns("deadns")
{
    m_ns.ip("link set lo up");
    m_etc = "/etc/netns/" + m_ns.name();
    testnet::run("mkdir -p " + m_etc);
    std::ofstream(m_etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
}

DeadResolverNs::~DeadResolverNs()
{
    testnet::run("rm -rf " + m_etc);
}

void installClock()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    g_base = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
    g_offset = 0;
    Timeval::setClock(&offsetClock);
}

void advanceClock(int64_t usecs)
{
    g_offset += usecs;
}

WhoisServer::WhoisServer(std::map<std::string, std::string> answers) : m_answers(std::move(answers))
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin = loopback(43);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        listen(m_fd, 16) != 0) {
        throw std::runtime_error("cannot listen on port 43");
    }
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            ++m_connections;
            std::string query;
            char buf[512];
            // The query is one line ended by CR LF.
            for (int i = 0; i < 40 && query.find('\n') == std::string::npos; ++i) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) {
                    continue;
                }
                const ssize_t got = recv(c, buf, sizeof buf, 0);
                if (got <= 0) {
                    break;
                }
                query.append(buf, size_t(got));
            }
            while (!query.empty() && (query.back() == '\n' || query.back() == '\r')) {
                query.pop_back();
            }
            auto it = m_answers.find(query);
            const std::string answer = it == m_answers.end() ? "D\n" : it->second;
            (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
    });
}

WhoisServer::~WhoisServer()
{
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    close(m_fd);
}

SilentDns::SilentDns()
{
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = loopback(53);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        throw std::runtime_error("cannot bind 127.0.0.1:53");
    }
}

SilentDns::~SilentDns()
{
    close(m_fd);
}

bool SilentDns::queried() const
{
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

} // namespace lookuplab
