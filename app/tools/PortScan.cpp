// The port scan engine (see PortScan.h): the run, the TCP sweeps with their capture handler
// and progress monitor, the UDP port tasks with their ICMP listener, and the tool's entry in
// the window's table. The records and the report are in PortScanReport.cpp.
#include "PortScan.h"

#include "ActionWindow.h"
#include "Names.h"
#include "NetworkMonitor.h"
#include "PathlarkHelper.h"
#include "PortScanControls.h"
#include "ToolUtil.h"
#include "TrafficSuspension.h"
#include "WrapDispatchQueue.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

const QString portscan_opts_key = QStringLiteral("portscan_opts_key");

namespace
{

QString tr(const char *text)
{
    return QCoreApplication::translate("PortScan", text);
}

using toolutil::WAIT_SLICE_MS;

constexpr int64_t SLICE_USEC = int64_t(WAIT_SLICE_MS) * 1000;
constexpr uint16_t FIRST_UDP_IDENT = 10100;
constexpr uint8_t TH_SYN = 0x02, TH_RST = 0x04, TH_ACK = 0x10;

std::atomic<uint16_t> portscanident{FIRST_UDP_IDENT};

using portscan::TCP;
using portscan::UDP;

using steady = std::chrono::steady_clock;

// Microseconds from now until `deadline` (negative once it has passed).
int64_t usecsUntil(steady::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now()).count();
}

// Waits on the condition until `done` holds, in slices (a broadcast sent without the lock may
// fall between a check and a wait).
template <class Done> void waitUntil(Condition &condition, Mutex &mutex, Done done)
{
    while (!done()) {
        condition.wait(mutex, SLICE_USEC);
    }
}

// A local TCP port held for the run, so that no connection of this host takes the port the
// scan's probes leave from; the kernel answers the target's replies to it with a reset, as it
// does for any port without a connection. Outside [avoidFrom, avoidTo] where it can be.
class ReservedPort
{
public:
    ReservedPort(const nadr &source, uint16_t avoidFrom, uint16_t avoidTo)
    {
        std::vector<int> tried;
        for (int attempt = 0; attempt < 8 && port == 0; ++attempt) {
            const int fd = ::socket(source.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                break;
            }
            sockaddr_storage ss{};
            socklen_t len = 0;
            if (source.family == AF_INET6) {
                auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
                sin6->sin6_family = AF_INET6;
                std::memcpy(&sin6->sin6_addr, source.addr, 16);
                len = sizeof *sin6;
            } else {
                auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
                sin->sin_family = AF_INET;
                std::memcpy(&sin->sin_addr, source.addr, 4);
                len = sizeof *sin;
            }
            if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
                ::close(fd);
                break;
            }
            const uint16_t got = ntohs(source.family == AF_INET6
                                           ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
            if (got >= avoidFrom && got <= avoidTo && attempt < 7) {
                tried.push_back(fd);
                continue;
            }
            m_fd = fd;
            port = got;
        }
        for (int fd : tried) {
            ::close(fd);
        }
        if (port == 0) {
            port = uint16_t(32768 + arc4random() % 28000);
        }
    }
    ~ReservedPort()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;

    uint16_t port = 0;

private:
    int m_fd = -1;
};

} // namespace

// ---- The engine

// The state shared by the TCP sender, the capture handler and the progress monitor, guarded by
// the window lock.
struct PortScan::callback_context {
    Mutex *mutex = nullptr;
    Condition *condition = nullptr;
    nadr addr{};
    uint16_t start_port = 1, end_port = 1;
    uint16_t src_port = 0; // every probe of the run leaves from it
    int fd = -1;
    bool loopback_frames = false; // IPv6 on lo: the capture device takes loopback frames
    bool listener_complete = false;
    bool listener_should_exit = false;
    bool monitor_complete = false;
    bool monitor_should_exit = false;
    port_dict *open_ports = nullptr;
    int64_t response_count = 0;
    // Every reply recorded: the pacing wait ends early at a reply, including one recorded while
    // the probe before it was being sent, before the wait began.
    int64_t replies = 0;
    tcp_scan_type scan_type = tcp_scan_type::look_FOR_OPEN;
    tcp_scan_type user_scan_type = tcp_scan_type::look_FOR_OPEN;
    // The results changed since the report was last shown: the progress monitor shows it again
    // (at most every interval), so the capture queue never waits for the GUI thread.
    bool report_stale = false;
    bool report_shown = false; // an open port was found: the report is on show
    int64_t send_failures = 0; // probes of the present sweep that could not be sent
    QString send_error;        // why the last of them failed
};

// The state of one UDP scan, guarded by the window lock.
struct PortScan::UdpRun {
    Mutex *mutex = nullptr;
    Condition *condition = nullptr;
    nadr addr{};
    uint16_t ident = 0;
    int sendsock = -1;
    int recvsock = -1;
    u_short_dict<trace_result_t> replies;
    bool should_stop = false;
    bool has_stopped = false;
    int64_t probed = 0;
    int64_t answered = 0;
    int in_flight = 0;
    port_dict *results = nullptr;
};

namespace
{

// The scan's capture handler (the traceroute has a class of this name of its own). It runs on
// the capture queue of the interface and records each answer under the window lock.
class TCPMonitor final : public BPFMonitorHandler
{
public:
    TCPMonitor(const QString &interface, std::shared_ptr<PortScan::callback_context> context);
    intptr_t action(const bpf_packet_data *packet) override;
    // Each answer recorded at once ends the pacing wait before the next probe.
    bool awaitsAnswers() const override { return true; }

    const QString m_interface;
    const std::shared_ptr<PortScan::callback_context> m_context;
};

} // namespace

// The reply decision, under the window lock: SYN with ACK makes a port open (in a SYN pass), RST
// closed; anything else is no answer. 1 once the scan is over.
static int analyse(PortScan::callback_context &c, const bpf_packet_data *packet)
{
    if (c.listener_should_exit) {
        return 1;
    }
    const bool synPass = c.scan_type == tcp_scan_type::look_FOR_OPEN;
    uint8_t flags = 0;
    const uint16_t port = TCPGetPortTo(packet, synPass ? 0 : 7, &flags, c.addr, c.src_port);
    if (port == 0 || port < c.start_port || port > c.end_port) {
        return 0;
    }
    port_rec record;
    if (flags & TH_RST) {
        record.state = port_closed;
    } else if (synPass && (flags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
        record.state = port_open;
    } else {
        return 0;
    }
    const std::optional<port_rec> before = c.open_ports->find(TCP, port);
    if (!before) {
        ++c.response_count;
    }
    c.open_ports->store(TCP, port, record);
    ++c.replies;
    // The report appears with the first open port; from then on it follows every change, so
    // its counts of closed ports end up complete too.
    c.report_shown = c.report_shown || record.state == port_open;
    if (c.report_shown && (!before || before->state != record.state)) {
        c.report_stale = true;
    }
    c.condition->broadcast();
    return 0;
}

namespace
{

TCPMonitor::TCPMonitor(const QString &interface,
                       std::shared_ptr<PortScan::callback_context> context)
    : m_interface(interface), m_context(std::move(context))
{
}

intptr_t TCPMonitor::action(const bpf_packet_data *packet)
{
    PortScan::callback_context &c = *m_context;
    return c.mutex->acquire_block([&]() -> intptr_t {
        if (c.listener_should_exit) {
            c.listener_complete = true;
            c.condition->broadcast();
            return -1;
        }
        const int done = analyse(c, packet);
        if (done != 0) {
            c.listener_complete = true;
            c.condition->broadcast();
        }
        return done;
    });
}

std::unique_ptr<BPFMonitorHandler> makeTCPMonitor(const QString &interface,
                                                  std::shared_ptr<PortScan::callback_context> run)
{
    return std::make_unique<TCPMonitor>(interface, std::move(run));
}

} // namespace

PortScan::PortScan(TraceContext context, std::shared_ptr<portscan_opts> opts, Hooks hooks)
    : m_ctx(std::move(context)), m_opts(std::move(opts)), m_hooks(std::move(hooks)),
      m_results(std::make_shared<port_dict>())
{
}

PortScan::~PortScan() = default;

uint16_t PortScan::nextPortScanIdent()
{
    // One atomic step, so overlapping scans of two windows never share an identifier; 0 is no
    // source port, so after 65535 the counter starts again where it began.
    uint16_t value = portscanident.load();
    while (!portscanident.compare_exchange_weak(
        value, value == 65535 ? FIRST_UDP_IDENT : uint16_t(value + 1))) {
    }
    return value;
}

void PortScan::setPortScanIdent(uint16_t value)
{
    portscanident.store(value == 0 ? FIRST_UDP_IDENT : value);
}

bool PortScan::stopped() const
{
    return m_ctx.stopped() || m_failed;
}

void PortScan::failed(const QString &why)
{
    m_failed = true;
    if (m_ctx.networkError) {
        m_ctx.networkError(why);
    }
    if (m_ctx.condition) {
        m_ctx.condition->broadcast();
    }
}

void PortScan::progress(double value, bool final)
{
    if (m_hooks.progress) {
        m_hooks.progress(value, final);
    }
}

void PortScan::status(const QString &text)
{
    if (m_hooks.status) {
        m_hooks.status(text);
    }
}

void PortScan::doPortScan(nadr target)
{
    portscan_opts &o = *m_opts;
    const int64_t a = std::clamp<int64_t>(o.start_port, 1, 65535);
    const int64_t b = std::clamp<int64_t>(o.end_port, 1, 65535);
    // A range typed backwards is scanned forwards.
    m_start = uint16_t(std::min(a, b));
    m_end = uint16_t(std::max(a, b));
    m_results = std::make_shared<port_dict>();
    m_failed = false;
    m_sent = m_received = 0;
    m_max_in_flight = 0;

    // The scan's probes and their answers are no traffic of this host's own: the flow monitors
    // count nothing while any scan runs, whichever way this one ends.
    const TrafficSuspension::Hold suspension(tr("Suspended while a port scan runs"));
    if (o.scan_tcp) {
        doPortScanTCP(target, o.user_scan_type, *m_results);
    }
    if (o.scan_udp && !stopped()) {
        doPortScanUDP(target, *m_results);
    }
    if (m_ctx.setText) {
        QString end = QStringLiteral("\n");
        if (m_ctx.cancelled && m_ctx.cancelled()) {
            end += tr("Port Scan cancelled by user");
        }
        m_ctx.setText(end, true);
    }
}

// ---- TCP

void PortScan::doPortScanTCP(nadr target, tcp_scan_type scan_type, port_dict &results)
{
    portscan_opts &o = *m_opts;
    o.src_ip = toolutil::probeSource(m_ctx.src_ip, o.interface, target);
    QString intf = o.interface.isEmpty() ? m_ctx.source_interface : o.interface;
    // A scan of this host itself: its packets go over lo, whatever interface holds the address.
    const bool self = o.interface.isEmpty() && toolutil::sameAddress(o.src_ip, target);
    if (self) {
        intf = QStringLiteral("lo");
    }

    auto run = std::make_shared<callback_context>();
    run->mutex = m_ctx.mutex;
    run->condition = m_ctx.condition;
    run->addr = target;
    run->start_port = m_start;
    run->end_port = m_end;
    run->open_ports = &results;
    run->scan_type = scan_type;
    run->user_scan_type = scan_type;

    if (target.family == AF_INET6) {
        run->fd = PathlarkHelper::shared().socket_BPF(intf, false);
        run->loopback_frames = run->fd >= 0 && bpf_dlt(run->fd) == NADR_DLT_NULL;
        if (run->fd >= 0 && !run->loopback_frames) {
            const std::optional<MACAddress> mac =
                toolutil::nextHopMACDiscovering(intf, target, [this] { return stopped(); });
            if (!mac) {
                ::close(run->fd);
                if (!stopped()) {
                    failed(tr("No hardware address for the next hop towards %1 on %2")
                               .arg(Names::addressToString(target).value_or(QString()), intf));
                }
                return;
            }
            o.dst_mac = *mac;
        }
    } else if (target.family == AF_INET) {
        run->fd = PathlarkHelper::shared().socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        if (run->fd >= 0) {
            // This host's own addresses are reached unbound: a probe bound to lo enters the
            // stack as routed traffic, and closed ports answer that with no reset.
            setupsockets(self ? "" : intf.toUtf8().constData(), run->fd, -1, target);
        }
    }
    if (run->fd < 0) {
        // Without a descriptor no probe could leave: one sheet rather than every port silent.
        failed(tr("The privileged helper gave no socket to send the scan's probes from"));
        return;
    }
    const ReservedPort source(o.src_ip, m_start, m_end);
    run->src_port = source.port;

    const std::unique_ptr<BPFMonitorHandler> monitor = makeTCPMonitor(intf, run);
    QString why;
    if (!NetworkMonitor::shared().registerHandler(intf, false, monitor.get(), &why)) {
        // Without the capture no answer could be seen: every port would pass for filtered.
        ::close(run->fd);
        if (!stopped()) {
            failed(why.isEmpty() ? tr("The capture on %1 could not be opened").arg(intf) : why);
        }
        return;
    }
    WrapDispatchQueue(QStringLiteral("pathlark.ProgressMonitor")).async([this, run] {
        startProgressMonitor(run, 100);
    });

    Mutex &mutex = *m_ctx.mutex;
    int64_t sent = 0;
    mutex.acquire_block([&] {
        if (o.scan_max_retry <= 0) {
            return;
        }
        if (!stopped()) {
            sent = sendProbes(*run, scan_type);
        }
        for (int64_t sweep = 1;; ++sweep) {
            if (!stopped()) {
                waitForReplies(*run);
            }
            if (sweep >= o.scan_max_retry || stopped()) {
                break;
            }
            sent += sendProbes(*run, scan_type);
        }
    });

    // The handler first: once deregistered it is never called again, so no answer is counted
    // after the report and the summary. Then the progress monitor shows what is left.
    mutex.acquire_block([&] { run->listener_should_exit = true; });
    NetworkMonitor::shared().deregister(intf, monitor.get());
    const int64_t received = mutex.acquire_block([&] {
        run->listener_complete = true;
        run->monitor_should_exit = true;
        m_ctx.condition->broadcast();
        waitUntil(*m_ctx.condition, mutex, [&] { return run->monitor_complete; });
        return run->response_count;
    });
    ::close(run->fd);
    m_sent = sent;
    m_received = received;
    if (m_failed) {
        return; // the sheet says why; counts of probes that never left would mislead
    }
    // The report in every case, also when no port is open: the host, the range and the totals;
    // with the summary in one showing.
    m_print_mutex.acquire_block([&] {
        if (m_ctx.setText) {
            m_ctx.setText(
                formatOpenPorts(*m_opts, run->user_scan_type, results,
                                Names::addressToString(m_ctx.address).value_or(QString())) +
                    summaryText(sent, received),
                false);
        }
    });
}

int64_t PortScan::sendProbes(callback_context &run, tcp_scan_type scan_type)
{
    int64_t count = 0;
    run.send_failures = 0;
    if (scan_type != tcp_scan_type::look_FOR_OPEN) {
        status(tr("Scanning for closed ports"));
        count += sendTCPprobes(run, scan_type);
    }
    status(tr("Scanning for open ports"));
    count += sendTCPprobes(run, tcp_scan_type::look_FOR_OPEN);
    // A sweep none of whose probes left would report every port filtered: end with the reason.
    if (count > 0 && run.send_failures == count && !stopped()) {
        failed(tr("No probe of the scan could be sent: %1").arg(run.send_error));
    }
    return count;
}

int64_t PortScan::sendTCPprobes(callback_context &run, tcp_scan_type scan_type)
{
    run.scan_type = scan_type;
    int64_t count = 0;
    int64_t repliesAtSend = run.replies;
    for (uint32_t port = run.start_port; port <= run.end_port && !stopped(); ++port) {
        const std::optional<port_rec> known = run.open_ports->find(TCP, uint16_t(port));
        if (known && known->state != port_filtered) {
            continue; // answered already
        }
        if (port != run.start_port && m_opts->probe_delay > 0 && run.replies == repliesAtSend) {
            m_ctx.condition->wait(*m_ctx.mutex, int64_t(m_opts->probe_delay));
            if (stopped()) {
                break;
            }
        }
        repliesAtSend = run.replies;
        QString error;
        const bool sent = m_ctx.mutex->release_block(
            [&] { return sendPacket(run, scan_type, uint16_t(port), &error); });
        if (!sent) {
            ++run.send_failures;
            run.send_error = error;
        }
        ++count;
    }
    return count;
}

bool PortScan::sendPacket(callback_context &run, tcp_scan_type scan_type, uint16_t dst_port,
                          QString *error)
{
    const portscan_opts &o = *m_opts;
    alignas(8) uint8_t buffer[2048] = {};
    uint16_t length = sizeof buffer;
    const int flags = tcp_scan_probe_flags(scan_type_code(scan_type));
    if (flags < 0 || create_tcp(o.dst_mac.bytes().data(), run.src_port, dst_port, 64, buffer,
                                &length, o.src_ip, run.addr, uint8_t(flags)) < 0) {
        *error = QString::fromUtf8(getlastnetworkerror());
        return false;
    }
    // A single failed send leaves its port unanswered; a whole sweep of them ends the scan.
    int written = -1;
    if (run.addr.family != AF_INET6) {
        written = send_packet(run.fd, dst_port, 64, buffer, length, run.addr);
    } else if (run.loopback_frames) {
        // lo takes a family word and the IP packet in place of the Ethernet header.
        constexpr size_t ETHER = 14;
        const uint32_t family = AF_INET6;
        std::memcpy(buffer + ETHER - sizeof family, &family, sizeof family);
        written =
            bpf_write_frame(run.fd, buffer + ETHER - sizeof family, length - ETHER + sizeof family);
    } else {
        written = bpf_write_frame(run.fd, buffer, length);
    }
    if (written < 0) {
        *error = QString::fromUtf8(getlastnetworkerror());
        return false;
    }
    return true;
}

void PortScan::waitForReplies(callback_context &run)
{
    const int64_t count = int64_t(run.end_port) - run.start_port + 1;
    const steady::time_point deadline =
        steady::now() + std::chrono::seconds(std::max<int64_t>(m_opts->scan_timeout, 0));
    while (!stopped() && run.response_count < count) {
        const int64_t left = usecsUntil(deadline);
        if (left <= 0) {
            break;
        }
        m_ctx.condition->wait(*m_ctx.mutex, std::min(left, SLICE_USEC));
    }
}

void PortScan::startProgressMonitor(const std::shared_ptr<callback_context> &run, int msecs)
{
    Mutex &mutex = *m_ctx.mutex;
    mutex.acquire_block([&] {
        for (;;) {
            const bool last = run->monitor_should_exit;
            const int64_t answered = run->response_count;
            if (run->report_stale) {
                run->report_stale = false;
                mutex.release_block([&] { printOpenPorts(run->user_scan_type, *run->open_ports); });
            }
            progress(double(answered), last);
            if (last) {
                run->monitor_complete = true;
                m_ctx.condition->broadcast();
                return;
            }
            // Answers broadcast too: wait out the interval unless the scan ends.
            const steady::time_point next = steady::now() + std::chrono::milliseconds(msecs);
            for (int64_t left = usecsUntil(next); !run->monitor_should_exit && left > 0;
                 left = usecsUntil(next)) {
                m_ctx.condition->wait(mutex, std::min(SLICE_USEC, left));
            }
        }
    });
}

// ---- UDP

void PortScan::doPortScanUDP(nadr target, port_dict &results)
{
    auto run = std::make_shared<UdpRun>();
    run->mutex = m_ctx.mutex;
    run->condition = m_ctx.condition;
    run->addr = target;
    run->ident = nextPortScanIdent();
    run->results = &results;
    m_udp_ident = run->ident;
    m_opts->use_ipv6 = target.family == AF_INET6;

    const toolutil::ProbeSockets sockets(target, IPPROTO_UDP, m_opts->interface);
    if (sockets.send < 0 || sockets.recv < 0) {
        failed(tr("The privileged helper gave no socket to send the scan's probes from"));
        return;
    }
    run->sendsock = sockets.send;
    run->recvsock = sockets.recv;

    WrapDispatchQueue(QStringLiteral("pathlark.UDPListener")).async([this, run] {
        startUDPListener(run);
    });
    runPortScanUDP(run);
    status(tr("Waiting for responses"));
    m_ctx.mutex->acquire_block([&] {
        run->should_stop = true;
        m_ctx.condition->broadcast();
        waitUntil(*m_ctx.condition, *m_ctx.mutex, [&] { return run->has_stopped; });
    });
    showUDPReport(results, true);
    m_sent = run->probed;
    m_received = run->answered;
    progress(double(run->probed), true);
    printPortScanSummary(run->probed, run->answered);
}

void PortScan::startUDPListener(const std::shared_ptr<UdpRun> &run)
{
    Mutex &mutex = *m_ctx.mutex;
    mutex.acquire_block([&] {
        trace_result_t record{};
        while (!stopped() && !run->should_stop) {
            record = trace_result_t{};
            gettimeofday(&record.time_tx, nullptr);
            record.dst_ip = run->addr;
            record.ttl = 255;
            // Short receives, so that Stop and the end of the scan are seen soon.
            const trace_response_t code = mutex.release_block([&] {
                return traceroute_recv(run->recvsock, WAIT_SLICE_MS, run->ident, IPPROTO_UDP,
                                       &record);
            });
            if (stopped() || run->should_stop) {
                break;
            }
            if (code == TRACE_ERROR) {
                m_ctx.condition->wait(mutex, SLICE_USEC); // a failing socket is not spun on
            } else if (code != TRACE_TIMEOUT && code != TRACE_NOT_MINE) {
                run->replies.store(record.from_port, record);
                m_ctx.condition->broadcast();
            }
        }
        run->has_stopped = true;
        m_ctx.condition->broadcast();
    });
}

void PortScan::runPortScanUDP(const std::shared_ptr<UdpRun> &run)
{
    Mutex &mutex = *m_ctx.mutex;
    mutex.acquire_block([&] {
        for (uint32_t port = m_start; port <= m_end && !stopped(); ++port) {
            ++run->in_flight;
            m_max_in_flight = std::max(m_max_in_flight, run->in_flight);
            WrapDispatchQueue(QStringLiteral("pathlark.PortScanUDP")).async([this, run, port] {
                probeTask(run, uint16_t(port));
            });
            while (!stopped() && run->in_flight >= MAX_UDP_IN_FLIGHT) {
                m_ctx.condition->wait(mutex, SLICE_USEC);
            }
        }
        // The tasks use this scan: it ends only after the last of them.
        waitUntil(*m_ctx.condition, mutex, [&] { return run->in_flight == 0; });
    });
}

void PortScan::probeTask(const std::shared_ptr<UdpRun> &run, uint16_t port)
{
    Mutex &mutex = *m_ctx.mutex;
    mutex.acquire_block([&] {
        if (!stopped()) {
            ++run->probed;
            progress(double(run->probed), false);
            if (port != m_start && m_opts->probe_delay > 0) {
                m_ctx.condition->wait(mutex, int64_t(m_opts->probe_delay));
            }
            if (!stopped()) {
                run->answered += probe_udp_port(*run, port);
            }
        }
        --run->in_flight;
        m_ctx.condition->broadcast();
    });
}

int PortScan::probe_udp_port(UdpRun &run, uint16_t port)
{
    Mutex &mutex = *m_ctx.mutex;
    alignas(8) uint8_t buffer[2048] = {};
    const int32_t length = create_trace(trace_probe_t(IPPROTO_UDP), 0, port, port, 64, run.ident,
                                        run.addr, 20, buffer, sizeof buffer);
    if (length <= 0) {
        return 0;
    }
    const int sent = mutex.release_block(
        [&] { return send_packet(run.sendsock, port, 64, buffer, length, run.addr); });
    if (sent < 0) {
        // One sheet for the scan, which ends: the other tasks see it stopped.
        if (!stopped()) {
            failed(QString::fromUtf8(getlastnetworkerror()));
        }
        return 0;
    }
    status(tr("Waiting for ICMP response:") + QLatin1Char(' ') + QString::number(port));

    // One deadline for the port, whatever else arrives meanwhile.
    const steady::time_point deadline =
        steady::now() + std::chrono::seconds(std::max<int64_t>(m_opts->scan_timeout, 0));
    std::optional<trace_result_t> reply;
    for (;;) {
        if (stopped()) {
            return 0;
        }
        reply = run.replies.find(port);
        if (reply) {
            run.replies.removeValueForKey(port);
            break;
        }
        const int64_t left = usecsUntil(deadline);
        if (left <= 0) {
            break;
        }
        m_ctx.condition->wait(mutex, std::min(left, SLICE_USEC));
    }

    port_rec record;
    int answered = 0;
    if (reply && reply->response == TRACE_REACHED &&
        toolutil::sameAddress(reply->from_ip, run.addr)) {
        record.state = port_closed;
        answered = 1;
    } else {
        status(tr("Waiting for connection response:") + QLatin1Char(' ') + QString::number(port));
        const int got = mutex.release_block([&] {
            return trysendingUDP_while(
                port, int(std::min<int64_t>(m_opts->scan_timeout * 1000, INT32_MAX)), run.addr,
                [](void *self) { return static_cast<PortScan *>(self)->stopped() ? 0 : 1; },
                this);
        });
        if (stopped()) {
            return 0;
        }
        if (got >= 0) {
            record.state = port_open;
            answered = 1;
        }
    }
    run.results->store(UDP, port, record);
    mutex.release_block([&] { showUDPReport(*run.results, false); });
    return answered;
}

// ---- The window's Port Scan tool

void PortScan::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new PortScanControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { PortScanControls::setupPrefsPortScan(w); };
    def.snapshot = optionsSnapshot<portscan_opts>(portscan_opts_key);
    def.run = [](ActionWindow &w, ActionRun &run) {
        Hooks hooks;
        hooks.progress = [&w](double value, bool final) {
            w.updateProgressBar(value, final ? 0 : 100000);
        };
        hooks.status = [&w](const QString &text) { w.setTitleStatus(text); };
        PortScan scan(TraceContext::forRun(w, run), run.context().optionsCopy<portscan_opts>(),
                      std::move(hooks));
        scan.doPortScan(run.context().address);
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_PORTSCAN, std::move(def));
}
