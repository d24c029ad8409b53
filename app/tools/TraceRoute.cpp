// The traceroute engine (see TraceRoute.h): the entries, the hop loop, the probe task, the TCP
// answer wait and the Trace tool's entry in the window's table. The hop text, the closing line
// and the map route are in TraceRouteText.cpp.
#include "TraceRoute.h"

#include "ActionWindow.h"
#include "Bogons.h"
#include "CacheASN.h"
#include "CacheDNS.h"
#include "GeoLocation.h"
#include "MainThread.h"
#include "Names.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "NetworkMonitor.h"
#include "PathlarkHelper.h"
#include "ProtocolColours.h"
#include "ShellSettings.h"
#include "TCPMonitor.h"
#include "TraceControls.h"
#include "Timeval.h"
#include "ToolUtil.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

const QString traceroute_opts_key = QStringLiteral("traceroute_opts_key");

namespace
{

std::atomic<uint16_t> traceident{16535};

QString tr(const char *text)
{
    return QCoreApplication::translate("TraceRoute", text);
}

using toolutil::WAIT_SLICE_MS;

} // namespace

// ---- Lookups

TraceLookups TraceLookups::services()
{
    TraceLookups l;
    l.name = [](const nadr &a, int msecs) { return getHostByAddress(a, msecs, true); };
    l.asn = [](const nadr &a, int msecs) { return get_asn(a, msecs, true); };
    l.country = [](const nadr &a, int msecs) {
        const std::optional<LocationRec> loc = FindLocation(a, msecs);
        return loc ? GeoLocation::shared().findplace(*loc).country_code : QString();
    };
    l.isBogon = [](const nadr &a) { return isbogon(a); };
    l.bogonCheck = [] { return Bogons::checking(); };
    l.prefixLength = [](int family) {
        const ShellSettings *settings = ShellSettings::shared();
        if (settings == nullptr) {
            return family == AF_INET ? 24 : 48;
        }
        return settings->maskLength(family);
    };
    l.locate = [](const nadr &masked, int prefix, int msecs) {
        return GeoLocation::shared().locate(masked, prefix, msecs);
    };
    l.pending = [] {
        return CacheDNS::shared().m_stats().addr_active > 0 || CacheASN::shared().pending() > 0;
    };
    // The Map pane's colours (its snapshot answers on any thread).
    l.protocolColor = [](uint32_t protocol) { return protocolColour(static_cast<int>(protocol)); };
    return l;
}

// ---- Construction, identifiers

TraceRoute::TraceRoute(TraceContext context, std::shared_ptr<traceroute_opts> opts,
                       TraceLookups lookups)
    : m_ctx(std::move(context)), m_opts(std::move(opts)), m_lookups(std::move(lookups))
{
}

TraceRoute::~TraceRoute() = default;

uint16_t TraceRoute::nextTraceIdent()
{
    // One atomic step: windows whose runs overlap never share an identifier. Wraps at 65535.
    return traceident.fetch_add(1);
}

void TraceRoute::setTraceIdent(uint16_t value)
{
    traceident.store(value);
}

bool TraceRoute::stopped() const
{
    return m_ctx.stopped();
}

bool TraceContext::stopped() const
{
    return !running() || (cancelled && cancelled());
}

bool TraceContext::pauseUntil(const Timeval &deadline) const
{
    while (!stopped()) {
        const int64_t left = deadline - Timeval();
        if (left <= 0) {
            return true;
        }
        condition->wait(*mutex, std::min<int64_t>(left, WAIT_SLICE_MS * 1000));
    }
    return false;
}

void TraceContext::showText(const QString &text, bool append) const
{
    if (!setText) {
        return;
    }
    if (mutex == nullptr) {
        setText(text, append);
        return;
    }
    mutex->release_block([&] { setText(text, append); });
}

// ---- Entries

void TraceRoute::icmp_udpTraceroute(nadr dst)
{
    const uint32_t prot = m_opts->trace_type;
    const uint16_t ident = nextTraceIdent();
    const toolutil::ProbeSockets sockets(dst, prot, m_opts->interface);
    if (!sockets.ready(m_ctx.networkError)) {
        return;
    }
    runTraceroute(prot, sockets.send, sockets.recv, dst, ident);
}

void TraceRoute::tcpTraceroute(nadr dst)
{
    // The first source port, from 32512 to 65278.
    const uint16_t ident = uint16_t(arc4random() % 32767 + 32512);
    const QString intf = m_opts->interface.isEmpty() ? m_ctx.source_interface : m_opts->interface;
    int sendsock = -1;
    m_opts->src_ip = toolutil::probeSource(m_ctx.src_ip, m_opts->interface, dst);

    if (dst.family == AF_INET6) {
        m_ipv6_frames = true;
        sendsock = PathlarkHelper::shared().socket_BPF(intf, false);
        const std::optional<MACAddress> mac =
            toolutil::nextHopMACDiscovering(intf, dst, [this] { return stopped(); });
        if (!mac) {
            if (sendsock >= 0) {
                ::close(sendsock);
            }
            if (!stopped() && m_ctx.networkError) {
                m_ctx.networkError(tr("No hardware address for the next hop towards %1 on %2")
                                       .arg(Names::addressToString(dst).value_or(QString()), intf));
            }
            return;
        }
        m_opts->dst_mac = *mac;
    } else if (dst.family == AF_INET) {
        sendsock = PathlarkHelper::shared().socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        setupsockets(intf.toUtf8().constData(), sendsock, -1, dst);
    }

    m_monitor = std::make_unique<TCPMonitor>(intf);
    QString why;
    if (!NetworkMonitor::shared().registerHandler(intf, false, m_monitor.get(), &why)) {
        // Without the capture no answer could ever be seen: a hop list of time-outs would
        // only hide the reason.
        if (sendsock >= 0) {
            ::close(sendsock);
        }
        if (!stopped() && m_ctx.networkError) {
            m_ctx.networkError(why);
        }
        return;
    }
    runTraceroute(IPPROTO_TCP, sendsock, -1, dst, ident);
    NetworkMonitor::shared().deregister(m_monitor->m_interface, m_monitor.get());
    m_monitor->clear();
    if (sendsock >= 0) {
        ::close(sendsock);
    }
}

// ---- Driver and hop loop

void TraceRoute::runTraceroute(uint32_t prot, int sendsock, int recvsock, nadr dst, uint16_t ident)
{
    traceroute_opts &o = *m_opts;
    const int probes = std::max<int>(1, o.probes);
    uint8_t ttl = uint8_t(std::clamp(o.starthop, 1, 255));
    // Port counters wrap to the start of their range rather than past 65535.
    const uint16_t firstDstport = uint16_t(std::clamp(o.trace_port, 0, 65535));
    uint16_t dstport = firstDstport;
    uint16_t srcport = ident;
    uint16_t seq = 0;
    int hop = ttl;
    alignas(8) uint8_t buffer[2048] = {};
    bool done = false;
    int response = TRACE_NOT_MINE;
    // What the probes of the hop in progress were answered: the trace ends after a hop where
    // any of them reached the target or was told it cannot be reached, even when the hop's
    // last probe went unanswered (routers limit their ICMP errors, often to a burst of two).
    bool hopReached = false;
    std::optional<trace_result_t> hopUnreachable;
    m_results.clear();
    m_last_response = response;
    m_unreachable.reset();
    m_error_text.clear();
    m_unknown_code = 0;

    sendToMap(o.hostName, {});

    Mutex &mutex = *m_ctx.mutex;
    mutex.acquire_block([&] {
        for (;;) {
            if (!m_ctx.running() || done) {
                break;
            }
            trace_result_t result{};
            const Timeval start;
            int length = 0;
            if (prot == IPPROTO_TCP) {
                uint16_t len = sizeof buffer;
                const int32_t made = create_tcp(o.dst_mac.bytes().data(), srcport, dstport, ttl,
                                                buffer, &len, o.src_ip, dst, 2);
                length = made < 0 ? -1 : len;
            } else {
                length = create_trace(trace_probe_t(prot), o.zeropad, seq, dstport, ttl, ident, dst,
                                      o.payload, buffer, sizeof buffer);
            }
            if (length <= 0) {
                m_last_response = response;
                return; // no summary for a probe that cannot be built
            }
            int sent = 0;
            mutex.release_block([&] {
                sent = probeTask(prot, sendsock, recvsock, dst, ident, buffer, length, dstport,
                                 srcport, seq, ttl, start.tv(), result);
            });
            if (sent < 0) {
                done = true;
                break;
            }
            if (m_ctx.cancelled()) {
                done = true;
                break;
            }
            response = result.response;
            if (m_ctx.running() && response != TRACE_NOT_MINE) {
                bool record = false;
                switch (response) {
                case TRACE_TTL_EXCEEDED:
                case TRACE_TIMEOUT:
                    record = true;
                    break;
                case TRACE_REACHED:
                    record = true;
                    hopReached = true;
                    break;
                case TRACE_UNREACHABLE:
                    record = true;
                    if (!hopUnreachable) {
                        hopUnreachable = result;
                    }
                    break;
                case TRACE_ERROR:
                    done = true;
                    m_error_text = QString::fromUtf8(getlastnetworkerror());
                    break;
                default:
                    done = true;
                    m_unknown_code = response;
                    response = TRACE_UNKNOWN;
                    break;
                }
                if (response == TRACE_ERROR) {
                    break;
                }
                if (record) {
                    result.prot = uint8_t(prot);
                    m_results.push_back(result);
                    doUpdateTraceDisplay(formatTraceOutput(m_results));
                    sendToMap(o.hostName, m_results);
                }
            }
            if (!done && m_ctx.running() && (seq + 1) % probes == 0 &&
                (hopReached || hopUnreachable)) {
                // The hop's last probe has been sent.
                done = true;
                response = hopReached ? TRACE_REACHED : TRACE_UNREACHABLE;
                if (!hopReached) {
                    m_unreachable = hopUnreachable;
                }
            }
            if (!done && m_ctx.running()) {
                ++seq;
                if (prot == IPPROTO_UDP) {
                    dstport = dstport == 65535 ? firstDstport : uint16_t(dstport + 1);
                }
                if (prot == IPPROTO_TCP) {
                    srcport = srcport == 65535 ? 32512 : uint16_t(srcport + 1);
                }
                if (seq % probes == 0) {
                    ++ttl;
                    ++hop;
                    hopReached = false;
                    hopUnreachable.reset();
                    if (hop > o.maxhops) {
                        done = true;
                        response = TRACE_MAXHOPS;
                    }
                }
            }
        }
        showFinishedLines();
        m_last_response = response;
        showTraceSummary(response);
    });
}

void TraceRoute::showFinishedLines()
{
    // The lines ask for names and AS numbers without waiting, and a pass after each answer shows
    // what came back meanwhile. A trace often ends sooner than its last lookups, so the finished
    // text waits for them, no longer than one DNS time-out, and is shown once more.
    if (m_results.empty() || stopped()) {
        return;
    }
    if (m_lookups.pending && m_ctx.condition && m_ctx.mutex) {
        const Timeval started;
        const int64_t limit = int64_t(m_opts->dns_timeout) * 1000;
        while (m_lookups.pending() && !stopped() && started.elapsed() < limit) {
            m_ctx.condition->wait(*m_ctx.mutex, std::min<int64_t>(WAIT_SLICE_MS * 1000, limit));
        }
        if (stopped()) {
            return;
        }
    }
    // Without the fixed name width, lines formatted before a wider name came are padded to it
    // by the pass after it.
    const int widest = m_opts->longest_name;
    QString text = formatTraceOutput(m_results);
    if (m_opts->longest_name != widest) {
        text = formatTraceOutput(m_results);
    }
    if (text != m_shown) {
        doUpdateTraceDisplay(text);
    }
}

int TraceRoute::probeTask(uint32_t prot, int sendsock, int recvsock, nadr dst, uint16_t ident,
                          const uint8_t *buffer, int length, uint16_t dstport, uint16_t srcport,
                          uint16_t seq, uint8_t ttl, const struct timeval &start,
                          trace_result_t &result)
{
    int sent;
    if (prot == IPPROTO_TCP && m_ipv6_frames) {
        // The frame writer fills the interface's own hardware address as the source.
        sent = bpf_write_frame(sendsock, buffer, size_t(length));
    } else {
        // Linux raw IPv6 sockets refuse a destination port other than 0 or their protocol;
        // an echo probe has no port anyway.
        sent = send_packet(sendsock, prot == IPPROTO_ICMP ? 0 : dstport, ttl, buffer, length, dst);
    }
    if (sent < 0) {
        const QString why = QString::fromUtf8(getlastnetworkerror());
        if (m_ctx.networkError) {
            m_ctx.networkError(why);
        }
        return -1;
    }
    const Timeval started(start);
    const int64_t limit = int64_t(m_opts->timeout) * 1000;
    for (;;) {
        result.dst_ip = dst;
        result.time_tx = start;
        result.port = dstport;
        result.seq = int16_t(seq);
        result.ttl = ttl;
        result.bytes_tx = uint16_t(std::min(sent, 65535));
        result.bytes_rx = 0;
        result.valid_from_addr = 0;
        const int64_t left = limit - started.elapsed();
        // Waits in slices so that Stop ends the probe at once.
        const int slice = int(std::clamp<int64_t>(left / 1000, 1, WAIT_SLICE_MS));
        trace_response_t code;
        if (prot == IPPROTO_TCP) {
            code = wait_tcp_response(slice, srcport, result);
            const QString ended = m_monitor->endReason();
            if (!ended.isEmpty()) {
                if (m_ctx.networkError) {
                    m_ctx.networkError(ended);
                }
                return -1;
            }
        } else {
            code = traceroute_recv(recvsock, slice, ident, int(prot), &result);
        }
        result.response = code;
        if (code != TRACE_NOT_MINE && code != TRACE_TIMEOUT) {
            break;
        }
        if (m_ctx.cancelled() || !m_ctx.running()) {
            break;
        }
        if (started.elapsed() / 1000 >= m_opts->timeout) {
            result.response = TRACE_TIMEOUT;
            break;
        }
    }
    if (result.response == TRACE_NOT_MINE) {
        result.response = TRACE_TIMEOUT;
    }
    return 0;
}

trace_response_t TraceRoute::wait_tcp_response(int32_t timeout, uint16_t srcport,
                                               trace_result_t &result)
{
    const Timeval start;
    const int64_t limit = int64_t(timeout) * 1000;
    result.response = TRACE_TIMEOUT;
    while (start.elapsed() < limit) {
        bpf_packet_data *pkt = m_monitor->take(limit - start.elapsed());
        if (pkt == nullptr) {
            break;
        }
        const trace_response_t code = traceroute_tcp_analyse(pkt, srcport, &result);
        free_bpf_packet_data(pkt);
        if (code == TRACE_TTL_EXCEEDED || code == TRACE_REACHED || code == TRACE_UNREACHABLE) {
            result.response = code;
            return code;
        }
    }
    if (result.valid_from_addr == 0) {
        gettimeofday(&result.time_rx, nullptr);
    }
    result.response = TRACE_TIMEOUT;
    return TRACE_TIMEOUT;
}

void TraceRoute::showTraceSummary(int response)
{
    QString text;
    if (m_ctx.cancelled()) {
        text = QStringLiteral("\n") + tr("Trace cancelled by user");
    } else {
        text = QStringLiteral("\n\n") + traceSummary(response);
        if (response == TRACE_UNREACHABLE && m_ctx.endStatus) {
            m_ctx.endStatus(tr("No route to target"));
        }
    }
    m_ctx.showText(text, true);
}

// ---- The window's Trace tool

TraceContext TraceContext::forRun(ActionWindow &w, ActionRun &run)
{
    TraceContext ctx;
    ctx.mutex = &run.mutex();
    ctx.condition = &run.condition();
    ctx.running = [&run] { return run.running(); };
    ctx.cancelled = [&run] { return run.cancelled(); };
    ctx.setText = [&w](const QString &text, bool append) { w.setText(text, append, true); };
    ctx.networkError = [&w](const QString &why) { w.networkErrorAlert(why); };
    ctx.endStatus = [&w](const QString &status) { w.setEndStatus(status); };
    const ToolRunContext &target = run.context();
    ctx.address = target.address;
    ctx.src_ip = target.sourceIp;
    ctx.source_interface = target.sourceInterface;
    ctx.source_address = target.sourceName;
    return ctx;
}

void TraceRoute::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new TraceControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { TraceControls::setupPrefsTrace(w); };
    def.snapshot = optionsSnapshot<traceroute_opts>(traceroute_opts_key);
    def.run = [](ActionWindow &w, ActionRun &run) {
        const nadr target = run.context().address;
        std::shared_ptr<traceroute_opts> opts = run.context().optionsCopy<traceroute_opts>();
        opts->use_ipv6 = target.family == AF_INET6;
        TraceRoute trace(TraceContext::forRun(w, run), opts);
        if (opts->trace_type == IPPROTO_TCP) {
            trace.tcpTraceroute(target);
        } else {
            trace.icmp_udpTraceroute(target);
        }
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_TRACE, std::move(def));
}
