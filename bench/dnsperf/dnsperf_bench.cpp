// The DNS server benchmark's engine in the DNS laboratory. First a table of its per-name times
// on dnsmasq and on the slow relay beside dig's own "Query time" for the same names and servers
// (goal: averages within 1 ms); then its query rate on one server beside a loop that keeps one
// query in flight over the same names (goal: at least half the loop's rate). Run as root (it
// makes a namespace); scripts/bench.sh or the binary itself.
#include "DNSPerfEngine.h"
#include "dns_lab.h"
#include "nadr_dns.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

namespace
{

DnsLab *g_lab = nullptr;

const QStringList NAMES = {QStringLiteral("both.pl.test"), QStringLiteral("v4.pl.test"),
                           QStringLiteral("two.pl.test"), QStringLiteral("count1.pl.test")};

// Moves the calling thread into the laboratory once; the engine's workers start from it.
void enterLab()
{
    thread_local std::unique_ptr<testnet::Enter> inside;
    if (!inside)
        inside = std::make_unique<testnet::Enter>(g_lab->ns());
}

// An engine run to its end, its main-thread steps handled by this thread's event loop as in
// the application.
struct Run : DNSPerfEngine::Delegate {
    std::shared_ptr<DNSPerfEngine> engine = DNSPerfEngine::make();
    bool ended = false;

    Run(const QString &server, const QStringList &names)
    {
        engine->setDelegate(this);
        engine->m_servers = {{server, QStringLiteral("bench")}};
        engine->m_domains = names;
    }
    ~Run() override { engine->setDelegate(nullptr); }
    void lookupRecorded() override {}
    void serverFinished(bool) override {}
    void runEnded() override { ended = true; }
    DNSPerfEngine::Snapshot run()
    {
        engine->startTests(3000);
        while (!ended)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return engine->snapshot();
    }
};

// dig's mean "Query time" per name over rounds of A and AAAA queries to one server.
std::map<QString, double> digTimes(const std::string &server, int rounds)
{
    const std::string batch = "/tmp/pathlark-dnsperf-bench.dig";
    {
        std::ofstream out(batch);
        for (int r = 0; r < rounds; ++r)
            for (const QString &n : NAMES)
                for (const char *type : {"A", "AAAA"})
                    out << n.toStdString() << ' ' << type << '\n';
    }
    std::string output;
    testnet::run("ip netns exec " + g_lab->ns() + " dig @" + server +
                     " +tries=1 +time=3 +noall +stats +question -f " + batch,
                 &output);
    unlink(batch.c_str());
    std::map<QString, double> sum;
    std::map<QString, int> count;
    std::istringstream in(output);
    std::string line;
    QString current;
    const std::regex question(R"(^;([^\s]+)\.\s)");
    const std::regex time(R"(^;; Query time: (\d+) msec)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, question))
            current = QString::fromStdString(m[1]);
        else if (std::regex_search(line, m, time) && !current.isEmpty()) {
            sum[current] += std::stod(m[1]);
            count[current] += 1;
        }
    }
    for (auto &[name, s] : sum)
        s /= count[name];
    return sum;
}

// The engine's mean per-name time over rounds of runs on one server.
std::map<QString, double> engineTimes(const QString &server, int rounds)
{
    std::map<QString, double> sum;
    for (int r = 0; r < rounds; ++r) {
        Run run(server, NAMES);
        const auto snap = run.run();
        for (const auto &[name, result] : snap.results.at(server))
            sum[name] += result.elapsed;
    }
    for (auto &[name, s] : sum)
        s /= rounds;
    return sum;
}

void compareWithDig()
{
    enterLab();
    std::printf("%-16s %-12s %10s %10s %8s\n", "server", "name", "engine ms", "dig ms", "diff");
    for (const char *server : {DnsLab::SERVER4, DnsLab::RELAY4}) {
        const auto engine = engineTimes(QString::fromLatin1(server), 10);
        const auto dig = digTimes(server, 10);
        for (const QString &name : NAMES) {
            const double e = engine.count(name) ? engine.at(name) : -1;
            const double d = dig.count(name) ? dig.at(name) : -1;
            std::printf("%-16s %-12s %10.2f %10.2f %8.2f\n", server, name.toUtf8().constData(), e,
                        d, e - d);
        }
    }
    std::fflush(stdout);
}

// The engine on one server, 50 rounds of the names per run: lookups (A and AAAA) per second.
void BM_EngineOneServer(benchmark::State &state)
{
    enterLab();
    QStringList names;
    for (int i = 0; i < 50; ++i)
        names << NAMES;
    int64_t queries = 0;
    for (auto _ : state) {
        Run run(QString::fromLatin1(DnsLab::SERVER4), names);
        queries += 2 * run.run().summary.domains_queried;
    }
    state.counters["queries/s"] = benchmark::Counter(double(queries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineOneServer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library's own lookups on one handle, one after the other, as the engine's worker makes
// them: what the engine's rate is bounded by.
void BM_LibraryOneHandle(benchmark::State &state)
{
    enterLab();
    nadr server{};
    string_to_address(DnsLab::SERVER4, &server);
    dnshandle *h = dns_open_handle(server);
    int64_t queries = 0;
    for (auto _ : state) {
        for (const QString &n : NAMES) {
            nadr out[16]{};
            int elapsed = 0;
            dnslookupname(h, n.toUtf8().constData(), out, 16, 3000, &elapsed, nullptr);
            queries += 2;
        }
    }
    dns_close_handle(h);
    state.counters["queries/s"] = benchmark::Counter(double(queries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibraryOneHandle)->UseRealTime();

// A loop with one query in flight: the same A and AAAA queries, sent and answered in turn.
void BM_OneInFlightLoop(benchmark::State &state)
{
    enterLab();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, DnsLab::SERVER4, &to.sin_addr);
    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    std::vector<std::vector<unsigned char>> queries;
    for (const QString &n : NAMES)
        for (int type : {ns_t_a, ns_t_aaaa}) {
            unsigned char q[512];
            const int len = res_mkquery(ns_o_query, n.toUtf8().constData(), ns_c_in, type, nullptr,
                                        0, nullptr, q, sizeof q);
            queries.emplace_back(q, q + std::max(len, 0));
        }
    int64_t done = 0;
    for (auto _ : state) {
        for (int round = 0; round < 50; ++round)
            for (const auto &q : queries) {
                send(fd, q.data(), q.size(), 0);
                pollfd p{fd, POLLIN, 0};
                unsigned char answer[4096];
                if (poll(&p, 1, 3000) > 0 && recv(fd, answer, sizeof answer, 0) > 0)
                    ++done;
            }
    }
    close(fd);
    state.counters["queries/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneInFlightLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    DnsLab lab;
    g_lab = &lab;
    compareWithDig();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_lab = nullptr;
    return 0;
}
