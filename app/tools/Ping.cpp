// The ping engine (see Ping.h): sockets, the probe loop, the text, the statistics and the Ping
// tool's entry in the window's table.
#include "Ping.h"

#include "ActionWindow.h"
#include "Names.h"
#include "PathlarkHelper.h"
#include "PingControls.h"
#include "Timeval.h"
#include "ToolUtil.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

const QString ping_opts_key = QStringLiteral("ping_opts_key");

namespace
{

std::atomic<uint16_t> pingident{18253};

// The probe must fit an IP datagram: 65535 bytes less the 48 the library adds for IPv4 (IPv6:
// 8 for the echo header and 40 for the IPv6 header that the kernel adds).
constexpr uint16_t MAX_PAYLOAD = 65535 - 48;

QString tr(const char *text)
{
    return QCoreApplication::translate("Ping", text);
}

using toolutil::sameAddress;
using toolutil::usecBetween;
using toolutil::WAIT_SLICE_MS;

// Population standard deviation from running sums; rounding can make the radicand slightly
// negative, which counts as no spread at all.
double spread(double count, double sum, double sumsq)
{
    if (count <= 0) {
        return 0.0;
    }
    const double radicand = count * sumsq - sum * sum;
    return radicand > 0 ? std::sqrt(radicand) / count : 0.0;
}

} // namespace

// ---- Statistics

void PingStatistics::add(const trace_result_t &result)
{
    ++m_transmitted;
    if (result.response != TRACE_REACHED) {
        return;
    }
    const double rtt = double(usecBetween(result.time_tx, result.time_rx)) / 1000000.0;
    ++m_n;
    m_min = std::min(m_min, rtt);
    m_max = std::max(m_max, rtt);
    m_sum += rtt;
    m_sumsq += rtt * rtt;
    if (m_n >= 2) {
        const double d = rtt - m_prev;
        const double ad = std::fabs(d);
        m_jmin = std::min(m_jmin, ad);
        m_jmax = std::max(m_jmax, ad);
        m_jsum += ad;
        m_jsumsq += d * d;
    }
    m_prev = rtt;
}

double PingStatistics::avg() const
{
    return m_n ? m_sum / double(m_n) : 0.0;
}

double PingStatistics::stddev() const
{
    return spread(double(m_n), m_sum, m_sumsq);
}

double PingStatistics::jitterAvg() const
{
    return m_n >= 2 ? m_jsum / double(m_n - 1) : 0.0;
}

double PingStatistics::jitterStddev() const
{
    return m_n >= 2 ? spread(double(m_n - 1), m_jsum, m_jsumsq) : 0.0;
}

double PingStatistics::loss() const
{
    if (m_transmitted == 0) {
        return 1.0;
    }
    return 1.0 - double(m_n) / double(m_transmitted);
}

QString PingStatistics::summary(const QString &hostName, bool showJitter) const
{
    QString s;
    s += QStringLiteral("--- ") + hostName + QLatin1Char(' ') + tr("ping statistics") +
         QStringLiteral(" ---\n");
    s += QString::number(m_transmitted) + QLatin1Char(' ') + tr("packets transmitted") +
         QStringLiteral(", ") + QString::number(m_n) + QLatin1Char(' ') + tr("packets received") +
         QStringLiteral(", ") + QString::asprintf("%.1f%% ", loss() * 100.0) + tr("packet loss") +
         QLatin1Char('\n');
    if (m_n == 0) {
        return s; // no reply: no round-trip times to sum up, not a row of zeros
    }
    s += tr("round-trip min/avg/max/stddev =") +
         QString::asprintf(" %.3f/%.3f/%.3f/%.3f", min() * 1000.0, avg() * 1000.0, max() * 1000.0,
                           stddev() * 1000.0) +
         QStringLiteral(" ms\n");
    if (showJitter) {
        // Whole microseconds, cut towards zero. The values come from sums of seconds, where a
        // whole number of microseconds can come out a hair below itself (516.9999999 for 517);
        // a nudge far below a microsecond keeps such values whole.
        auto us = [](double seconds) { return int(seconds * 1000000.0 + 1e-6); };
        s += tr("jitter min/avg/max/stddev =") +
             QString::asprintf(" %d/%d/%d/%d", us(jitterMin()), us(jitterAvg()), us(jitterMax()),
                               us(jitterStddev())) +
             QStringLiteral(" usec\n");
    }
    return s;
}

// ---- Construction, identifiers

Ping::Ping(TraceContext context, std::shared_ptr<ping_opts> opts,
           std::function<void(double)> progress)
    : m_ctx(std::move(context)), m_opts(std::move(opts)), m_progress(std::move(progress))
{
}

uint16_t Ping::nextPingIdent()
{
    // One atomic step shared by all windows; wraps from 65535 to 0.
    return pingident.fetch_add(1);
}

void Ping::setPingIdent(uint16_t value)
{
    pingident.store(value);
}

bool Ping::stopped() const
{
    return m_ctx.stopped();
}

// ---- Sockets

void Ping::doPing(nadr dst)
{
    const uint16_t ident = nextPingIdent();
    const toolutil::ProbeSockets sockets(dst, IPPROTO_ICMP, m_opts->interface);
    if (!sockets.ready(m_ctx.networkError)) {
        return;
    }
    runPing(sockets.send, sockets.recv, dst, ident);
}

// ---- The probe loop

void Ping::runPing(int sendsock, int recvsock, nadr dst, uint16_t ident)
{
    ping_opts &o = *m_opts;
    m_stats.clear();
    m_text.clear();
    m_line_sizes.clear();
    m_prev_rtt = 0;
    const uint16_t payload = std::min(o.payload, MAX_PAYLOAD);
    std::vector<uint8_t> buffer(std::max<size_t>(2048, size_t(payload) + 64), 0);

    Mutex &mutex = *m_ctx.mutex;
    mutex.acquire_block([&] {
        // A 64-bit count: counted runs above 65535 probes run out, and the sequence number on
        // the wire wraps from 65535 to 0 in long runs.
        uint64_t count = 0;
        trace_result_t probe{};
        while (m_ctx.running()) {
            const uint16_t seq = uint16_t(count);
            const int length = create_trace(TRACE_PROBE_ICMP, o.zeropad, seq, 0, o.maxttl, ident,
                                            dst, payload, buffer.data(), int32_t(buffer.size()));
            if (length <= 0) {
                return; // no probe can be built for this target: no statistics either
            }
            bool sent = false;
            bool halted = false;
            mutex.release_block([&] {
                sent = probeTask(sendsock, recvsock, dst, ident, buffer.data(), length, seq, probe,
                                 halted);
            });
            if (!sent || halted || !m_ctx.running()) {
                break; // the probe in flight when the run stopped is not recorded
            }
            record(probe);
            if (!m_ctx.running()) {
                break;
            }
            ++count;
            if (!o.continuous) {
                if (m_progress) {
                    m_progress(double(count));
                }
                if (count >= o.maxpings) {
                    break; // no pause after the last probe
                }
            }
            if (!m_ctx.pauseUntil(Timeval() + int64_t(o.pingsleep) * 1000)) {
                break;
            }
        }
        showPingSummary();
    });
}

bool Ping::probeTask(int sendsock, int recvsock, nadr dst, uint16_t ident, const uint8_t *buffer,
                     int length, uint16_t seq, trace_result_t &probe, bool &halted)
{
    const int sent = send_packet(sendsock, 0, m_opts->maxttl, buffer, length, dst);
    if (sent < 0) {
        const QString why = QString::fromUtf8(getlastnetworkerror());
        if (m_ctx.networkError) {
            m_ctx.networkError(why);
        }
        return false;
    }
    const Timeval start;
    const Timeval deadline = start + int64_t(std::max(m_opts->timeout, 0)) * 1000;
    for (;;) {
        probe.time_tx = start.tv();
        probe.port = 0;
        probe.seq = int16_t(seq);
        probe.ttl = 255;
        probe.bytes_tx = uint16_t(std::min(sent, 65535));
        probe.dst_ip = dst;
        probe.bytes_rx = 0;
        probe.valid_from_addr = 0;
        const int64_t left = deadline - Timeval();
        // The wait runs to an absolute deadline in slices, so that Stop ends it at once.
        const int slice = int(std::clamp<int64_t>(left / 1000, 1, WAIT_SLICE_MS));
        trace_response_t code =
            left > 0 ? traceroute_recv(recvsock, slice, ident, TRACE_PROBE_ICMP, &probe)
                     : TRACE_TIMEOUT;
        // The library calls a port unreachable from the target itself "reached", which for a
        // trace it is; for a ping it is no echo reply.
        const uint8_t unreachableType = probe.from_ip.family == AF_INET6 ? 1 : 3;
        if (code == TRACE_REACHED && probe.icmp_type == unreachableType) {
            code = TRACE_UNREACHABLE;
        }
        probe.response = code;
        // The identifier is only 16 bits and every raw ICMP socket of the host sees every
        // echo reply, so another program's ping can carry ours; a reply counts only when the
        // target sent it.
        const bool foreign = code == TRACE_REACHED && !sameAddress(probe.from_ip, dst);
        if (code != TRACE_NOT_MINE && code != TRACE_TIMEOUT && !foreign) {
            break;
        }
        if (foreign) {
            probe.response = TRACE_NOT_MINE;
        }
        if (stopped()) {
            halted = true;
            break;
        }
        if (Timeval() >= deadline) {
            probe.response = TRACE_TIMEOUT;
            break;
        }
    }
    return true;
}

// ---- Text

QString Ping::formatPingLine(const trace_result_t &result, const ping_opts &opts, int64_t &prevRtt,
                             bool first)
{
    if (result.response == TRACE_UNREACHABLE) {
        // A router (or the target) said so at once: no time-out happened.
        prevRtt = 0;
        return tr("Destination unreachable from %1 for icmp_seq %2 (%3)")
                   .arg(Names::addressToString(result.from_ip).value_or(QString()),
                        QString::number(uint16_t(result.seq)),
                        toolutil::unreachableReason(result)) +
               QLatin1Char('\n');
    }
    if (result.response != TRACE_REACHED) {
        prevRtt = 0;
        return tr("Request timeout for icmp_seq") + QLatin1Char(' ') +
               QString::number(uint16_t(result.seq)) + QLatin1Char('\n');
    }
    const int64_t rtt = usecBetween(result.time_tx, result.time_rx);
    const QString from = Names::addressToString(result.from_ip).value_or(QString());
    QString line;
    if (!from.isEmpty()) {
        line = QString::number(result.bytes_tx) + QLatin1Char(' ') + tr("bytes from") +
               QLatin1Char(' ') + from + QStringLiteral(", icmp_seq=") +
               QString::number(uint16_t(result.seq)) +
               QString::asprintf(" time=%.3f ms", double(rtt) / 1000.0);
        if (opts.show_jitter && !first) {
            line += QString::asprintf(" jitter=%lld usec", (long long)std::llabs(rtt - prevRtt));
        }
    }
    prevRtt = rtt;
    return line + QLatin1Char('\n');
}

QString Ping::formatPingOutput(const std::vector<trace_result_t> &results, const ping_opts &opts)
{
    QString text;
    int64_t prev = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        text += formatPingLine(results[i], opts, prev, i == 0);
    }
    return text;
}

QString Ping::header() const
{
    const ping_opts &o = *m_opts;
    QString h = QStringLiteral("PING (");
    h += m_ctx.address.family == AF_INET ? QStringLiteral("icmp") : QStringLiteral("icmp6");
    h += QStringLiteral(")  ");
    if (!o.interface.isEmpty()) {
        h += QLatin1Char(' ') + o.interface;
    } else {
        h += QLatin1Char(' ') + m_ctx.source_interface + QLatin1Char(' ') + m_ctx.source_address;
    }
    h += QStringLiteral(" --> ") + o.hostName;
    h += QStringLiteral(" (") + Names::addressToString(m_ctx.address).value_or(QString()) +
         QStringLiteral("):");
    h += QString::number(o.payload) + QStringLiteral(" data bytes\n");
    return h;
}

void Ping::addResult(const trace_result_t &result)
{
    const bool first = m_stats.transmitted() == 0;
    m_stats.add(result);
    const QString line = formatPingLine(result, *m_opts, m_prev_rtt, first);
    m_text += line;
    m_line_sizes.push_back(line.size());
    // Only the last lines are kept, so the text and its cost stop growing in long runs.
    qsizetype cut = 0;
    while (m_line_sizes.size() > MAX_LINES) {
        cut += m_line_sizes.front();
        m_line_sizes.pop_front();
    }
    if (cut > 0) {
        m_text.remove(0, cut);
    }
}

void Ping::record(const trace_result_t &result)
{
    addResult(result);
    doUpdatePingDisplay(keptText());
}

void Ping::doUpdatePingDisplay(const QString &text)
{
    m_ctx.showText(header() + text, false);
}

void Ping::showPingSummary()
{
    m_ctx.showText(m_stats.summary(m_opts->hostName, m_opts->show_jitter), true);
}

// ---- The window's Ping tool

void Ping::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new PingControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { PingControls::setupPrefsPing(w); };
    def.snapshot = optionsSnapshot<ping_opts>(ping_opts_key);
    def.run = [](ActionWindow &w, ActionRun &run) {
        std::shared_ptr<ping_opts> opts = run.context().optionsCopy<ping_opts>();
        // The bar is updated at most every 100 ms, but always takes the last probe, so that
        // a finished run shows a full bar.
        Ping ping(TraceContext::forRun(w, run), opts, [&w, opts](double value) {
            w.updateProgressBar(value, value >= double(opts->maxpings) ? 0 : 100000);
        });
        ping.doPing(run.context().address);
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_PING, std::move(def));
}
