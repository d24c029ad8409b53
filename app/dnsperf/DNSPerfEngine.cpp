// The DNS server benchmark's engine (see DNSPerfEngine.h).
#include "DNSPerfEngine.h"

#include "MainThread.h"
#include "Strings.h"
#include "WrapDispatchQueue.h"
#include "nadr_dns.h"

#include <QCoreApplication>

#include <algorithm>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace
{

// Ten names of public web sites, test order after sorting.
const char *const DEFAULT_DOMAINS = "www.wikipedia.org www.debian.org www.kernel.org "
                                    "www.qt.io www.gnu.org www.python.org www.mozilla.org "
                                    "www.apache.org www.openstreetmap.org www.w3.org";

QString hostserverName()
{
    return QCoreApplication::translate("DNSServerPerf", "hostserver");
}

} // namespace

std::shared_ptr<DNSPerfEngine> DNSPerfEngine::make()
{
    return std::shared_ptr<DNSPerfEngine>(new DNSPerfEngine);
}

QStringList DNSPerfEngine::defaultDomains()
{
    QStringList names =
        split(QString::fromLatin1(DEFAULT_DOMAINS), whitespacechars).value_or(QStringList());
    std::sort(names.begin(), names.end());
    return names;
}

QMap<QString, QString> DNSPerfEngine::publicServers()
{
    return {{QStringLiteral("1.1.1.1"), QStringLiteral("cloudflare")},
            {QStringLiteral("4.2.2.1"), QStringLiteral("level3")},
            {QStringLiteral("8.8.8.8"), QStringLiteral("google")},
            {QStringLiteral("9.9.9.9"), QStringLiteral("quad9")},
            {QStringLiteral("80.80.80.80"), QStringLiteral("freenom")},
            {QStringLiteral("208.67.222.123"), QStringLiteral("opendns")},
            {QStringLiteral("199.85.126.20"), QStringLiteral("norton")},
            {QStringLiteral("185.228.168.168"), QStringLiteral("cleanbrowsing")},
            {QStringLiteral("77.88.8.7"), QStringLiteral("yandex")},
            {QStringLiteral("176.103.130.132"), QStringLiteral("adguard")},
            {QStringLiteral("156.154.70.3"), QStringLiteral("neustar")},
            {QStringLiteral("8.26.56.26"), QStringLiteral("comodo")}};
}

void DNSPerfEngine::populate()
{
    m_domains = defaultDomains();
    m_servers = publicServers();
    nadr system[3]{};
    const int n = std::clamp(dnsdefaultservers(system, 3), 0, 3);
    for (int i = 0; i < n; ++i) {
        char buffer[1026]{};
        if (address_to_string(buffer, sizeof buffer, system[i]) == nullptr)
            continue;
        const QString address = QString::fromLatin1(buffer);
        if (m_servers.contains(address))
            continue;
        m_servers[address] =
            i == 0 ? hostserverName() : hostserverName() + QLatin1Char('-') + QString::number(i);
    }
}

std::optional<nadr> DNSPerfEngine::plainAddress(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    unsigned char probe[16];
    // glibc's numeric parser also takes "010.0.0.1" (as 8.0.0.1) and "1" (as 0.0.0.1): a row
    // would then show one server and time another.
    if (inet_pton(AF_INET, bytes.constData(), probe) != 1 &&
        inet_pton(AF_INET6, bytes.constData(), probe) != 1)
        return std::nullopt;
    return numericAddress(text);
}

std::optional<nadr> DNSPerfEngine::numericAddress(const QString &text)
{
    nadr a{};
    const QByteArray bytes = text.toUtf8();
    if (string_to_address(bytes.constData(), &a) == nullptr)
        return std::nullopt;
    return a;
}

bool DNSPerfEngine::addressLess(const QString &a, const QString &b)
{
    const auto na = numericAddress(a);
    const auto nb = numericAddress(b);
    if (na && nb && ip_compare(*na, *nb) != 0)
        return ip_less(*na, *nb) != 0;
    if (na.has_value() != nb.has_value())
        return na.has_value();
    return a < b;
}

std::optional<nadr> DNSPerfEngine::testableAddress(const QString &server)
{
    const std::optional<nadr> a = plainAddress(server);
    if (!a)
        return std::nullopt;
    const int width = a->family == AF_INET ? 4 : 16;
    const bool zero = std::all_of(a->addr, a->addr + width, [](uint8_t b) { return b == 0; });
    const bool ones = a->family == AF_INET &&
                      std::all_of(a->addr, a->addr + 4, [](uint8_t b) { return b == 0xff; });
    // Linux delivers the unspecified address to the local host, and a broadcast or multicast
    // server is not one server: none of them is timed.
    if (zero || ones || ip_ismulticast(*a))
        return std::nullopt;
    return a;
}

void DNSPerfEngine::startTests(int timeout_ms)
{
    const QStringList servers = m_servers.keys();
    const QStringList domains = m_domains;
    uint64_t run = 0;
    {
        std::lock_guard<Mutex> hold(m_mutex);
        run = ++m_run;
        m_timeout = timeout_ms;
        m_summary = Stats();
        m_complete = 0;
        m_run_servers = int(servers.size());
        m_run_open = !servers.isEmpty();
        m_results.clear();
        for (const QString &server : servers) {
            ServerResults &row = m_results[server];
            for (const QString &name : domains)
                row[name] = domainResult();
        }
        m_running.store(!servers.isEmpty());
    }
    if (servers.isEmpty()) {
        postRunEnded(run);
        return;
    }
    const std::weak_ptr<DNSPerfEngine> weak = weak_from_this();
    for (const QString &server : servers) {
        WrapDispatchQueue queue(QStringLiteral("pl.dnsperf.") + server);
        queue.async([weak, server, run, domains, timeout_ms] {
            runTests(weak, server, run, domains, timeout_ms);
        });
    }
}

void DNSPerfEngine::stopTests()
{
    std::lock_guard<Mutex> hold(m_mutex);
    // The stop ends the run here and now: its workers, which end at once from here on, no
    // longer count for it, and it reports no end of its own.
    m_running.store(false);
    m_run_open = false;
    for (dnshandle *handle : m_handles)
        dns_cancel_handle(handle);
}

void DNSPerfEngine::runTests(const std::weak_ptr<DNSPerfEngine> &weak, const QString &server,
                             uint64_t run, const QStringList &domains, int timeout)
{
    const std::optional<nadr> address = testableAddress(server);
    dnshandle *handle = address ? dns_open_handle(*address) : nullptr;
    if (handle == nullptr) {
        if (const auto self = weak.lock())
            self->testCompletion(run, false);
        return;
    }
    // Known to a stop from here on; one that came before finds m_running false below.
    if (const auto self = weak.lock())
        self->m_mutex.acquire_block([&] { self->m_handles.insert(handle); });
    for (const QString &name : domains) {
        {
            const auto self = weak.lock();
            if (!self || !self->m_running.load())
                break;
        }
        nadr addresses[16]{};
        int elapsed = 0;
        const QByteArray text = name.toUtf8();
        const int count =
            dnslookupname(handle, text.constData(), addresses, 16, timeout, &elapsed, nullptr);
        const auto self = weak.lock();
        if (!self || !self->lookupDone(run, server, name, count, elapsed / 1000))
            break;
    }
    if (const auto self = weak.lock())
        self->m_mutex.acquire_block([&] { self->m_handles.erase(handle); });
    dns_close_handle(handle);
    if (const auto self = weak.lock())
        self->testCompletion(run, true);
}

bool DNSPerfEngine::lookupDone(uint64_t run, const QString &server, const QString &name, int count,
                               int elapsed_ms)
{
    std::lock_guard<Mutex> hold(m_mutex);
    // A worker of an earlier run neither records nor counts.
    if (run != m_run)
        return false;
    m_summary.domains_queried += 1;
    if (!m_running.load())
        return false;
    updateResults(server, name, count, elapsed_ms);
    return true;
}

void DNSPerfEngine::updateResults(const QString &server, const QString &name, int count,
                                  int elapsed)
{
    const auto row = m_results.find(server);
    if (row == m_results.end())
        return;
    const auto cell = row->second.find(name);
    if (cell == row->second.end())
        return;
    domainResult result = cell->second;
    if (count < 1) {
        result.fails += 1;
        result.elapsed = NORESULT;
    } else {
        result.elapsed = elapsed;
    }
    cell->second = result;
    post([](Delegate &d, bool) { d.lookupRecorded(); }, false);
}

void DNSPerfEngine::testCompletion(uint64_t run, bool listed)
{
    bool ended = false;
    bool counted = false;
    {
        std::lock_guard<Mutex> hold(m_mutex);
        counted = run == m_run && m_run_open;
        if (counted) {
            m_complete += 1;
            m_summary.servers_tested += 1;
            // The run ends with the servers it started with, whatever edits did to the lists.
            if (m_complete == m_run_servers) {
                m_running.store(false);
                m_run_open = false;
                ended = true;
            }
        }
    }
    post([](Delegate &d, bool advance) { d.serverFinished(advance); }, counted && listed);
    if (ended)
        postRunEnded(run);
}

void DNSPerfEngine::postRunEnded(uint64_t run)
{
    const std::weak_ptr<DNSPerfEngine> weak = weak_from_this();
    main_async([weak, run] {
        const auto self = weak.lock();
        if (!self || self->m_delegate == nullptr)
            return;
        // An end that arrives once the next run has begun is not that run's.
        if (self->m_mutex.acquire_block([&] { return run == self->m_run; }))
            self->m_delegate->runEnded();
    });
}

void DNSPerfEngine::post(void (*step)(Delegate &, bool), bool arg)
{
    const std::weak_ptr<DNSPerfEngine> weak = weak_from_this();
    main_async([weak, step, arg] {
        const auto self = weak.lock();
        if (self && self->m_delegate != nullptr)
            step(*self->m_delegate, arg);
    });
}

void DNSPerfEngine::clearResults()
{
    if (m_running.load())
        return;
    std::lock_guard<Mutex> hold(m_mutex);
    m_results.clear();
}

DNSPerfEngine::Snapshot DNSPerfEngine::snapshot() const
{
    std::lock_guard<Mutex> hold(m_mutex);
    return Snapshot{m_results, m_summary};
}

void DNSPerfEngine::setBest(double average, const QString &average_server, double stdev,
                            const QString &stdev_server)
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_summary.best_average = average;
    m_summary.best_average_server = average_server;
    m_summary.best_stdev = stdev;
    m_summary.best_stdev_server = stdev_server;
}
