// What a port scan found and how it reads: the port records, the results map, and the report
// the window shows (rebuilt whole from the results each time, TCP and UDP sections).
#include "PortScan.h"

#include "Names.h"
#include "Services.h"
#include "Strings.h"

#include <QCoreApplication>

#include <algorithm>

namespace
{

QString tr(const char *text)
{
    return QCoreApplication::translate("PortScan", text);
}

using portscan::TCP;
using portscan::UDP;
using steady = std::chrono::steady_clock;

} // namespace

// ---- Records

QString scan_type_text(tcp_scan_type type)
{
    switch (type) {
    case tcp_scan_type::look_FOR_OPEN:
        return tr("Scan for open ports ACK | SYN");
    case tcp_scan_type::look_FOR_CLOSED_NULL:
        return tr("Scan for closed ports NULL");
    case tcp_scan_type::look_FOR_CLOSED_FIN:
        return tr("Scan for closed ports FIN");
    case tcp_scan_type::look_FOR_CLOSED_XMAS:
        return tr("Scan for closed ports FIN | PUSH | URG");
    }
    return {};
}

unsigned scan_type_code(tcp_scan_type type)
{
    switch (type) {
    case tcp_scan_type::look_FOR_CLOSED_NULL:
        return 1;
    case tcp_scan_type::look_FOR_CLOSED_FIN:
        return 2;
    case tcp_scan_type::look_FOR_CLOSED_XMAS:
        return 4;
    case tcp_scan_type::look_FOR_OPEN:
        break;
    }
    return 0;
}

QString port_rec::text() const
{
    switch (state) {
    case port_closed:
        return tr("closed");
    case port_open:
        return tr("open");
    case port_filtered:
        break;
    }
    return tr("filtered");
}

void port_dict::store(const QString &protocol, uint16_t port, port_rec record)
{
    m_mutex.acquire_block([&] {
        std::unique_ptr<u_short_dict<port_rec>> &map = dict[protocol];
        if (!map) {
            map = std::make_unique<u_short_dict<port_rec>>();
        }
        map->store(port, record);
    });
}

std::optional<port_rec> port_dict::find(const QString &protocol, uint16_t port) const
{
    return m_mutex.acquire_block([&]() -> std::optional<port_rec> {
        const auto it = dict.find(protocol);
        return it == dict.end() ? std::nullopt : it->second->find(port);
    });
}

std::vector<u_shortkeyval<port_rec>> port_dict::sorted(const QString &protocol) const
{
    return m_mutex.acquire_block([&]() -> std::vector<u_shortkeyval<port_rec>> {
        const auto it = dict.find(protocol);
        return it == dict.end() ? std::vector<u_shortkeyval<port_rec>>{}
                                : it->second->sortedKeyVal();
    });
}

// ---- Report

QString PortScan::formatOpenPorts(const portscan_opts &o, tcp_scan_type user_scan_type,
                                  const port_dict &results, const QString &targetText)
{
    const QString protocol = o.scan_tcp   ? QStringLiteral("TCP")
                             : o.scan_udp ? QStringLiteral("UDP")
                                          : QString();
    const QString lead = protocol + QLatin1Char(' ');
    const int64_t start = std::min(o.start_port, o.end_port);
    const int64_t end = std::max(o.start_port, o.end_port);
    QString text = lead + tr("Port Scan          : ") + o.hostName + QStringLiteral(" (") +
                   targetText + QStringLiteral(")\n");
    text += lead + tr("Ports              : ") + QString::number(start) + QLatin1Char(' ') +
            tr("to") + QLatin1Char(' ') + QString::number(end) + QLatin1Char('\n');
    if (o.scan_tcp) {
        text +=
            lead + tr("Scan Type          : ") + scan_type_text(user_scan_type) + QLatin1Char('\n');
    }
    text += lead + tr("Probe delay (usec) : ") + QString::number(o.probe_delay) + QLatin1Char('\n');

    const auto section = [&](const QString &word, const QString &service) {
        QString lines;
        int open = 0, closed = 0, silent = 0;
        for (const u_shortkeyval<port_rec> &kv : results.sorted(service)) {
            if (kv.val.state == port_filtered) {
                ++silent;
            } else if (kv.val.state == port_closed) {
                ++closed;
            } else if (kv.val.state == port_open) {
                ++open;
                lines += QString::asprintf("%5d", int(kv.key)) + spaces(8) +
                         justified(kv.val.text(), 8, Justify::Left);
                const QString name = Services::serviceByPort(kv.key, service, false);
                if (!name.isEmpty()) {
                    lines += spaces(8) + name;
                }
                lines += QLatin1Char('\n');
            }
        }
        text += QLatin1Char('\n') + tr("Open %1 ports").arg(word) + QLatin1Char('\n') + lines +
                QLatin1Char('\n') + tr("Open   %1 ports found   : ").arg(word) +
                QString::number(open) + QLatin1Char('\n') +
                tr("Closed %1 ports found   : ").arg(word) + QString::number(closed) +
                QLatin1Char('\n');
        if (service == UDP) {
            // One probe per port cannot tell a silent listener from a filter: the ports that
            // gave no answer are counted apart, so the three totals add up to the ports probed.
            text += tr("Unanswered %1 ports     : ").arg(word) + QString::number(silent) +
                    QLatin1Char(' ') + tr("(open or filtered)") + QLatin1Char('\n');
        }
    };
    if (o.scan_tcp) {
        section(QStringLiteral("TCP"), TCP);
    }
    if (o.scan_udp) {
        section(QStringLiteral("UDP"), UDP);
    }
    return text;
}

void PortScan::printOpenPorts(tcp_scan_type user_scan_type, const port_dict &results)
{
    // Built and shown under one lock, so an older report never replaces a newer one.
    m_print_mutex.acquire_block([&] {
        const QString text =
            formatOpenPorts(*m_opts, user_scan_type, results,
                            Names::addressToString(m_ctx.address).value_or(QString()));
        if (m_ctx.setText) {
            m_ctx.setText(text, false);
        }
    });
}

void PortScan::showUDPReport(const port_dict &results, bool last)
{
    // After every port, but at most every 100 ms: each report is a hop to the GUI thread, and
    // closed ports answer faster than that. The last call shows what is still pending.
    m_print_mutex.acquire_block([&] {
        // The last report is shown in every case, so that a scan that was stopped before its
        // first port still names its host, its range and its totals.
        const steady::time_point now = steady::now();
        m_report_pending = m_report_pending || !last;
        if (!last && now - m_last_report < std::chrono::milliseconds(100)) {
            return;
        }
        m_report_pending = false;
        m_last_report = now;
        if (m_ctx.setText) {
            m_ctx.setText(
                formatOpenPorts(*m_opts, tcp_scan_type::look_FOR_OPEN, results,
                                Names::addressToString(m_ctx.address).value_or(QString())),
                false);
        }
    });
}
QString PortScan::summaryText(int64_t sent, int64_t received)
{
    return QStringLiteral("\n") + tr("Probes sent        : ") + QString::number(sent) +
           QLatin1Char('\n') + tr("Responses received : ") + QString::number(received) +
           QLatin1Char('\n');
}

void PortScan::printPortScanSummary(int64_t sent, int64_t received)
{
    if (!m_ctx.setText) {
        return;
    }
    m_print_mutex.acquire_block([&] { m_ctx.setText(summaryText(sent, received), true); });
}
