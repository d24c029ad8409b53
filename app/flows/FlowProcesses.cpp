// Process attribution from the socket listing: the maps, their rebuild and purge.
#include "FlowProcesses.h"

#include "Execute.h"
#include "LsofListing.h"

#include <netinet/in.h>

struct FlowProcesses::State {
    // Guards the three maps; held for single stores, one lookup or one purge, never while the
    // helper runs lsof.
    Mutex m_mutex;
    LRUDictionary<int32_t, FlowProcInfo> m_pid_map;
    LRUDictionary<Flow, FlowProcInfo> m_tcp_flowmap; // every connection under both directions
    LRUDictionary<uint16_t, UDPportmap> m_udp_portmap;
    AtomicBool m_enabled{false};
    // A rebuild is queued and has not started yet.
    std::atomic<bool> m_rebuild_waiting{false};
    std::atomic<int> m_rebuilds{0};

    // m_mutex held.
    void addPid_locked(int32_t pid)
    {
        if (pid <= 0 || m_pid_map.contains(pid)) {
            return;
        }
        FlowProcInfo info;
        info.pid = pid;
        info.proc_name = pidname(pid);
        info.proc_path = pidpath(pid);
        info.bundlepath = bundlepathforpid(pid);
        m_pid_map.set(pid, std::move(info));
    }

    // The pid's record, stored on first use; the listing's entries carry its `when`, so they
    // age with the process record.
    FlowProcInfo pidRecord(int32_t pid)
    {
        return m_mutex.acquire_block([&] {
            addPid_locked(pid);
            return m_pid_map.get(pid).value_or(FlowProcInfo{});
        });
    }

    void store(const std::vector<LsofTcpRecord> &tcp, const std::vector<LsofUdpRecord> &udp)
    {
        for (const LsofTcpRecord &r : tcp) {
            FlowProcInfo info = r.pid > 0 ? pidRecord(r.pid) : FlowProcInfo{};
            info.state = r.state;
            flow_t key{};
            key.hdr.prot = IPPROTO_TCP;
            key.pid = r.pid;
            key.hdr.src_ip = r.local.ip;
            key.hdr.src_port = r.local.port;
            key.hdr.dst_ip = r.remote.ip;
            key.hdr.dst_port = r.remote.port;
            flow_t reversed = key;
            reversed.hdr.src_ip = key.hdr.dst_ip;
            reversed.hdr.dst_ip = key.hdr.src_ip;
            reversed.hdr.src_port = key.hdr.dst_port;
            reversed.hdr.dst_port = key.hdr.src_port;
            m_mutex.acquire_block([&] {
                m_tcp_flowmap.set(Flow(key), info);
                m_tcp_flowmap.set(Flow(reversed), info);
            });
        }
        // Connected UDP sockets (DNS clients, QUIC) are filed by their local endpoint like
        // bound ones; the later line for a port wins.
        for (const LsofUdpRecord &r : udp) {
            UDPportmap entry;
            entry.ip = r.local.ip;
            entry.info = r.pid > 0 ? pidRecord(r.pid) : FlowProcInfo{};
            m_mutex.acquire_block([&] { m_udp_portmap.set(r.local.port, std::move(entry)); });
        }
    }

    void rebuild()
    {
        m_rebuild_waiting = false;
        m_rebuilds++;
        // Both passes run through the helper, which serialises them with every other request.
        const auto tcp = LsofListing::tcp();
        const auto udp = LsofListing::udp();
        store(tcp, udp);
    }

    void purge(int maxsecs)
    {
        const auto young = [maxsecs](const FlowProcInfo &info) {
            return info.when.elapsed() / 1000000 < maxsecs;
        };
        m_mutex.acquire_block([&] {
            m_pid_map.delete_until([&](const int32_t &, const FlowProcInfo &v) { return young(v); });
            m_tcp_flowmap.delete_until(
                [&](const Flow &, const FlowProcInfo &v) { return young(v); });
            m_udp_portmap.delete_until(
                [&](const uint16_t &, const UDPportmap &v) { return young(v.info); });
        });
    }
};

FlowProcesses::FlowProcesses()
    : m_state(std::make_shared<State>()), m_queue(QStringLiteral("org.pathlark.flowprocesses"))
{
}

FlowProcesses::~FlowProcesses() = default;

void FlowProcesses::setEnabled(bool enabled)
{
    m_state->m_enabled.value(enabled);
}

bool FlowProcesses::isEnabled() const
{
    return m_state->m_enabled.value();
}

FlowProcInfo FlowProcesses::addPid(int32_t pid)
{
    if (!m_state->m_enabled.value() || pid <= 0) {
        return FlowProcInfo{};
    }
    return m_state->pidRecord(pid);
}

void FlowProcesses::updateFlowMaps()
{
    if (!m_state->m_enabled.value() || m_state->m_rebuild_waiting.exchange(true)) {
        return;
    }
    m_queue.async([state = m_state] { state->rebuild(); });
}

void FlowProcesses::resetProcesses(int maxsecs)
{
    m_queue.async([state = m_state, maxsecs] { state->purge(maxsecs); });
}

std::optional<FlowProcInfo> FlowProcesses::getProcInfoForFlow(const Flow &flow, bool add,
                                                              const QList<netmask_t> &netmasks)
{
    State &s = *m_state;
    if (!s.m_enabled.value()) {
        return std::nullopt;
    }
    const flow_header &h = flow.m_flow.hdr;
    const auto local = [&netmasks](const nadr &ip) {
        for (const netmask_t &m : netmasks) {
            if (ip_compare(ip, m.addr) == 0) {
                return true;
            }
        }
        return false;
    };
    return s.m_mutex.acquire_block([&]() -> std::optional<FlowProcInfo> {
        const int32_t pid = flow.m_flow.pid;
        if (!add && pid > 0) {
            s.addPid_locked(pid);
            return s.m_pid_map.get(pid);
        }
        if (h.prot == IPPROTO_TCP) {
            return s.m_tcp_flowmap.get(flow);
        }
        if (h.prot == IPPROTO_UDP) {
            // The port map holds one entry per port: the local side's port finds it directly.
            if (const UDPportmap *e = s.m_udp_portmap.find(h.src_port); e && local(h.src_ip)) {
                return e->info;
            }
            if (const UDPportmap *e = s.m_udp_portmap.find(h.dst_port); e && local(h.dst_ip)) {
                return e->info;
            }
        }
        return std::nullopt;
    });
}

void FlowProcesses::storeListing(const std::vector<LsofTcpRecord> &tcp,
                                 const std::vector<LsofUdpRecord> &udp)
{
    m_state->store(tcp, udp);
}

void FlowProcesses::drain()
{
    m_queue.sync([] {});
}

int FlowProcesses::rebuildCount() const
{
    return m_state->m_rebuilds.load();
}

size_t FlowProcesses::pidCount()
{
    return m_state->m_mutex.acquire_block([&] { return m_state->m_pid_map.size(); });
}

size_t FlowProcesses::tcpCount()
{
    return m_state->m_mutex.acquire_block([&] { return m_state->m_tcp_flowmap.size(); });
}

size_t FlowProcesses::udpCount()
{
    return m_state->m_mutex.acquire_block([&] { return m_state->m_udp_portmap.size(); });
}
