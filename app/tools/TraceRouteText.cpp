// The traceroute's words (see TraceRoute.h): the hop lines, the heading, the closing line and
// the reasons of unreachable answers, and the route so far as the world map draws it.
#include "TraceRoute.h"

#include "Bus.h"
#include "Names.h"
#include "ToolUtil.h"

#include <QCoreApplication>
#include <QMap>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace
{

QString tr(const char *text)
{
    return QCoreApplication::translate("TraceRoute", text);
}

using toolutil::sameAddress;
using toolutil::unreachableReason;
using toolutil::usecBetween;

struct hop_stats {
    int nprobes = 0;
    double total_bytes = 0;
    double total_usec = 0;
};

} // namespace

QString TraceRoute::traceSummary(int response) const
{
    const QString target = Names::addressToString(m_ctx.address).value_or(QString());
    switch (response) {
    case TRACE_REACHED:
        return tr("Reached target: ") + target;
    case TRACE_UNREACHABLE: {
        if (!m_unreachable) {
            return tr("No route to target: ") + target;
        }
        // The router that said so, by name as the hop lines show it when names are on.
        const trace_result_t &r = *m_unreachable;
        const QString addr = Names::addressToString(r.from_ip).value_or(QString());
        QString router = addr;
        if (m_opts->resolve_address && m_lookups.name) {
            const QString name = m_lookups.name(r.from_ip, m_opts->dns_timeout);
            if (!name.isEmpty() && name != addr) {
                router = name + QStringLiteral(" (") + addr + QLatin1Char(')');
            }
        }
        return tr("No route to target: %1, %2 from %3").arg(target, unreachableReason(r), router);
    }
    case TRACE_ERROR:
        return tr("Network error: ") +
               (m_error_text.isEmpty() ? tr("a probe's answer could not be read") : m_error_text);
    case TRACE_UNKNOWN:
        return tr("Unknown error: answer code %1").arg(m_unknown_code);
    case TRACE_MAXHOPS:
        return tr("Maximum hop count reached: %1").arg(m_opts->maxhops);
    default:
        return QString();
    }
}

QString TraceRoute::unreachableMark(const trace_result_t &r)
{
    if (r.response != TRACE_UNREACHABLE) {
        return QString();
    }
    return QStringLiteral(" !") + QLatin1Char(r.icmp_reason != 0 ? r.icmp_reason : 'U');
}

// ---- Text

QString TraceRoute::formatTraceOutput(const std::vector<trace_result_t> &results)
{
    return formatTraceOutput(results, *m_opts, m_lookups);
}

QString TraceRoute::formatTraceOutput(const std::vector<trace_result_t> &results,
                                      traceroute_opts &o, const TraceLookups &lookups)
{
    static const QString timeoutMark = QString(11, QLatin1Char(' ')) + QLatin1Char('*');
    QMap<int, hop_stats> stats;
    stats[1024] = hop_stats{1, 0, 0};
    QString out;
    bool first = true;
    int prevttl = 1024;
    QString lastname;

    for (const trace_result_t &r : results) {
        const QString hop = QString::asprintf("%2d", int(r.ttl));
        const int code = r.response;
        if (code != TRACE_TTL_EXCEEDED && code != TRACE_REACHED && code != TRACE_UNREACHABLE) {
            if (prevttl == r.ttl) {
                out += timeoutMark;
            } else {
                if (!first) {
                    out += QLatin1Char('\n');
                }
                first = false;
                const int width =
                    (o.use_max_namelen || o.longest_name == 0) ? o.max_namelen : o.longest_name;
                out += hop + QString(std::max(0, width), QLatin1Char(' '));
                if (o.display_rt_kbps) {
                    out += QString(15, QLatin1Char(' '));
                }
                out += timeoutMark;
                // The line holds no responder yet: the next answer names its own.
                lastname.clear();
            }
            prevttl = r.ttl;
            continue;
        }
        const int64_t rtt = usecBetween(r.time_tx, r.time_rx);
        hop_stats &s = stats[r.ttl];
        s.nprobes += 1;
        s.total_bytes += double(r.bytes_tx) + double(r.bytes_rx);
        s.total_usec += double(rtt);

        const QString addr = Names::addressToString(r.from_ip).value_or(QString());
        if (addr.isEmpty()) {
            continue;
        }
        const QString name =
            o.resolve_address && lookups.name ? lookups.name(r.from_ip, o.dns_timeout) : addr;
        if (!(r.ttl == prevttl && name == lastname)) {
            if (!first) {
                out += QLatin1Char('\n');
            }
            first = false;
            QString part = QStringLiteral(" ");
            if (!o.display_addresses) {
                part += name;
            } else if (o.resolve_address) {
                part += name == addr ? name : name + QStringLiteral(" (") + addr + QLatin1Char(')');
            } else {
                part += addr;
            }
            if (o.trace_type == IPPROTO_TCP && code == TRACE_REACHED) {
                if (r.tcp_flags & 0x04) {
                    part += QStringLiteral(" [") + tr("closed") + QLatin1Char(']');
                } else if (r.tcp_flags & 0x12) {
                    part += QStringLiteral(" [") + tr("open") + QLatin1Char(']');
                }
            }
            if (o.display_asn && lookups.asn) {
                const int64_t as = lookups.asn(r.from_ip, o.dns_timeout);
                if (as > 0) {
                    part += QStringLiteral(" [AS") + QString::number(as) + QLatin1Char(']');
                }
            }
            if (o.show_location && lookups.country) {
                const QString cc = lookups.country(r.from_ip, o.dns_timeout);
                if (!cc.isEmpty()) {
                    part += QStringLiteral(" (") + cc + QLatin1Char(')');
                }
            }
            if (lookups.isBogon && lookups.isBogon(r.from_ip)) {
                part += QStringLiteral(" {bogon}");
            }
            out += hop + part;
            const int len = int(part.size());
            if (o.use_max_namelen) {
                if (len <= o.max_namelen) {
                    out += QString(o.max_namelen - len, QLatin1Char(' '));
                } else {
                    out += QLatin1Char('\n') + QString(o.max_namelen + 2, QLatin1Char(' '));
                }
            } else {
                if (len > o.longest_name) {
                    o.longest_name = len;
                }
                out += QString(o.longest_name - len, QLatin1Char(' '));
            }
            if (o.display_rt_kbps) {
                QString col(15, QLatin1Char(' '));
                const auto prev = stats.constFind(prevttl);
                if (prev != stats.constEnd() && prev->nprobes > 0) {
                    const double diff = s.total_usec / s.nprobes - prev->total_usec / prev->nprobes;
                    if (diff > 0) {
                        const double bps = (s.total_bytes / s.nprobes * 8) / (diff / 1000000.0);
                        col = QString::asprintf(" %9.0f Kbps", bps / 1000);
                    }
                }
                out += col;
            }
        }
        out +=
            QString::asprintf(" %8.3f ms", double(rtt) / 1000000.0 * 1000.0) + unreachableMark(r);
        prevttl = r.ttl;
        lastname = name;
    }
    return out;
}

QString TraceRoute::heading() const
{
    const traceroute_opts &o = *m_opts;
    QString protocol;
    if (o.trace_type == IPPROTO_UDP) {
        protocol = QStringLiteral("udp");
    } else if (o.trace_type == IPPROTO_TCP) {
        protocol = QStringLiteral("tcp");
    } else {
        protocol =
            m_ctx.address.family == AF_INET6 ? QStringLiteral("icmp6") : QStringLiteral("icmp");
    }
    const QString intf =
        !o.interface.isEmpty() ? o.interface : m_ctx.source_interface + QLatin1Char(' ') + m_ctx.source_address;
    const QString title = tr("Trace route");
    QString h = title + QStringLiteral(" (") + protocol + QStringLiteral(") ") + tr("Payload") +
                QStringLiteral(": ") + QString::number(o.payload) + QLatin1Char(' ') +
                tr("Interface") + QStringLiteral(": ") + intf;
    h += QLatin1Char('\n') + QString(title.size() + 1, QLatin1Char(' ')) + tr("to") +
         QStringLiteral(": ");
    if (o.trace_type == IPPROTO_TCP) {
        // An IPv6 literal's own colons would run into the port's: it is bracketed.
        const bool v6 = o.hostName.contains(QLatin1Char(':'));
        h += (v6 ? QLatin1Char('[') + o.hostName + QLatin1Char(']') : o.hostName) +
             QLatin1Char(':') + QString::number(o.trace_port);
    } else {
        h += o.hostName;
    }
    if (o.display_addresses) {
        h += QStringLiteral(" (") + Names::addressToString(m_ctx.address).value_or(QString()) +
             QLatin1Char(')');
    }
    return h;
}

void TraceRoute::doUpdateTraceDisplay(const QString &text)
{
    m_shown = text;
    m_ctx.showText(heading() + QStringLiteral("\n\n") + text, false);
}

// ---- Map route

MapTrajectories TraceRoute::routeFor(const QString &title,
                                     const std::vector<trace_result_t> &results,
                                     const traceroute_opts &o, const TraceLookups &lookups)
{
    MapTrajectories route;
    route.title = title;
    const QColor colour =
        lookups.protocolColor ? lookups.protocolColor(o.trace_type) : QColor(Qt::black);
    Trajectory current;
    nadr last{};
    for (const trace_result_t &r : results) {
        if (sameAddress(r.from_ip, last)) {
            continue;
        }
        last = r.from_ip;
        if (!r.valid_from_addr) {
            continue;
        }
        const int prefix = lookups.prefixLength ? lookups.prefixLength(r.from_ip.family)
                                                : (r.from_ip.family == AF_INET ? 24 : 48);
        const nadr masked = ip_mask(prefix, r.from_ip);
        if (lookups.bogonCheck && lookups.bogonCheck() && lookups.isBogon &&
            lookups.isBogon(r.from_ip)) {
            continue;
        }
        if (!lookups.locate) {
            continue;
        }
        const std::optional<LocationRec> rec = lookups.locate(masked, prefix, o.dns_timeout);
        if (!rec) {
            continue;
        }
        if (!route.locations.contains(*rec)) {
            route.locations.append(*rec);
        }
        current.m_color = colour;
        current.m_points.append(rec->latlong);
        if (current.m_points.size() == 1) {
            current.m_src_accuracy = rec->accuracy;
        } else if (current.m_points.size() == 2) {
            current.m_dst_accuracy = rec->accuracy;
            route.trajectories.append(current);
            current = Trajectory();
            current.m_points.append(rec->latlong);
            current.m_src_accuracy = rec->accuracy;
        }
    }
    return route;
}

void TraceRoute::sendToMap(const QString &title, const std::vector<trace_result_t> &results)
{
    if (!m_opts->show_location) {
        return;
    }
    Broadcast(MAPSETTRAJECTORY_KEY, routeFor(title, results, *m_opts, m_lookups), true);
}
