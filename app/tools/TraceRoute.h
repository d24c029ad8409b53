// The traceroute engine of the tool window: ICMP, UDP and TCP probes with a rising hop limit,
// one probe in flight at a time, the hop text rebuilt after every answer and the route so far
// sent to the world map. The engine knows its window only through TraceContext, so tests and
// benchmarks run it without a window.
#pragma once

#include "Condition.h"
#include "MapTrajectories.h"
#include "MACAddress.h"
#include "Mutex.h"
#include "Timeval.h"
#include "nadr.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ActionRun;
class ActionWindow;
class TCPMonitor;

// Result codes the tool adds to the library's.
constexpr int TRACE_UNKNOWN = 1030;
constexpr int TRACE_MAXHOPS = 1031;

// The options of one trace run (per window, rebuilt before each run).
struct traceroute_opts {
    QString hostName;
    uint32_t trace_type = 1; // IP protocol: 1 ICMP (ICMPv6 on IPv6), 6 TCP, 17 UDP
    int trace_port = 0;
    int max_namelen = 48;
    bool use_max_namelen = true;
    int longest_name = 0;
    int maxhops = 30;
    uint16_t probes = 3;
    int32_t timeout = 2000; // ms per probe
    int dns_timeout = 2000;
    uint8_t zeropad = 0;
    uint16_t payload = 100;
    bool use_ipv6 = false;
    bool resolve_address = false;
    bool show_location = false;
    bool display_addresses = false;
    bool display_asn = false;
    bool display_rt_kbps = false;
    int starthop = 1;
    QString interface;
    nadr src_ip{};
    MACAddress dst_mac;
};

// The key the options record is attached to the window under.
extern const QString traceroute_opts_key;

// The lookups the text and the route use; services() wires the application's caches.
struct TraceLookups {
    std::function<QString(const nadr &, int msecs)> name;
    std::function<int64_t(const nadr &, int msecs)> asn;
    // Country code of the responder's place, empty when unknown.
    std::function<QString(const nadr &, int msecs)> country;
    std::function<bool(const nadr &)> isBogon;
    // Whether the route leaves out bogons.
    std::function<bool()> bogonCheck;
    // Location prefix length for AF_INET / AF_INET6.
    std::function<int(int family)> prefixLength;
    std::function<std::optional<LocationRec>(const nadr &masked, int prefix, int msecs)> locate;
    // Route colour of a probe protocol.
    std::function<QColor(uint32_t protocol)> protocolColor;
    // Whether name or AS lookups started by the lines are still out.
    std::function<bool()> pending;

    static TraceLookups services();
};

// What a run needs from its window.
struct TraceContext {
    // The window lock, held by the hop loop but for the probe in flight and the text updates.
    // Lock order: the run lock before the name cache's and the capture monitor's; none of
    // them is held while waiting for the GUI thread, the helper or a callback.
    Mutex *mutex = nullptr;
    Condition *condition = nullptr; // broadcast by Stop
    std::function<bool()> running;
    std::function<bool()> cancelled;
    // Replaces (append false) or extends the output; waits until the text is in place.
    std::function<void(const QString &, bool append)> setText;
    std::function<void(const QString &)> networkError;
    // The word the window's header shows once the run has ended, when it is not "Completed".
    std::function<void(const QString &)> endStatus;
    nadr address{}; // the target
    nadr src_ip{};
    QString source_interface;
    QString source_address;

    // Whether the run has ended or the user stopped it.
    bool stopped() const;
    // With the run lock held: waits on the condition until `deadline` or a stop, in short
    // slices (Stop broadcasts without the lock); false when stopped.
    bool pauseUntil(const Timeval &deadline) const;
    // setText for a caller that holds mutex (when set): the lock is given up while the text is
    // put in place, since that waits for the GUI thread and GUI code may take the run lock.
    void showText(const QString &text, bool append) const;

    // The context of a run of a probe tool in its window: the run lock, output and
    // failure sheet, the run's state, the target and source the run task found.
    static TraceContext forRun(ActionWindow &w, ActionRun &run);
};

class TraceRoute
{
public:
    TraceRoute(TraceContext context, std::shared_ptr<traceroute_opts> opts,
               TraceLookups lookups = TraceLookups::services());
    ~TraceRoute();

    // Entries: return when the trace has ended.
    void icmp_udpTraceroute(nadr dst);
    void tcpTraceroute(nadr dst);

    // The hop lines of a result list (no newline after the last line).
    static QString formatTraceOutput(const std::vector<trace_result_t> &results,
                                     traceroute_opts &opts, const TraceLookups &lookups);
    QString formatTraceOutput(const std::vector<trace_result_t> &results);
    QString heading() const;
    void doUpdateTraceDisplay(const QString &text);
    // The route so far as map trajectories (empty when locations are off).
    static MapTrajectories routeFor(const QString &title,
                                    const std::vector<trace_result_t> &results,
                                    const traceroute_opts &opts, const TraceLookups &lookups);
    void sendToMap(const QString &title, const std::vector<trace_result_t> &results);
    void showTraceSummary(int response);
    // The closing line of a run that ended with `response` (without its leading newlines).
    QString traceSummary(int response) const;
    // The mark an answered time carries: " !H" and the like for an unreachable answer.
    static QString unreachableMark(const trace_result_t &r);

    // The probe identifier counter shared by every window: the value a run takes, advanced by 1.
    static uint16_t nextTraceIdent();
    // First value of the counter's next run (tests).
    static void setTraceIdent(uint16_t value);

    // Results of the last run (tests, benchmark).
    const std::vector<trace_result_t> &results() const { return m_results; }
    int lastResponse() const { return m_last_response; }

    // The window's dispatch-table entry for the Trace tool.
    static void registerTool();

private:
    void runTraceroute(uint32_t prot, int sendsock, int recvsock, nadr dst, uint16_t ident);
    // Sends one probe and waits for its answer with the run lock released: 0, or -1 when
    // sending failed.
    int probeTask(uint32_t prot, int sendsock, int recvsock, nadr dst, uint16_t ident,
                  const uint8_t *buffer, int length, uint16_t dstport, uint16_t srcport,
                  uint16_t seq, uint8_t ttl, const struct timeval &start, trace_result_t &result);
    trace_response_t wait_tcp_response(int32_t timeout, uint16_t srcport, trace_result_t &result);
    bool stopped() const;
    // Waits for the lookups the last lines started and shows the lines once more, aligned.
    void showFinishedLines();

    TraceContext m_ctx;
    std::shared_ptr<traceroute_opts> m_opts;
    TraceLookups m_lookups;
    std::unique_ptr<TCPMonitor> m_monitor;
    bool m_ipv6_frames = false; // IPv6 TCP: whole frames on a capture descriptor
    std::vector<trace_result_t> m_results;
    QString m_shown; // the hop lines last shown
    int m_last_response = TRACE_NOT_MINE;
    // What ended the run: the answer that said unreachable, the library's error text, the code
    // the tool does not know.
    std::optional<trace_result_t> m_unreachable;
    QString m_error_text;
    int m_unknown_code = 0;
};
