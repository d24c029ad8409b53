// The ping engine of the tool window: ICMP (ICMPv6 for IPv6 targets) echo requests, one in
// flight at a time, a pause between probes, a fixed count or a continuous run, the text rebuilt
// after every probe and the statistics at the end. The engine knows its window only through
// the same TraceContext the traceroute uses, so tests and benchmarks run it without a window.
#pragma once

#include "TraceRoute.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

// The options of one ping run (per window, rebuilt before each run).
struct ping_opts {
    QString hostName;
    uint8_t maxttl = 64;
    uint8_t zeropad = 0;    // 0: random payload bytes, else zero-filled
    int32_t timeout = 2000; // ms to wait for each answer
    uint16_t payload = 16;
    uint32_t pingsleep = 500; // ms between probes
    // Probes of a counted run; not cut to 16 bits, so any count the settings admit runs out.
    uint32_t maxpings = 5;
    bool continuous = true;
    bool show_jitter = false;
    QString interface; // empty: no interface chosen
};

// The key the options record is attached to the window under.
extern const QString ping_opts_key;

// The statistics of a run kept as running sums, so their cost does not grow with the run.
class PingStatistics
{
public:
    // Counts one recorded probe (a reply when response is TRACE_REACHED).
    void add(const trace_result_t &result);
    void clear() { *this = PingStatistics(); }

    uint64_t transmitted() const { return m_transmitted; }
    uint64_t received() const { return m_n; }
    // In seconds.
    double min() const { return m_n ? m_min : 0.0; }
    double max() const { return m_max; }
    double avg() const;
    double stddev() const;
    double jitterMin() const { return std::min(m_jmin, m_jmax); }
    double jitterMax() const { return m_jmax; }
    double jitterAvg() const;
    double jitterStddev() const;
    // 0 ... 1; 1 with no probes at all.
    double loss() const;

    // The statistics text for `hostName`, with the jitter line when asked.
    QString summary(const QString &hostName, bool showJitter) const;

private:
    uint64_t m_transmitted = 0;
    uint64_t m_n = 0;
    double m_min = 1e9, m_max = 0, m_sum = 0, m_sumsq = 0;
    double m_prev = 0;
    double m_jmin = 1e9, m_jmax = 0, m_jsum = 0, m_jsumsq = 0;
};

class Ping
{
public:
    // The text keeps at most this many probe lines (the window shows no more either).
    static constexpr size_t MAX_LINES = 10000;

    // progress (may be empty): the count of recorded probes of a counted run, after each.
    Ping(TraceContext context, std::shared_ptr<ping_opts> opts,
         std::function<void(double)> progress = {});

    // Takes the identifier, obtains the sockets from the helper, runs, closes the sockets.
    void doPing(nadr dst);
    // The probe loop over prepared sockets (the same socket twice for IPv6).
    void runPing(int sendsock, int recvsock, nadr dst, uint16_t ident);

    // One line per result, each ending in "\n".
    static QString formatPingOutput(const std::vector<trace_result_t> &results,
                                    const ping_opts &opts);
    // The line of one result; prevRtt is the previous line's RTT in µs (0 after a time-out)
    // and is updated; first tells that no line precedes it.
    static QString formatPingLine(const trace_result_t &result, const ping_opts &opts,
                                  int64_t &prevRtt, bool first);
    QString header() const;
    void doUpdatePingDisplay(const QString &text);
    void showPingSummary();

    // The identifier counter shared by every window: the value a run takes, advanced by 1.
    static uint16_t nextPingIdent();
    static void setPingIdent(uint16_t value);

    // Probes recorded by the last run and its statistics (tests, benchmark).
    uint64_t recorded() const { return m_stats.transmitted(); }
    const PingStatistics &statistics() const { return m_stats; }
    // The number of lines kept of the last run.
    size_t keptLines() const { return m_line_sizes.size(); }

    // Records one probe: addResult, then the text rebuilt and shown (the loop's per-probe
    // work, also driven by the benchmark).
    void record(const trace_result_t &result);
    // Counts the probe in the statistics and keeps its line (the last MAX_LINES are kept).
    void addResult(const trace_result_t &result);
    // The kept lines as one text.
    const QString &keptText() const { return m_text; }

    // The window's dispatch-table entry for the Ping tool.
    static void registerTool();

private:
    // Sends the probe and waits for its answer without the run lock: false when sending
    // failed. Gives up the wait as soon as the run is stopped (stopped is then set).
    bool probeTask(int sendsock, int recvsock, nadr dst, uint16_t ident, const uint8_t *buffer,
                   int length, uint16_t seq, trace_result_t &record, bool &stopped);
    bool stopped() const;

    TraceContext m_ctx;
    std::shared_ptr<ping_opts> m_opts;
    std::function<void(double)> m_progress;
    PingStatistics m_stats;
    // The kept lines, one after the other, and the length of each, oldest first: a new line
    // is appended and the oldest cut off, so a probe costs the same however long the run.
    QString m_text;
    std::deque<qsizetype> m_line_sizes;
    int64_t m_prev_rtt = 0;
};
