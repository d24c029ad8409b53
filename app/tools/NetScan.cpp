// The network scan engine (see NetScan.h): the range, the sockets, the sender and its receiver,
// the text, and the Net Scan tool's entry in the window's table with its large-range sheet.
#include "NetScan.h"

#include "ActionWindow.h"
#include "MainThread.h"
#include "Names.h"
#include "NetScanControls.h"
#include "ToolUtil.h"
#include "WrapDispatchQueue.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>

const QString netscan_opts_key = QStringLiteral("netscan_opts_key");

namespace
{

std::atomic<uint16_t> netscanident{24000};

// Every probe carries its send time in its first 16 payload bytes, so that every time shown is
// a round trip; and it must fit an IP datagram (IPv4: 48 bytes of headers and filler before
// the payload).
constexpr uint16_t MIN_PAYLOAD = 16;
constexpr uint16_t MAX_PAYLOAD = 65535 - 48;

QString tr(const char *text)
{
    return QCoreApplication::translate("NetScan", text);
}

using toolutil::usecBetween;
using toolutil::WAIT_SLICE_MS;

bool inRange(const nadr &a, const nadr &first, const nadr &last)
{
    return ip_compare(a, first) >= 0 && ip_compare(a, last) <= 0;
}

} // namespace

// The state of one sweep, shared by the sender and the receiver under the window lock.
struct NetScan::ScanState {
    std::vector<trace_result_t> results; // accepted echo replies, in arrival order
    int64_t queried = 0;
    nadr next{};
    bool receiverActive = false;
    bool receiverStop = false; // the sweep is over
    bool receiverDone = false; // the receiver's block has ended
    // Once the sweep is over, the last probe's answer is awaited until then.
    Timeval drainUntil;
};

NetScan::NetScan(TraceContext context, std::shared_ptr<netscan_opts> opts, NetScanHooks hooks,
                 TraceLookups lookups)
    : m_ctx(std::move(context)), m_opts(std::move(opts)), m_hooks(std::move(hooks)),
      m_lookups(std::move(lookups))
{
}

uint16_t NetScan::nextNetScanIdent()
{
    // One atomic step shared by all windows; wraps from 65535 to 0.
    return netscanident.fetch_add(1);
}

void NetScan::setNetScanIdent(uint16_t value)
{
    netscanident.store(value);
}

// ---- Range

std::optional<NetScanRange> NetScan::scanRange(const nadr &addr, int64_t &prefix_length)
{
    const int32_t p = int32_t(std::clamp<int64_t>(prefix_length, 0, 128));
    NetScanRange r;
    // Both ends come from the prefix as given: above 32 an IPv4 address is its own network.
    r.first = ip_mask(p, addr);
    r.last = ip_broadcast(p, addr);
    if (addr.family == AF_INET) {
        if (prefix_length > 32) {
            prefix_length = 32;
        }
        r.count = std::ldexp(1.0, 32 - std::min(p, 32));
        if (p < 31) {
            // The network and broadcast addresses are never probed.
            r.first = ip_increment(1, r.first);
            r.last = ip_increment(-1, r.last);
            r.count -= 2;
        }
    } else if (addr.family == AF_INET6) {
        r.count = std::ldexp(1.0, 128 - p);
    } else {
        return std::nullopt;
    }
    return r;
}

int NetScan::progressMaximum(double count)
{
    return count <= double(INT_MAX) ? int(count) : PROGRESS_SCALE;
}

int NetScan::progressValue(double count, int64_t queried)
{
    if (count <= double(INT_MAX)) {
        return int(std::min<double>(double(queried), count));
    }
    return int(double(queried) / count * PROGRESS_SCALE);
}

// ---- Sockets

void NetScan::doNetScan(nadr addr)
{
    const uint16_t ident = nextNetScanIdent();
    const std::optional<NetScanRange> range = scanRange(addr, m_opts->prefix_length);
    if (!range) {
        return;
    }
    if (addr.family == AF_INET6 && range->count > LARGE_RANGE && m_hooks.confirmLarge &&
        !m_hooks.confirmLarge(range->count)) {
        if (m_ctx.setText) {
            m_ctx.setText(tr("Scan cancelled: no probe was sent."), false);
        }
        return;
    }
    if (stopped()) {
        return;
    }
    const toolutil::ProbeSockets sockets(addr, IPPROTO_ICMP, m_opts->interface);
    if (sockets.send < 0 || sockets.recv < 0) {
        return;
    }
    // Replies are timed by their arrival, not by when the receiver, which shares the window
    // lock with the sender, comes to read them.
    const int on = 1;
    (void)setsockopt(sockets.recv, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    if (m_hooks.showProgress) {
        m_hooks.showProgress(progressMaximum(range->count));
    }
    runNetScan(sockets.send, sockets.recv, range->first, range->last, ident, range->count);
}

// ---- The sweep

void NetScan::runNetScan(int sendsock, int recvsock, nadr first, nadr last, uint16_t ident,
                         double count)
{
    const netscan_opts &o = *m_opts;
    auto state = std::make_shared<ScanState>();
    state->next = first;
    m_results.clear();
    m_queried = 0;

    // The sender waits for the receiver's block to end before it returns, so the block may use
    // this object, the window lock and the socket.
    WrapDispatchQueue(QStringLiteral("pathlark.netscanreceiver."))
        .async([this, state, recvsock, ident, first, last] {
            receive(*state, recvsock, ident, first, last);
        });

    Mutex &mutex = *m_ctx.mutex;
    mutex.acquire_block([&] {
        while (m_ctx.running()) {
            bool done = false;
            if (ip_compare(state->next, last) > 0) {
                done = true;
            } else {
                const nadr probed = state->next;
                bool sent = true;
                Timeval sentAt;
                mutex.release_block([&] {
                    sent = pingHost(sendsock, probed, ident, 0);
                    sentAt = Timeval();
                });
                // A failed send stops the run: no pause then.
                if (sent) {
                    m_ctx.pauseUntil(sentAt + int64_t(o.pingsleep) * 1000);
                }
                state->next = ip_increment(1, probed);
                ++state->queried;
                state->drainUntil = sentAt + int64_t(std::max(o.timeout, 0)) * 1000;
                // The last address may be the family's highest, whose increment wraps to zero.
                done = !sent || stopped() || ip_compare(probed, last) == 0;
            }
            state->receiverStop = done;
            if (done) {
                break;
            }
            // The boxes are read before the redraw, so a change shows in the very next one.
            if (m_hooks.updateControls) {
                m_hooks.updateControls(progressValue(count, state->queried));
            }
            displayResults(first, last, state->queried, state->results);
        }
        state->receiverStop = true;
        m_ctx.condition->broadcast();
        while (!state->receiverDone) {
            m_ctx.condition->wait(mutex, WAIT_SLICE_MS * 1000);
        }
        m_results = std::move(state->results);
        m_queried = state->queried;
    });

    std::stable_sort(m_results.begin(), m_results.end(),
                     [](const trace_result_t &a, const trace_result_t &b) {
                         return ip_less(a.from_ip, b.from_ip) != 0;
                     });
    if (m_hooks.updateControls) {
        m_hooks.updateControls(progressValue(count, m_queried));
    }
    displayResults(first, last, m_queried, m_results);
}

void NetScan::receive(ScanState &state, int recvsock, uint16_t ident, nadr first, nadr last)
{
    Mutex &mutex = *m_ctx.mutex;
    const int64_t timeoutUsec = int64_t(std::max(m_opts->timeout, 0)) * 1000;
    mutex.acquire_block([&] {
        state.receiverActive = true;
        for (;;) {
            if (stopped()) {
                break;
            }
            int64_t left = WAIT_SLICE_MS * 1000;
            if (state.receiverStop) {
                left = state.drainUntil - Timeval();
                if (left <= 0) {
                    break;
                }
            }
            // Short slices, so that a stop is noticed at once.
            const int slice = int(std::clamp<int64_t>(left / 1000, 1, WAIT_SLICE_MS));
            // A reply is timed from the send time its probe carried back, which may lie many
            // slices before this wait. With no send time of its own in the record, the library
            // takes any carried time that is not in the future; the scan believes it only up to
            // its time-out before the arrival and drops the reply otherwise (one that carried no
            // time included), rather than timing it from this slice.
            trace_result_t r{};
            trace_response_t code = TRACE_TIMEOUT;
            mutex.release_block(
                [&] { code = traceroute_recv(recvsock, slice, ident, TRACE_PROBE_ICMP, &r); });
            const int64_t rtt = usecBetween(r.time_tx, r.time_rx);
            // Only echo replies from the swept range answer this scan: a reply from elsewhere
            // that happens to carry the same 16-bit identifier belongs to another program.
            if (code == TRACE_REACHED && inRange(r.from_ip, first, last) && rtt >= 0 &&
                rtt <= timeoutUsec) {
                r.response = code;
                state.results.push_back(r);
            }
        }
        state.receiverActive = false;
        state.receiverDone = true;
        // Told under the lock: once the sender sees the end, this block touches nothing of the
        // run (whose condition may go with it) any more.
        m_ctx.condition->broadcast();
    });
}

bool NetScan::pingHost(int sendsock, nadr addr, uint16_t ident, uint16_t seq)
{
    const netscan_opts &o = *m_opts;
    const uint16_t payload = std::clamp(o.payload, MIN_PAYLOAD, MAX_PAYLOAD);
    std::vector<uint8_t> buffer(std::max<size_t>(2048, size_t(payload) + 64), 0);
    const int length = create_trace(TRACE_PROBE_ICMP, o.zeropad, seq, 0, o.maxttl, ident, addr,
                                    payload, buffer.data(), int32_t(buffer.size()));
    if (length <= 0) {
        return true; // counted as queried, nothing sent
    }
    if (send_packet(sendsock, 0, o.maxttl, buffer.data(), length, addr) < 0) {
        const QString why = QString::fromUtf8(getlastnetworkerror());
        if (m_ctx.networkError) {
            m_ctx.networkError(why);
        }
        return false;
    }
    return true;
}

// ---- Text

QString NetScan::makeHeading(const nadr &first, const nadr &last, int64_t queried,
                             size_t responded)
{
    const QString a = Names::addressToString(first).value_or(QString());
    const QString b = Names::addressToString(last).value_or(QString());
    if (a.isEmpty() || b.isEmpty()) {
        return {};
    }
    // The blanks after the line breaks align the three colons.
    return tr("Scan network:") + QLatin1Char(' ') + a + QLatin1Char(' ') + tr("to") +
           QLatin1Char(' ') + b + QStringLiteral("\n     ") + tr("Queried:") + QLatin1Char(' ') +
           QString::number(queried) + QStringLiteral("\n   ") + tr("Responded:") +
           QLatin1Char(' ') + QString::number(responded);
}

QString NetScan::formatResults(const nadr &first, const nadr &last, int64_t queried,
                               const std::vector<trace_result_t> &results,
                               const netscan_opts &o, const TraceLookups &lookups)
{
    QString out = makeHeading(first, last, queried, results.size());
    out += QLatin1Char('\n');
    out.reserve(out.size() + qsizetype(results.size()) * 80);
    const int msecs = int(std::clamp<int64_t>(o.dns_timeout, 0, INT_MAX));
    for (const trace_result_t &r : results) {
        out += QLatin1Char('\n');
        if (o.show_address) {
            out += Names::addressToString(r.from_ip).value_or(QString());
        }
        if (o.show_asn && lookups.asn) {
            const int64_t as = lookups.asn(r.from_ip, msecs);
            if (as > 0) {
                out += QStringLiteral(" [AS") + QString::number(as) + QLatin1Char(']');
            }
        }
        out += QString::asprintf("%10.3f ms ", double(usecBetween(r.time_tx, r.time_rx)) / 1000.0);
        if (o.show_location && lookups.country) {
            const QString cc = lookups.country(r.from_ip, msecs);
            if (!cc.isEmpty()) {
                out += QStringLiteral(" (") + cc + QLatin1Char(')');
            }
        }
        if (o.show_names && lookups.name) {
            out += QLatin1Char(' ') + lookups.name(r.from_ip, msecs);
        }
    }
    return out;
}

void NetScan::displayResults(const nadr &first, const nadr &last, int64_t queried,
                             const std::vector<trace_result_t> &results)
{
    if (m_ctx.setText) {
        m_ctx.setText(formatResults(first, last, queried, results, *m_opts, m_lookups), false);
    }
}

// ---- The window's Net Scan tool

namespace
{

// Asks on a window-modal sheet whether to sweep `count` addresses and waits for the answer on
// the window condition; false on Cancel, or when the run is stopped first (the sheet closes).
bool confirmLargeScan(ActionWindow &w, ActionRun &run, double count)
{
    auto answer = std::make_shared<std::atomic<int>>(0); // 0 open, 1 scan, 2 cancel
    QPointer<QMessageBox> sheet;
    main_sync([&] {
        auto *box = new QMessageBox(&w);
        box->setObjectName(QStringLiteral("netscan_confirm"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(QMessageBox::Question);
        box->setTextFormat(Qt::PlainText);
        box->setText(tr("Scan a network of %1 addresses?")
                         .arg(QLocale(QLocale::English).toString(count, 'f', 0)));
        box->setInformativeText(tr("A sweep of this size does not end in practice; Stop ends "
                                   "the scan at any moment."));
        // Room for the whole number on one line.
        box->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_label { min-width: 420px; }"));
        QPushButton *scan = box->addButton(tr("Scan"), QMessageBox::AcceptRole);
        box->addButton(tr("Cancel"), QMessageBox::RejectRole);
        box->setDefaultButton(scan);
        box->setWindowModality(Qt::WindowModal);
        // The sheet may close (and say so) after a stopped run is gone: wake the runner's
        // condition, which lives as long as the window, never the run.
        Condition *woken = &run.condition();
        QObject::connect(box, &QMessageBox::finished, box, [box, scan, answer, woken] {
            answer->store(box->clickedButton() == scan ? 1 : 2);
            woken->broadcast();
        });
        sheet = box;
        box->open();
    });
    run.mutex().acquire_block([&] {
        while (answer->load() == 0 && run.running() && !run.cancelled()) {
            run.condition().wait(run.mutex(), WAIT_SLICE_MS * 1000);
        }
    });
    if (answer->load() == 0) {
        main_async([sheet] {
            if (sheet) {
                sheet->close();
            }
        });
        return false;
    }
    return answer->load() == 1 && run.running();
}

} // namespace

void NetScan::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new NetScanControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { NetScanControls::setupPrefsNetScan(w); };
    def.run = [](ActionWindow &w, ActionRun &run) {
        // The scan shares the window's record: the panel's show boxes reach it while it runs,
        // and the window keeps the prefix length the scan settled on.
        std::shared_ptr<netscan_opts> opts = w.options<netscan_opts>(netscan_opts_key);
        NetScanHooks hooks;
        hooks.showProgress = [&w](int maximum) {
            main_sync([&] {
                w.progressBar()->setVisible(true);
                w.progressBar()->setRange(0, maximum);
                w.progressBar()->setValue(0);
            });
        };
        hooks.updateControls = [&w](int value) {
            main_sync([&] { NetScanControls::updateControls(w, value); });
        };
        hooks.confirmLarge = [&w, &run](double count) { return confirmLargeScan(w, run, count); };
        NetScan scan(TraceContext::forRun(w, run), opts, std::move(hooks));
        scan.doNetScan(run.context().address);
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_NETSCAN, std::move(def));
}
