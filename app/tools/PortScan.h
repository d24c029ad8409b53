// The port scan engine of the tool window: a TCP scan (hand-built probes of one kind from one
// source port, answers picked out of the shared capture, repeated sweeps over the silent ports)
// and a UDP scan (one probe per port, ICMP port-unreachable for closed ports, a connected
// datagram for the rest, at most 20 ports at once), both reporting into one port map. The
// engine knows its window only through the same TraceContext the traceroute uses, so tests and
// benchmarks run it without a window.
#pragma once

#include "MACAddress.h"
#include "Mutex.h"
#include "TraceRoute.h"
#include "u_short_dict.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// The probe kinds of the TCP scan: a SYN for open ports, or first a probe that only closed
// ports answer (with RST) and then a SYN for the rest.
enum class tcp_scan_type : uint8_t {
    look_FOR_OPEN = 0,
    look_FOR_CLOSED_NULL = 1,
    look_FOR_CLOSED_FIN = 2,
    look_FOR_CLOSED_XMAS = 3,
};

QString scan_type_text(tcp_scan_type type);
// The library's probe code of the kind (0 SYN, 1 no flags, 2 FIN, 4 FIN|PSH|URG).
unsigned scan_type_code(tcp_scan_type type);

// The options of one scan (per window; the panel rewrites them before each run).
struct portscan_opts {
    bool use_ipv6 = false;
    int64_t start_port = 1;
    int64_t end_port = 1;
    bool scan_tcp = true;
    bool scan_udp = true;
    int64_t scan_timeout = 2;   // s to wait after each sweep (TCP) or per port (UDP)
    int64_t scan_max_retry = 3; // TCP send sweeps
    tcp_scan_type user_scan_type = tcp_scan_type::look_FOR_OPEN;
    uint32_t probe_delay = 50; // µs between two probes
    QString interface;         // empty: the one that carries traffic to the target
    nadr src_ip{};
    MACAddress dst_mac;
    QString hostName; // the host entry's text, for the report
};

// The key the options record is attached to the window under.
extern const QString portscan_opts_key;

enum port_state { port_closed = 0, port_filtered = 1, port_open = 2 };

class port_rec
{
public:
    port_state state = port_filtered;
    QString text() const;
};

// The protocol words the results are kept under.
namespace portscan
{
inline const QString TCP = QStringLiteral("tcp");
inline const QString UDP = QStringLiteral("udp");
} // namespace portscan

// The results of one run: per protocol word ("tcp", "udp") a port-keyed map of records.
class port_dict
{
public:
    void store(const QString &protocol, uint16_t port, port_rec record);
    std::optional<port_rec> find(const QString &protocol, uint16_t port) const;
    // The records of the protocol in ascending port order.
    std::vector<u_shortkeyval<port_rec>> sorted(const QString &protocol) const;

private:
    mutable Mutex m_mutex; // guards dict (each map has its own lock for its entries)
    std::map<QString, std::unique_ptr<u_short_dict<port_rec>>> dict;
};

class PortScan
{
public:
    // At most this many UDP ports are in progress at once.
    static constexpr int MAX_UDP_IN_FLIGHT = 20;

    // What the scan shows besides its text: the progress value (final: the last one of a
    // scan, never held back) and the status in the window's header.
    struct Hooks {
        std::function<void(double value, bool final)> progress;
        std::function<void(const QString &)> status;
    };

    PortScan(TraceContext context, std::shared_ptr<portscan_opts> opts, Hooks hooks = {});
    ~PortScan();
    PortScan(const PortScan &) = delete;
    PortScan &operator=(const PortScan &) = delete;

    // The run: flow monitors suspended around the TCP and UDP scans the options ask for.
    void doPortScan(nadr target);
    void doPortScanTCP(nadr target, tcp_scan_type scan_type, port_dict &results);
    void doPortScanUDP(nadr target, port_dict &results);

    // The report of the results so far (TCP and UDP sections as the options say).
    static QString formatOpenPorts(const portscan_opts &opts, tcp_scan_type user_scan_type,
                                   const port_dict &results, const QString &targetText);
    // Rebuilds the report and shows it in place of the output.
    void printOpenPorts(tcp_scan_type user_scan_type, const port_dict &results);
    void printPortScanSummary(int64_t sent, int64_t received);
    // The summary's lines: probes sent and responses received.
    static QString summaryText(int64_t sent, int64_t received);

    // The identifier counter of the UDP scans, shared by every window: the value a scan takes,
    // advanced by 1; after 65535 it starts again at 10100.
    static uint16_t nextPortScanIdent();
    static void setPortScanIdent(uint16_t value);

    // The last run (tests, benchmark).
    const port_dict &results() const { return *m_results; }
    int64_t probesSent() const { return m_sent; }
    int64_t responses() const { return m_received; }
    uint16_t udpIdent() const { return m_udp_ident; }
    int maxInFlight() const { return m_max_in_flight; }

    // The window's dispatch-table entry for the Port Scan tool.
    static void registerTool();

    // The state of one TCP or UDP scan (defined with the engine).
    struct callback_context;
    struct UdpRun;

private:

    bool stopped() const;
    void failed(const QString &why);
    void progress(double value, bool final);
    void status(const QString &text);

    // TCP, all with the run lock held unless said otherwise.
    int64_t sendProbes(callback_context &run, tcp_scan_type scan_type);
    int64_t sendTCPprobes(callback_context &run, tcp_scan_type scan_type);
    // With the lock released.
    // False, with the reason in `error`, when the probe could not be sent.
    bool sendPacket(callback_context &run, tcp_scan_type scan_type, uint16_t dst_port,
                    QString *error);
    void waitForReplies(callback_context &run);
    void startProgressMonitor(const std::shared_ptr<callback_context> &run, int msecs); // own queue

    // UDP.
    void startUDPListener(const std::shared_ptr<UdpRun> &run); // own queue
    void runPortScanUDP(const std::shared_ptr<UdpRun> &run);
    void probeTask(const std::shared_ptr<UdpRun> &run, uint16_t port); // own queue
    int probe_udp_port(UdpRun &run, uint16_t port);
    void showUDPReport(const port_dict &results, bool last);

    TraceContext m_ctx;
    std::shared_ptr<portscan_opts> m_opts;
    Hooks m_hooks;
    std::shared_ptr<port_dict> m_results;
    uint16_t m_start = 1, m_end = 1; // the range of this run, in order
    std::atomic<bool> m_failed{false}; // a network error ended the scan
    Mutex m_print_mutex; // one report rebuilt and shown at a time; guards the two below
    std::chrono::steady_clock::time_point m_last_report{};
    bool m_report_pending = false;
    int64_t m_sent = 0;
    int64_t m_received = 0;
    uint16_t m_udp_ident = 0;
    int m_max_in_flight = 0;
};
