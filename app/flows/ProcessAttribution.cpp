// The shared process attribution: socket tables, socket owners and process records.
#include "ProcessAttribution.h"

#include "Execute.h"
#include "PathlarkHelper.h"

#include <unistd.h>

#include <netinet/in.h>

#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace
{
// A connection or endpoint as hash-key bytes: local address, remote address, local port,
// remote port (IPv4 addresses hold zeros past their four bytes, as flow keys do).
using ConnKey = std::array<uint8_t, 2 * sizeof(nadr) + 4>;

nadr normal(nadr a)
{
    if (a.family == AF_INET)
        memset(a.addr + 4, 0, sizeof a.addr - 4);
    return a;
}

ConnKey connKey(const nadr &local, uint16_t lport, const nadr &remote, uint16_t rport)
{
    ConnKey k{};
    const nadr l = normal(local), r = normal(remote);
    memcpy(k.data(), &l, sizeof l);
    memcpy(k.data() + sizeof l, &r, sizeof r);
    memcpy(k.data() + 2 * sizeof l, &lport, 2);
    memcpy(k.data() + 2 * sizeof l + 2, &rport, 2);
    return k;
}

struct ConnHash {
    size_t operator()(const ConnKey &k) const noexcept
    {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char *>(k.data()), k.size()));
    }
};

bool anyAddress(const nadr &a)
{
    static const uint8_t zero[16] = {};
    return memcmp(a.addr, zero, a.family == AF_INET ? 4 : 16) == 0;
}

FlowProcInfo makeRecord(int32_t pid)
{
    FlowProcInfo info;
    info.pid = pid;
    info.proc_name = pidname(pid);
    info.proc_path = pidpath(pid);
    info.bundlepath = bundlepathforpid(pid);
    return info;
}
} // namespace

// One reading of the socket tables; immutable once published.
struct ProcessAttribution::Tables {
    struct Tcp {
        uint64_t inode;
        int state;
    };
    struct Udp {
        nadr local;
        uint64_t inode;
    };
    std::unordered_map<ConnKey, Tcp, ConnHash> tcp; // by (local, remote)
    std::unordered_multimap<uint16_t, Udp> udp;     // by local port
    std::unordered_set<uint64_t> inodes;

    void add(const nadr_socket &s)
    {
        if (s.inode == 0)
            return; // a socket in TIME_WAIT has no owner any more
        inodes.insert(s.inode);
        if (s.prot == IPPROTO_TCP) {
            // Listening sockets are no connection: a flow never matches one.
            if (s.remote_port != 0)
                tcp.emplace(connKey(s.local, s.local_port, s.remote, s.remote_port),
                            Tcp{s.inode, s.state});
        } else if (s.prot == IPPROTO_UDP && s.local_port != 0) {
            udp.emplace(s.local_port, Udp{normal(s.local), s.inode});
        }
    }
};

ProcessAttribution &ProcessAttribution::shared()
{
    static ProcessAttribution instance;
    return instance;
}

ProcessAttribution::ProcessAttribution() : m_queue(QStringLiteral("org.pathlark.attribution")) {}

ProcessAttribution::~ProcessAttribution()
{
    drain();
}

void ProcessAttribution::setOwnerFinder(OwnerFinder finder)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_finder = std::move(finder);
}

void ProcessAttribution::want()
{
    const int64_t now = Timeval().usec();
    bool due;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        const int64_t age = now - m_last_refresh;
        due = m_last_refresh == 0 || age >= kRefreshUsec ||
              ((m_missing || !m_unowned.isEmpty()) && age >= kEagerUsec);
    }
    if (!due || m_queued.exchange(true))
        return;
    // Asks made while a reading runs are answered by it.
    m_queue.async([this] {
        refresh();
        m_queued = false;
    });
}

void ProcessAttribution::refresh()
{
    auto tables = std::make_shared<Tables>();
    for (int prot : {IPPROTO_TCP, IPPROTO_UDP})
        nadr_socket_list(prot, tables.get(), [](void *context, const nadr_socket *s) {
            static_cast<Tables *>(context)->add(*s);
        });
    publish(std::move(tables));
    resolveOwners();
    m_refreshes.fetch_add(1);
}

void ProcessAttribution::publish(std::shared_ptr<const Tables> tables)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    // Owners, retries and records of sockets that have gone are forgotten with them.
    const auto gone = [&](uint64_t inode) { return tables->inodes.count(inode) == 0; };
    for (auto it = m_owners.begin(); it != m_owners.end();)
        it = gone(it.key()) ? m_owners.erase(it) : std::next(it);
    for (auto it = m_tried.begin(); it != m_tried.end();)
        it = gone(it.key()) ? m_tried.erase(it) : std::next(it);
    for (auto it = m_unowned.begin(); it != m_unowned.end();)
        it = gone(*it) ? m_unowned.erase(it) : std::next(it);
    QSet<int32_t> owning;
    for (int32_t pid : std::as_const(m_owners))
        owning.insert(pid);
    for (auto it = m_pids.begin(); it != m_pids.end();)
        it = owning.contains(it.key()) ? std::next(it) : m_pids.erase(it);
    m_tables = std::move(tables);
    m_last_refresh = Timeval().usec();
    m_missing = false;
}

void ProcessAttribution::resolveOwners()
{
    std::vector<uint64_t> wanted;
    OwnerFinder finder;
    const int64_t now = Timeval().usec();
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        for (uint64_t inode : std::as_const(m_unowned)) {
            const auto tried = m_tried.constFind(inode);
            if (tried != m_tried.cend() && now - *tried < kRetryOwnerUsec)
                continue;
            m_tried.insert(inode, now);
            wanted.push_back(inode);
        }
        finder = m_finder;
    }
    if (wanted.empty())
        return;
    std::vector<int32_t> pids;
    if (finder) {
        pids = finder(wanted);
    } else if (geteuid() != 0 && PathlarkHelper::shared().connected()) {
        // Other users' descriptors are root's to read: the helper looks, as lsof did for it.
        for (size_t at = 0; at < wanted.size(); at += 1024) {
            const std::vector<uint64_t> part(wanted.begin() + ptrdiff_t(at),
                                             wanted.begin() + ptrdiff_t(std::min(wanted.size(), at + 1024)));
            const auto got = PathlarkHelper::shared().socketOwners(part);
            const std::vector<int32_t> none(part.size(), 0);
            pids.insert(pids.end(), got ? got->begin() : none.begin(), got ? got->end() : none.end());
        }
    } else {
        pids.assign(wanted.size(), 0);
        nadr_socket_owners(wanted.data(), wanted.size(), pids.data());
    }
    // Process records are read here, off every lock, for the owners not known yet.
    QHash<int32_t, FlowProcInfo> fresh;
    for (size_t i = 0; i < wanted.size() && i < pids.size(); ++i) {
        if (pids[i] <= 0)
            continue;
        bool known;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            known = m_pids.contains(pids[i]);
        }
        if (!known && !fresh.contains(pids[i]))
            fresh.insert(pids[i], makeRecord(pids[i]));
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    for (size_t i = 0; i < wanted.size() && i < pids.size(); ++i) {
        if (pids[i] <= 0)
            continue;
        m_owners.insert(wanted[i], pids[i]);
        m_unowned.remove(wanted[i]);
        m_tried.remove(wanted[i]);
    }
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it)
        if (!m_pids.contains(it.key()))
            m_pids.insert(it.key(), it.value());
}

std::optional<FlowProcInfo> ProcessAttribution::lookup(const Flow &flow,
                                                       const QList<netmask_t> &netmasks)
{
    std::shared_ptr<const Tables> t;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        t = m_tables;
    }
    const flow_header &h = flow.m_flow.hdr;
    uint64_t inode = 0;
    int state = 0;
    if (t && h.prot == IPPROTO_TCP) {
        auto it = t->tcp.find(connKey(h.src_ip, h.src_port, h.dst_ip, h.dst_port));
        if (it == t->tcp.end())
            it = t->tcp.find(connKey(h.dst_ip, h.dst_port, h.src_ip, h.src_port));
        if (it != t->tcp.end()) {
            inode = it->second.inode;
            state = it->second.state;
        }
    } else if (t && h.prot == IPPROTO_UDP) {
        const auto local = [&netmasks](const nadr &ip) {
            return std::any_of(netmasks.begin(), netmasks.end(),
                               [&ip](const netmask_t &m) { return ip_compare(ip, m.addr) == 0; });
        };
        // The local side: the end whose address is one of the interface's.
        for (const auto &[ip, port] : {std::pair{h.src_ip, h.src_port}, std::pair{h.dst_ip, h.dst_port}}) {
            if (!local(ip))
                continue;
            const nadr want = normal(ip);
            uint64_t wildcard = 0;
            const auto [from, to] = t->udp.equal_range(port);
            for (auto it = from; it != to && inode == 0; ++it) {
                if (memcmp(&it->second.local, &want, sizeof want) == 0)
                    inode = it->second.inode;
                else if (anyAddress(it->second.local) && wildcard == 0)
                    wildcard = it->second.inode;
            }
            if (inode == 0)
                inode = wildcard;
            if (inode != 0)
                break;
        }
    } else if (h.prot != IPPROTO_TCP && h.prot != IPPROTO_UDP) {
        return std::nullopt; // no socket table for other protocols
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    if (inode == 0) {
        m_missing = true;
        return std::nullopt;
    }
    const auto owner = m_owners.constFind(inode);
    if (owner == m_owners.cend()) {
        m_unowned.insert(inode);
        return std::nullopt;
    }
    FlowProcInfo info = m_pids.value(*owner);
    info.pid = *owner;
    info.state = h.prot == IPPROTO_TCP ? QString::fromLatin1(nadr_tcp_state_name(state)) : QString();
    return info;
}

FlowProcInfo ProcessAttribution::pidInfo(int32_t pid)
{
    if (pid <= 0)
        return FlowProcInfo{};
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (const auto it = m_pids.constFind(pid); it != m_pids.cend())
            return *it;
    }
    return makeRecord(pid);
}

void ProcessAttribution::store(std::vector<nadr_socket> sockets,
                               const QHash<uint64_t, int32_t> &owners)
{
    auto tables = std::make_shared<Tables>();
    for (const nadr_socket &s : sockets)
        tables->add(s);
    QHash<int32_t, FlowProcInfo> records;
    for (int32_t pid : owners)
        if (pid > 0 && !records.contains(pid))
            records.insert(pid, makeRecord(pid));
    std::lock_guard<std::mutex> hold(m_mutex);
    m_owners = owners;
    m_pids = records;
    m_unowned.clear();
    m_tried.clear();
    m_tables = std::move(tables);
    m_last_refresh = Timeval().usec();
    m_missing = false;
}

void ProcessAttribution::drain()
{
    m_queue.sync([] {});
}

void ProcessAttribution::reset()
{
    drain();
    std::lock_guard<std::mutex> hold(m_mutex);
    m_tables.reset();
    m_owners.clear();
    m_tried.clear();
    m_unowned.clear();
    m_pids.clear();
    m_finder = nullptr;
    m_missing = false;
    m_last_refresh = 0;
}

size_t ProcessAttribution::socketCount()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_tables ? m_tables->tcp.size() + m_tables->udp.size() : 0;
}

size_t ProcessAttribution::ownerCount()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return size_t(m_owners.size());
}
