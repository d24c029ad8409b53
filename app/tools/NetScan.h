// The network scan engine of the tool window: one ICMP (ICMPv6) echo request to every address
// of the network around the entered host, a receiver on a queue of its own collecting the echo
// replies meanwhile, the list of responders redrawn after every probe and once more, sorted by
// address, at the end. The engine knows its window only through the TraceContext of the probe
// tools and a few hooks, so tests and benchmarks run it without a window.
#pragma once

#include "Timeval.h"
#include "TraceRoute.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The options of one scan (per window, rebuilt before each run).
struct netscan_opts {
    uint8_t maxttl = 64;
    uint8_t zeropad = 0;    // 1: zero-filled payload, 0: random bytes
    int32_t timeout = 2000; // ms: the longest single wait for the last probe's answer
    uint16_t payload = 16;
    uint32_t pingsleep = 500; // ms of pause after each probe
    uint16_t maxpings = 5;
    bool continuous = true;
    int64_t prefix_length = 128; // an IPv4 scan lowers it to 32
    bool show_names = true;
    bool show_location = true;
    bool show_address = true;
    bool show_asn = true;
    int64_t dns_timeout = 5000;
    QString interface; // empty: no interface chosen
};

// The key the options record is attached to the window under.
extern const QString netscan_opts_key;

// The addresses one sweep probes, both ends included.
struct NetScanRange {
    nadr first{};
    nadr last{};
    double count = 0; // probes of the whole sweep (2^128 does not fit an integer)
};

// What a scan asks of its window besides the run context; each may be empty.
struct NetScanHooks {
    // Before the first probe: show the progress bar from 0 to `maximum` (waited for).
    std::function<void(int maximum)> showProgress;
    // After every probe: the bar's value, and the panel's check boxes read again into the
    // options (waited for, so the next redraw follows them).
    std::function<void(int value)> updateControls;
    // A range too large to sweep without asking: true when the user agrees; false on Cancel
    // or when the run is stopped meanwhile. Without this hook a large range is swept.
    std::function<bool(double count)> confirmLarge;
};

class NetScan
{
public:
    // IPv6 ranges above this many addresses are swept only after the user agrees.
    static constexpr double LARGE_RANGE = 65536;
    // The progress bar holds an int: longer sweeps are shown on this scale.
    static constexpr int PROGRESS_SCALE = 1000000;

    NetScan(TraceContext context, std::shared_ptr<netscan_opts> opts, NetScanHooks hooks = {},
            TraceLookups lookups = TraceLookups::services());

    // The range around `addr` for the options' prefix length, which an IPv4 address lowers to
    // 32; none for an address of another family.
    static std::optional<NetScanRange> scanRange(const nadr &addr, int64_t &prefix_length);

    // Takes the identifier, computes the range, asks for a large one, obtains and prepares the
    // sockets, sweeps and closes the sockets.
    void doNetScan(nadr addr);
    // The sweep over prepared sockets (the same socket twice for IPv6).
    void runNetScan(int sendsock, int recvsock, nadr first, nadr last, uint16_t ident,
                    double count);
    // Builds and sends one echo request; false when sending failed (reported to the window).
    bool pingHost(int sendsock, nadr addr, uint16_t ident, uint16_t seq);

    // The heading's three lines; empty when either address cannot be printed.
    static QString makeHeading(const nadr &first, const nadr &last, int64_t queried,
                               size_t responded);
    // The whole output: the heading, then one line per responder in list order.
    static QString formatResults(const nadr &first, const nadr &last, int64_t queried,
                                 const std::vector<trace_result_t> &results,
                                 const netscan_opts &opts, const TraceLookups &lookups);
    void displayResults(const nadr &first, const nadr &last, int64_t queried,
                        const std::vector<trace_result_t> &results);

    // The progress bar's maximum and value for a sweep of `count` probes.
    static int progressMaximum(double count);
    static int progressValue(double count, int64_t queried);

    // The identifier counter shared by every window: the value a scan takes, advanced by 1.
    static uint16_t nextNetScanIdent();
    static void setNetScanIdent(uint16_t value);

    // The last sweep's final, sorted results and its probe count (tests, benchmark).
    const std::vector<trace_result_t> &results() const { return m_results; }
    int64_t queried() const { return m_queried; }

    // The window's dispatch-table entry for the Net Scan tool.
    static void registerTool();

private:
    struct ScanState;
    void receive(ScanState &state, int recvsock, uint16_t ident, nadr first, nadr last);
    bool stopped() const { return m_ctx.stopped(); }

    TraceContext m_ctx;
    std::shared_ptr<netscan_opts> m_opts;
    NetScanHooks m_hooks;
    TraceLookups m_lookups;
    std::vector<trace_result_t> m_results;
    int64_t m_queried = 0;
};
