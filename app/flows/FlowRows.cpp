// Flow table rows: building, merging by hidden columns, sorting (see FlowRows.h).
#include "FlowRows.h"

#include "CacheASN.h"
#include "CacheDNS.h"
#include "GeoLocation.h"
#include "Names.h"
#include "Services.h"
#include "Strings.h"
#include "Timeval.h"

#include <QHash>

#include <sys/socket.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace flowtable
{
const std::array<ColumnSpec, COLUMN_COUNT> kColumns = {{
    {"src_locn", QT_TRANSLATE_NOOP("FlowMonitor", "Source Location"), false, 170, true},
    {"dst_locn", QT_TRANSLATE_NOOP("FlowMonitor", "Destination Location"), false, 170, true},
    {"proc_name", QT_TRANSLATE_NOOP("FlowMonitor", "Process"), false, 110, true},
    {"pid", QT_TRANSLATE_NOOP("FlowMonitor", "PID"), true, 55, false},
    {"idle", QT_TRANSLATE_NOOP("FlowMonitor", "Idle"), true, 45, true},
    {"age", QT_TRANSLATE_NOOP("FlowMonitor", "Age"), true, 50, true},
    {"ip_version", QT_TRANSLATE_NOOP("FlowMonitor", "IPv"), true, 35, false},
    {"src_ip", QT_TRANSLATE_NOOP("FlowMonitor", "Source"), false, 190, true},
    {"dst_ip", QT_TRANSLATE_NOOP("FlowMonitor", "Destination"), false, 190, true},
    {"protocol", QT_TRANSLATE_NOOP("FlowMonitor", "Proto"), false, 55, true},
    {"src_port", QT_TRANSLATE_NOOP("FlowMonitor", "Src Port"), false, 75, true},
    {"dst_port", QT_TRANSLATE_NOOP("FlowMonitor", "Dst Port"), false, 75, true},
    {"packets_in", QT_TRANSLATE_NOOP("FlowMonitor", "Pkts In"), true, 65, true},
    {"packets_out", QT_TRANSLATE_NOOP("FlowMonitor", "Pkts Out"), true, 65, true},
    {"bytes_in", QT_TRANSLATE_NOOP("FlowMonitor", "Bytes In"), true, 80, true},
    {"bytes_out", QT_TRANSLATE_NOOP("FlowMonitor", "Bytes Out"), true, 80, true},
    {"kbps_in", QT_TRANSLATE_NOOP("FlowMonitor", "kbit/s In"), true, 65, true},
    {"kbps_out", QT_TRANSLATE_NOOP("FlowMonitor", "kbit/s Out"), true, 65, true},
    {"pps_in", QT_TRANSLATE_NOOP("FlowMonitor", "Pkt/s In"), true, 60, false},
    {"pps_out", QT_TRANSLATE_NOOP("FlowMonitor", "Pkt/s Out"), true, 60, false},
    {"conn_state", QT_TRANSLATE_NOOP("FlowMonitor", "State"), false, 90, false},
    {"src_asn", QT_TRANSLATE_NOOP("FlowMonitor", "Src AS"), true, 60, false},
    {"dst_asn", QT_TRANSLATE_NOOP("FlowMonitor", "Dst AS"), true, 60, false},
}};

namespace
{
const std::array<QString, KEY_COUNT> &names()
{
    static const std::array<QString, KEY_COUNT> all = [] {
        std::array<QString, KEY_COUNT> a;
        for (int i = 0; i < COLUMN_COUNT; ++i)
            a[size_t(i)] = QString::fromLatin1(kColumns[size_t(i)].ident);
        a[BUNDLEPATH] = QStringLiteral("bundlepath");
        a[PROCPATH] = QStringLiteral("procpath");
        a[SRCISO] = QStringLiteral("iso_src");
        a[DSTISO] = QStringLiteral("iso_dst");
        return a;
    }();
    return all;
}
} // namespace

const QString &keyName(int key)
{
    static const QString none;
    return key >= 0 && key < KEY_COUNT ? names()[size_t(key)] : none;
}

int keyIndex(const QString &name)
{
    const auto &all = names();
    const auto it = std::find(all.begin(), all.end(), name);
    return it == all.end() ? -1 : int(it - all.begin());
}

bool isColumn(int key)
{
    return key >= 0 && key < COLUMN_COUNT;
}
} // namespace flowtable

using namespace flowtable;

QString FlowRow::value(const QString &key) const
{
    const int k = keyIndex(key);
    return k < 0 ? QString() : values[size_t(k)];
}

const QString *FlowRow::find(const QString &key) const
{
    const int k = keyIndex(key);
    return k < 0 ? nullptr : &values[size_t(k)];
}

FlowView::FlowView()
{
    for (int i = 0; i < COLUMN_COUNT; ++i) {
        hidden[size_t(i)] = !kColumns[size_t(i)].visible;
        numeric[size_t(i)] = kColumns[size_t(i)].numeric;
    }
}

bool FlowView::colIsHidden(int key) const
{
    // A key without a column counts as hidden.
    return !isColumn(key) || hidden[size_t(key)];
}

Flow mergeHiddenColumns(const FlowView &view, const Flow &flow)
{
    Flow m = flow;
    flow_header &h = m.m_flow.hdr;
    const bool srcHidden = view.colIsHidden(SRC_IP);
    const bool dstHidden = view.colIsHidden(DST_IP);
    if (srcHidden)
        h.src_ip = nadr_anyaddr(h.src_ip.family);
    if (dstHidden)
        h.dst_ip = nadr_anyaddr(h.dst_ip.family);
    // Without the version and both addresses, IPv4 and IPv6 fold together.
    if (view.colIsHidden(IP_VERSION) && dstHidden && srcHidden) {
        h.src_ip = nadr_anyaddr(AF_INET);
        h.dst_ip = nadr_anyaddr(AF_INET);
    }
    if (view.colIsHidden(PROTOCOL))
        h.prot = 0;
    if (view.colIsHidden(SRC_PORT))
        h.src_port = 0;
    if (view.colIsHidden(DST_PORT))
        h.dst_port = 0;
    return m;
}

namespace
{

QString addressText(const FlowView &view, int key, const nadr &addr)
{
    if (!view.colIsHidden(key) && view.resolve)
        return getHostByAddress(addr, int(view.dns_timeout * 1000), true);
    return Names::addressToString(addr).value_or(QString());
}

QString portText(const FlowView &view, int key, uint16_t port)
{
    if (view.colIsHidden(key))
        return {};
    if (view.resolve)
        return Services::serviceByPort(port, QString(), true);
    return QString::number(port);
}

// The place text and the country code of one end of the flow.
std::pair<QString, QString> location_name(const FlowView &view, int key, const Flow &flow,
                                          bool source)
{
    if (view.colIsHidden(key))
        return {};
    const Flow f = flow.fixExternalIP(view.interface_addresses);
    const nadr address = source ? f.m_flow.hdr.src_ip : f.m_flow.hdr.dst_ip;
    const std::optional<LocationRec> loc = FindLocation(address, view.lookup_timeout);
    if (!loc)
        return {};
    GeoLocation &geo = GeoLocation::shared();
    return {geo.phys_addr(*loc), geo.findplace(*loc).country_code};
}

QString asnText(const FlowView &view, int key, const nadr &addr)
{
    if (view.colIsHidden(key))
        return {};
    // No known AS number reads as 0.
    return QString::number(std::max<int64_t>(0, get_asn(addr, view.lookup_timeout, true)));
}

QString counter(const FlowView &view, int key, uint64_t n)
{
    return view.colIsHidden(key) ? QString() : QString::number(n);
}

QString rate(const FlowView &view, int key, double value)
{
    return view.colIsHidden(key) ? QString() : QString::number(int64_t(value));
}

} // namespace

std::optional<FlowRow> makeFlowDict(const FlowView &view, const Flow &flow,
                                    const FlowRowHooks &hooks)
{
    const flow_t &f = flow.m_flow;
    if (flow_validate_signature(&f) != 0)
        return std::nullopt;
    const int64_t idle = Timeval(f.ts_end).elapsed() / 1000000;
    if (idle < 0 || idle > view.maximum_idle)
        return std::nullopt;

    FlowRow row;
    const bool wantsProcess = !view.colIsHidden(PROC_NAME) || !view.colIsHidden(PID) ||
                              !view.colIsHidden(CONN_STATE);
    if (wantsProcess && !view.interface_addresses.isEmpty() && hooks.processInfo)
        hooks.processInfo(row, flow, view);

    std::tie(row[SRC_LOCN], row[SRCISO]) = location_name(view, SRC_LOCN, flow, true);
    std::tie(row[DST_LOCN], row[DSTISO]) = location_name(view, DST_LOCN, flow, false);

    const Timeval start(f.ts_start);
    const int64_t age = start.elapsed() / 1000000;
    // Rates over the time since the first packet; a direction needs two packets for one.
    const auto perSecond = [&](double amount, uint64_t packets) {
        const double secs = double(start.elapsed()) / 1000000.0;
        return packets >= 2 && secs > 0 ? amount / secs : 0.0;
    };
    row[AGE] = view.colIsHidden(AGE) ? QString() : QString::number(age);
    row[IDLE] = view.colIsHidden(IDLE) ? QString() : QString::number(idle);
    row[KBPS_IN] = rate(view, KBPS_IN, perSecond(double(f.bytes_in) * 8.0 / 1000.0, f.packets_in));
    row[KBPS_OUT] =
        rate(view, KBPS_OUT, perSecond(double(f.bytes_out) * 8.0 / 1000.0, f.packets_out));
    row[PACKETS_IN] = counter(view, PACKETS_IN, f.packets_in);
    row[PACKETS_OUT] = counter(view, PACKETS_OUT, f.packets_out);
    row[BYTES_IN] = counter(view, BYTES_IN, f.bytes_in);
    row[BYTES_OUT] = counter(view, BYTES_OUT, f.bytes_out);
    row[PPS_IN] = rate(view, PPS_IN, perSecond(double(f.packets_in), f.packets_in));
    row[PPS_OUT] = rate(view, PPS_OUT, perSecond(double(f.packets_out), f.packets_out));
    row[SRC_ASN] = asnText(view, SRC_ASN, f.hdr.src_ip);
    row[DST_ASN] = asnText(view, DST_ASN, f.hdr.dst_ip);
    row[IP_VERSION] = f.hdr.src_ip.family == AF_INET ? QStringLiteral("4") : QStringLiteral("6");
    row[SRC_IP] = addressText(view, SRC_IP, f.hdr.src_ip);
    row[DST_IP] = addressText(view, DST_IP, f.hdr.dst_ip);
    row.src_address = Names::addressToString(f.hdr.src_ip).value_or(QString());
    row.dst_address = Names::addressToString(f.hdr.dst_ip).value_or(QString());
    row[SRC_PORT] = portText(view, SRC_PORT, f.hdr.src_port);
    row[DST_PORT] = portText(view, DST_PORT, f.hdr.dst_port);
    if (!view.colIsHidden(PROTOCOL))
        row[PROTOCOL] = view.resolve ? GetProtoByNumber(int(f.hdr.prot), true)
                                     : QString::number(f.hdr.prot);

    if (!view.search.isEmpty() &&
        std::none_of(row.values.begin(), row.values.end(), [&](const QString &v) {
            return v.contains(view.search, Qt::CaseInsensitive);
        }))
        return std::nullopt;
    if (hooks.matches && !hooks.matches(row))
        return std::nullopt;
    return row;
}

namespace
{

int sign(int64_t v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// One row's value under the sort column, prepared once per sort.
struct SortKey {
    QString lower;
    int64_t number = 0;
    bool empty = true;
    bool isInt = false;
};

SortKey sortKey(int key, bool numeric, const QString &value)
{
    SortKey k;
    k.empty = value.isEmpty();
    if (numeric) {
        k.number = k.empty ? 0 : value.toLongLong();
        return k;
    }
    k.lower = value.toLower();
    if (key == SRC_PORT || key == DST_PORT) {
        k.isInt = isinteger(k.lower);
        if (k.isInt)
            k.number = k.lower.toLongLong();
    }
    return k;
}

int compareKeys(int key, bool numeric, bool ascending, const SortKey &a, const SortKey &b)
{
    if (numeric) {
        // Rows without a process always go last.
        if (key == PID) {
            if (a.number != 0 && b.number == 0)
                return -1;
            if (a.number == 0 && b.number != 0)
                return 1;
        }
        const int r = sign(a.number - b.number);
        return ascending ? r : -r;
    }
    int r = sign(a.lower.compare(b.lower));
    if (key == PROC_NAME || key == SRC_LOCN || key == DST_LOCN) {
        // Empty process and location cells go last in either direction.
        if (a.empty && !b.empty)
            return 1;
        if (!a.empty && b.empty)
            return -1;
    } else if (key == SRC_PORT || key == DST_PORT) {
        if (a.lower == b.lower)
            r = 0;
        else if (a.isInt)
            r = b.isInt ? sign(a.number - b.number) : -1;
        else if (b.isInt)
            r = 1;
        else
            r = a.lower < b.lower ? -1 : 1;
    }
    return ascending ? r : -r;
}

// Indices of the rows in sort order.
std::vector<int> sortOrder(const FlowView &view, const QList<FlowRow> &rows)
{
    const int key = view.sort_key;
    std::vector<int> order(size_t(rows.size()));
    std::iota(order.begin(), order.end(), 0);
    if (!isColumn(key))
        return order;
    const bool numeric = view.numeric[size_t(key)];
    std::vector<SortKey> keys;
    keys.reserve(size_t(rows.size()));
    for (const FlowRow &r : rows)
        keys.push_back(sortKey(key, numeric, r[key]));
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return compareKeys(key, numeric, view.ascending, keys[size_t(a)], keys[size_t(b)]) < 0;
    });
    return order;
}

} // namespace

int int_strings(const QString &a, const QString &b)
{
    return compareKeys(SRC_PORT, false, true, sortKey(SRC_PORT, false, a),
                       sortKey(SRC_PORT, false, b));
}

int compare_flowdict(int key, bool numeric, bool ascending, const FlowRow &a, const FlowRow &b)
{
    if (key < 0 || key >= KEY_COUNT)
        return 0;
    return compareKeys(key, numeric, ascending, sortKey(key, numeric, a[key]),
                       sortKey(key, numeric, b[key]));
}

void sortData(const FlowView &view, QList<FlowRow> &rows)
{
    const std::vector<int> order = sortOrder(view, rows);
    QList<FlowRow> sorted;
    sorted.reserve(rows.size());
    for (int i : order)
        sorted.append(std::move(rows[i]));
    rows = std::move(sorted);
}

FlowRefresh populateFlowData(const FlowView &view, const QList<Flow> &flows,
                             const FlowRowHooks &hooks, int limit)
{
    // Merged flows, each with the raw flows folded into it (as many as the map can take).
    struct Entry {
        Flow merged;
        QList<Flow> raws;
    };
    std::vector<Entry> entries;
    entries.reserve(size_t(flows.size()));
    const bool folds = view.colIsHidden(SRC_IP) || view.colIsHidden(DST_IP) ||
                       view.colIsHidden(PROTOCOL) || view.colIsHidden(SRC_PORT) ||
                       view.colIsHidden(DST_PORT);
    if (folds) {
        QHash<Flow, size_t> index;
        index.reserve(flows.size());
        for (const Flow &flow : flows) {
            const Flow m = mergeHiddenColumns(view, flow);
            const auto it = index.constFind(m);
            if (it == index.cend()) {
                index.insert(m, entries.size());
                entries.push_back({m, {flow}});
            } else {
                Entry &e = entries[*it];
                e.merged = e.merged.combine(m);
                if (e.raws.size() < limit)
                    e.raws.append(flow);
            }
        }
    } else {
        // The set holds each key once: nothing folds.
        for (const Flow &flow : flows)
            entries.push_back({flow, {flow}});
    }

    QList<FlowRow> rows;
    std::vector<size_t> rowEntry;
    rows.reserve(qsizetype(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        if (std::optional<FlowRow> row = makeFlowDict(view, entries[i].merged, hooks)) {
            rows.append(std::move(*row));
            rowEntry.push_back(i);
        }
    }

    FlowRefresh result;
    result.accepted = rows.size();
    const std::vector<int> order = sortOrder(view, rows);
    const size_t shown = std::min(order.size(), size_t(std::max(limit, 0)));
    result.rows.reserve(qsizetype(shown));
    for (size_t i = 0; i < shown; ++i) {
        const int r = order[i];
        result.rows.append(std::move(rows[r]));
        for (const Flow &raw : entries[rowEntry[size_t(r)]].raws) {
            if (result.mapFlows.size() >= limit)
                break;
            result.mapFlows.append(raw);
        }
    }
    return result;
}
