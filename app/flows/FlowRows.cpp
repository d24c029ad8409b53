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
#include <bitset>
#include <cstring>
#include <string_view>
#include <unordered_map>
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

FlowRowsView::FlowRowsView()
{
    for (int i = 0; i < COLUMN_COUNT; ++i) {
        hidden[size_t(i)] = !kColumns[size_t(i)].visible;
        numeric[size_t(i)] = kColumns[size_t(i)].numeric;
    }
}

bool FlowRowsView::colIsHidden(int key) const
{
    // A key without a column counts as hidden.
    return !isColumn(key) || hidden[size_t(key)];
}

Flow mergeHiddenColumns(const FlowRowsView &view, const Flow &flow)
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

QString hostText(const FlowRowsView &view, int key, const nadr &addr)
{
    if (!view.colIsHidden(key) && view.resolve)
        return getHostByAddress(addr, int(view.dns_timeout * 1000), true);
    return Names::addressToString(addr).value_or(QString());
}

QString portText(const FlowRowsView &view, int key, uint16_t port)
{
    if (view.colIsHidden(key))
        return {};
    if (view.resolve)
        return Services::serviceByPort(port, QString(), true);
    return QString::number(port);
}

// The place text and the country code of one end of the flow.
std::pair<QString, QString> location_name(const FlowRowsView &view, int key, const Flow &flow,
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

QString asnText(const FlowRowsView &view, int key, const nadr &addr)
{
    if (view.colIsHidden(key))
        return {};
    // No known AS number reads as 0.
    return QString::number(std::max<int64_t>(0, get_asn(addr, view.lookup_timeout, true)));
}

QString counter(const FlowRowsView &view, int key, uint64_t n)
{
    return view.colIsHidden(key) ? QString() : QString::number(n);
}

QString rate(const FlowRowsView &view, int key, double value)
{
    return view.colIsHidden(key) ? QString() : QString::number(int64_t(value));
}

using KeySet = std::bitset<KEY_COUNT>;

bool wantsProcess(const FlowRowsView &view)
{
    return !view.colIsHidden(PROC_NAME) || !view.colIsHidden(PID) || !view.colIsHidden(CONN_STATE);
}

// The process of a row: for a row that folds several flows (hidden key columns) each flow is
// asked, and the process is shown only when those that have one agree.
std::optional<FlowRowProcess> processOf(const FlowRowsView &view, const FlowRowHooks &hooks,
                                        const flow_t *const *raws, size_t count)
{
    if (!hooks.process || !wantsProcess(view) || view.interface_addresses.isEmpty())
        return std::nullopt;
    std::optional<FlowRowProcess> found;
    bool sameState = true;
    for (size_t i = 0; i < count; ++i) {
        std::optional<FlowRowProcess> p = hooks.process(Flow(*raws[i]), view);
        if (!p)
            continue;
        if (!found) {
            found = std::move(p);
            continue;
        }
        if (p->pid != found->pid)
            return std::nullopt;
        sameState = sameState && p->state == found->state;
    }
    if (found && !sameState)
        found->state.clear();
    return found;
}

// Rates over the time since the first packet; a direction needs two packets for one.
double perSecond(const flow_t &f, double amount, uint64_t packets)
{
    const double secs = double(Timeval(f.ts_start).elapsed()) / 1000000.0;
    return packets >= 2 && secs > 0 ? amount / secs : 0.0;
}

// Fills the wanted keys of a row of a flow whose signature and idle time passed. Without
// `lookups` no name, place or AS lookup starts: addresses are numeric and places and AS numbers
// stay empty (a row being chosen); with them the cells are as shown.
void fillRow(FlowRow &row, const FlowRowsView &view, const flow_t &f, int64_t idle,
             const std::optional<FlowRowProcess> &proc, const KeySet &wanted, bool lookups)
{
    const auto want = [&](int k) { return wanted.test(size_t(k)); };
    if (proc) {
        row[PROC_NAME] = proc->proc_name;
        row[PID] = proc->pid > 0 ? QString::number(proc->pid) : QString();
        row[CONN_STATE] = proc->state;
        row[BUNDLEPATH] = proc->bundlepath;
        row[PROCPATH] = proc->proc_path;
    }
    if (lookups) {
        const Flow flow(f);
        if (want(SRC_LOCN) || want(SRCISO))
            std::tie(row[SRC_LOCN], row[SRCISO]) = location_name(view, SRC_LOCN, flow, true);
        if (want(DST_LOCN) || want(DSTISO))
            std::tie(row[DST_LOCN], row[DSTISO]) = location_name(view, DST_LOCN, flow, false);
        if (want(SRC_ASN))
            row[SRC_ASN] = asnText(view, SRC_ASN, f.hdr.src_ip);
        if (want(DST_ASN))
            row[DST_ASN] = asnText(view, DST_ASN, f.hdr.dst_ip);
    }
    if (want(AGE))
        row[AGE] = view.colIsHidden(AGE) ? QString()
                                         : QString::number(Timeval(f.ts_start).elapsed() / 1000000);
    if (want(IDLE))
        row[IDLE] = view.colIsHidden(IDLE) ? QString() : QString::number(idle);
    if (want(KBPS_IN))
        row[KBPS_IN] =
            rate(view, KBPS_IN, perSecond(f, double(f.bytes_in) * 8.0 / 1000.0, f.packets_in));
    if (want(KBPS_OUT))
        row[KBPS_OUT] =
            rate(view, KBPS_OUT, perSecond(f, double(f.bytes_out) * 8.0 / 1000.0, f.packets_out));
    if (want(PACKETS_IN))
        row[PACKETS_IN] = counter(view, PACKETS_IN, f.packets_in);
    if (want(PACKETS_OUT))
        row[PACKETS_OUT] = counter(view, PACKETS_OUT, f.packets_out);
    if (want(BYTES_IN))
        row[BYTES_IN] = counter(view, BYTES_IN, f.bytes_in);
    if (want(BYTES_OUT))
        row[BYTES_OUT] = counter(view, BYTES_OUT, f.bytes_out);
    if (want(PPS_IN))
        row[PPS_IN] = rate(view, PPS_IN, perSecond(f, double(f.packets_in), f.packets_in));
    if (want(PPS_OUT))
        row[PPS_OUT] = rate(view, PPS_OUT, perSecond(f, double(f.packets_out), f.packets_out));
    if (want(IP_VERSION))
        row[IP_VERSION] =
            f.hdr.src_ip.family == AF_INET ? QStringLiteral("4") : QStringLiteral("6");
    if (want(SRC_IP) || lookups)
        row.src_address = Names::addressToString(f.hdr.src_ip).value_or(QString());
    if (want(DST_IP) || lookups)
        row.dst_address = Names::addressToString(f.hdr.dst_ip).value_or(QString());
    if (want(SRC_IP))
        row[SRC_IP] = lookups ? hostText(view, SRC_IP, f.hdr.src_ip) : row.src_address;
    if (want(DST_IP))
        row[DST_IP] = lookups ? hostText(view, DST_IP, f.hdr.dst_ip) : row.dst_address;
    if (want(SRC_PORT))
        row[SRC_PORT] = portText(view, SRC_PORT, f.hdr.src_port);
    if (want(DST_PORT))
        row[DST_PORT] = portText(view, DST_PORT, f.hdr.dst_port);
    if (want(PROTOCOL) && !view.colIsHidden(PROTOCOL))
        row[PROTOCOL] = view.resolve ? GetProtoByNumber(int(f.hdr.prot), true)
                                     : QString::number(f.hdr.prot);
}

// Whole seconds since the last packet, or none when the flow gives no row (bad signature, idle
// too long, or ended a second or more in the future).
std::optional<int64_t> idleOf(const FlowRowsView &view, const flow_t &f,
                              int64_t nowUsec = Timeval().usec())
{
    if (flow_validate_signature(&f) != 0)
        return std::nullopt;
    const int64_t idle = (nowUsec - Timeval(f.ts_end).usec()) / 1000000;
    if (idle < 0 || idle > view.maximum_idle)
        return std::nullopt;
    return idle;
}

bool searchMatches(const FlowRowsView &view, const FlowRow &row)
{
    return view.search.isEmpty() ||
           std::any_of(row.values.begin(), row.values.end(), [&](const QString &v) {
               return v.contains(view.search, Qt::CaseInsensitive);
           });
}

} // namespace

std::optional<FlowRow> makeFlowDict(const FlowRowsView &view, const Flow &flow,
                                    const FlowRowHooks &hooks)
{
    const flow_t &f = flow.m_flow;
    const std::optional<int64_t> idle = idleOf(view, f);
    if (!idle)
        return std::nullopt;
    const flow_t *raw = &f;
    FlowRow row;
    fillRow(row, view, f, *idle, processOf(view, hooks, &raw, 1), KeySet().set(), true);
    if (!searchMatches(view, row))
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

// One row's value under the sort column, prepared once per sort. A row being chosen may be
// keyed by an address instead (places and AS numbers are not looked up for it).
struct SortKey {
    QString lower;
    int64_t number = 0;
    bool empty = true;
    bool isInt = false;
    bool byAddress = false;
    nadr address{};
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
    if (a.byAddress && b.byAddress) {
        const int r = sign(ip_compare(a.address, b.address));
        return ascending ? r : -r;
    }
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

// The sort key of a flow being chosen, from its record: numbers straight from the counters and
// times, texts from the record and local tables, places and AS numbers by their address.
SortKey recordKey(const FlowRowsView &view, int key, bool numeric, const flow_t &f, int64_t idle,
                  int64_t nowUsec, const std::optional<FlowRowProcess> &proc)
{
    SortKey k;
    if (view.colIsHidden(key))
        return k; // an empty cell: 0 or the empty text
    switch (key) {
    case SRC_LOCN:
    case SRC_ASN:
        k.byAddress = true;
        k.address = f.hdr.src_ip;
        return k;
    case DST_LOCN:
    case DST_ASN:
        k.byAddress = true;
        k.address = f.hdr.dst_ip;
        return k;
    default:
        break;
    }
    if (numeric) {
        k.empty = false;
        switch (key) {
        case IDLE: k.number = idle; return k;
        case AGE:
            k.number = (nowUsec - Timeval(f.ts_start).usec()) / 1000000;
            return k;
        case IP_VERSION: k.number = f.hdr.src_ip.family == AF_INET ? 4 : 6; return k;
        case PACKETS_IN: k.number = int64_t(f.packets_in); return k;
        case PACKETS_OUT: k.number = int64_t(f.packets_out); return k;
        case BYTES_IN: k.number = int64_t(f.bytes_in); return k;
        case BYTES_OUT: k.number = int64_t(f.bytes_out); return k;
        case PROTOCOL: k.number = f.hdr.prot; return k;
        case SRC_PORT: k.number = f.hdr.src_port; return k;
        case DST_PORT: k.number = f.hdr.dst_port; return k;
        case PID: k.number = proc && proc->pid > 0 ? proc->pid : 0; return k;
        default: break;
        }
    }
    FlowRow probe;
    fillRow(probe, view, f, idle, proc, KeySet().set(size_t(key)), false);
    return sortKey(key, numeric, probe[key]);
}

// Indices of the rows in sort order.
std::vector<int> sortOrder(const FlowRowsView &view, const QList<FlowRow> &rows)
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
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return compareKeys(key, numeric, view.ascending, keys[size_t(a)], keys[size_t(b)]) < 0;
    });
    return order;
}

// The key fields of a flow as a hash key.
struct HeaderKey {
    flow_header h;
    bool operator==(const HeaderKey &o) const { return memcmp(&h, &o.h, sizeof h) == 0; }
};
struct HeaderHash {
    size_t operator()(const HeaderKey &k) const noexcept
    {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char *>(&k.h), sizeof k.h));
    }
};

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

void sortData(const FlowRowsView &view, QList<FlowRow> &rows)
{
    const std::vector<int> order = sortOrder(view, rows);
    QList<FlowRow> sorted;
    sorted.reserve(rows.size());
    for (int i : order)
        sorted.append(std::move(rows[i]));
    rows = std::move(sorted);
}

FlowRefresh populateFlowData(const FlowRowsView &view, const flow_t *records, size_t count,
                             const FlowRowHooks &hooks, int limit)
{
    FlowRefresh result;
    limit = std::max(limit, 0);
    // Asked between rows; a refresh that stops leaves with nothing of what it made.
    const auto stopping = [&hooks, &result] {
        if (!hooks.stopped || !hooks.stopped())
            return false;
        result = FlowRefresh();
        result.stopped = true;
        return true;
    };
    // 1. Fold the flows that hidden key columns make alike. Each row keeps the raw flows folded
    //    into it (as many as the map can take) in a list threaded through `next`.
    const bool folds = view.colIsHidden(SRC_IP) || view.colIsHidden(DST_IP) ||
                       view.colIsHidden(PROTOCOL) || view.colIsHidden(SRC_PORT) ||
                       view.colIsHidden(DST_PORT);
    std::vector<flow_t> merged;               // folded rows' flows (only when folding)
    std::vector<uint32_t> head, tail, rawCount; // per row: its raw flows
    std::vector<uint32_t> next;                 // per record: the next raw flow of its row
    const size_t none = UINT32_MAX;
    if (folds) {
        std::unordered_map<HeaderKey, uint32_t, HeaderHash> index;
        index.reserve(count);
        next.assign(count, uint32_t(none));
        for (size_t i = 0; i < count; ++i) {
            const Flow m = mergeHiddenColumns(view, Flow(records[i]));
            const auto [it, fresh] = index.try_emplace(HeaderKey{m.m_flow.hdr}, uint32_t(merged.size()));
            if (fresh) {
                merged.push_back(m.m_flow);
                head.push_back(uint32_t(i));
                tail.push_back(uint32_t(i));
                rawCount.push_back(1);
                continue;
            }
            const uint32_t e = it->second;
            merged[e] = Flow(merged[e]).combine(m).m_flow;
            if (rawCount[e] < uint32_t(limit)) {
                next[tail[e]] = uint32_t(i);
                tail[e] = uint32_t(i);
                ++rawCount[e];
            }
        }
    }
    const size_t rows = folds ? merged.size() : count;
    const auto rowFlow = [&](size_t r) -> const flow_t & { return folds ? merged[r] : records[r]; };
    std::vector<const flow_t *> rawScratch;
    const auto rawsOf = [&](size_t r) -> std::pair<const flow_t *const *, size_t> {
        rawScratch.clear();
        if (!folds) {
            rawScratch.push_back(&records[r]);
        } else {
            for (size_t i = head[r]; i != none; i = next[i])
                rawScratch.push_back(&records[i]);
        }
        return {rawScratch.data(), rawScratch.size()};
    };
    const auto processFor = [&](size_t r) {
        const auto [raws, n] = rawsOf(r);
        return processOf(view, hooks, raws, n);
    };

    // 2. The candidates: rows within the idle limit, each with its sort key from the record. A
    //    number is kept in the candidate itself (a million of them are chosen from in a few
    //    milliseconds); other keys (texts, places by address) in a list beside.
    const int key = isColumn(view.sort_key) ? view.sort_key : IDLE;
    const bool numeric = view.numeric[size_t(key)];
    const bool byNumber =
        numeric && key != SRC_LOCN && key != SRC_ASN && key != DST_LOCN && key != DST_ASN;
    const bool keyNeedsProcess = key == PROC_NAME || key == PID || key == CONN_STATE;
    struct Candidate {
        uint32_t row;
        int64_t idle;
        int64_t number; // the key itself, or its place in `keys`
    };
    std::vector<Candidate> cands;
    cands.reserve(rows);
    std::vector<SortKey> keys;
    const int64_t nowUsec = Timeval().usec();
    for (size_t r = 0; r < rows; ++r) {
        // A record alone is a few hundred nanoseconds; one whose key needs its process, more.
        if ((keyNeedsProcess || r % 1024 == 0) && stopping())
            return result;
        const flow_t &f = rowFlow(r);
        const std::optional<int64_t> idle = idleOf(view, f, nowUsec);
        if (!idle)
            continue;
        const std::optional<FlowRowProcess> proc =
            keyNeedsProcess ? processFor(r) : std::optional<FlowRowProcess>();
        SortKey k = recordKey(view, key, numeric, f, *idle, nowUsec, proc);
        if (byNumber) {
            // Idle and age in microseconds: rows of one whole second keep their recency, and a
            // flood's rows do not change places from one refresh to the next.
            int64_t number = k.number;
            if (key == IDLE && !view.colIsHidden(IDLE))
                number = nowUsec - Timeval(f.ts_end).usec();
            else if (key == AGE && !view.colIsHidden(AGE))
                number = nowUsec - Timeval(f.ts_start).usec();
            cands.push_back({uint32_t(r), *idle, number});
        } else {
            cands.push_back({uint32_t(r), *idle, int64_t(keys.size())});
            keys.push_back(std::move(k));
        }
    }
    const auto less = [&](const Candidate &a, const Candidate &b) {
        if (!byNumber)
            return compareKeys(key, numeric, view.ascending, keys[size_t(a.number)],
                               keys[size_t(b.number)]) < 0;
        // Rows without a process always go last.
        if (key == PID && (a.number == 0) != (b.number == 0))
            return b.number == 0;
        return view.ascending ? a.number < b.number : b.number < a.number;
    };
    // Candidates [0, sorted) are in order and before every later one.
    size_t sorted = 0;
    const auto sortUpTo = [&](size_t upto) {
        if (upto <= sorted)
            return;
        const size_t want = std::min(cands.size(), std::max(upto, sorted + 4 * size_t(limit) + 16));
        if (want < cands.size())
            std::nth_element(cands.begin() + ptrdiff_t(sorted), cands.begin() + ptrdiff_t(want),
                             cands.end(), less);
        std::sort(cands.begin() + ptrdiff_t(sorted), cands.begin() + ptrdiff_t(want), less);
        sorted = want;
    };

    // 3. In that order, the search and the filter on the columns they read, until `limit` pass.
    //    The first few examined may look names, places and AS numbers up when those are read;
    //    beyond that budget they are judged on what the record and attribution give.
    std::vector<size_t> shown;
    const bool examine = !view.search.isEmpty() || bool(hooks.matches);
    KeySet examined;
    if (!view.search.isEmpty()) {
        examined.set();
    } else if (hooks.matches) {
        const std::optional<std::vector<int>> keys =
            hooks.filterKeys ? hooks.filterKeys() : std::nullopt;
        if (!keys)
            examined.set();
        for (int k : keys.value_or(std::vector<int>()))
            if (k >= 0 && k < KEY_COUNT)
                examined.set(size_t(k));
    }
    const bool examineProcess = examined.test(PROC_NAME) || examined.test(PID) ||
                                examined.test(CONN_STATE) || examined.test(BUNDLEPATH) ||
                                examined.test(PROCPATH);
    const size_t lookupBudget = 10 * size_t(limit);
    int64_t rejected = 0;
    for (size_t i = 0; i < cands.size() && shown.size() < size_t(limit); ++i) {
        sortUpTo(i + 1);
        const Candidate &c = cands[i];
        if (examine) {
            if (stopping())
                return result;
            FlowRow probe;
            fillRow(probe, view, rowFlow(c.row), c.idle,
                    examineProcess ? processFor(c.row) : std::nullopt, examined,
                    i < lookupBudget);
            if (!searchMatches(view, probe) || (hooks.matches && !hooks.matches(probe))) {
                ++rejected;
                continue;
            }
        }
        shown.push_back(i);
    }
    result.accepted = int64_t(cands.size()) - rejected;

    // 4. Text and lookups for the shown rows alone, put in order by their texts (places, names
    //    and AS numbers were ordered by address), then the map's flows in table order.
    QList<FlowRow> made;
    made.reserve(qsizetype(shown.size()));
    for (size_t i : shown) {
        if (stopping())
            return result;
        const Candidate &c = cands[i];
        FlowRow row;
        fillRow(row, view, rowFlow(c.row), c.idle, processFor(c.row), KeySet().set(), true);
        made.append(std::move(row));
    }
    const std::vector<int> order = sortOrder(view, made);
    result.rows.reserve(made.size());
    for (int o : order) {
        result.rows.append(std::move(made[o]));
        const auto [raws, n] = rawsOf(cands[shown[size_t(o)]].row);
        for (size_t k = 0; k < n && result.mapFlows.size() < limit; ++k)
            result.mapFlows.append(Flow(*raws[k]));
    }
    return result;
}

FlowRefresh populateFlowData(const FlowRowsView &view, const QList<Flow> &flows,
                             const FlowRowHooks &hooks, int limit)
{
    std::vector<flow_t> records;
    records.reserve(size_t(flows.size()));
    for (const Flow &f : flows)
        records.push_back(f.m_flow);
    return populateFlowData(view, records.data(), records.size(), hooks, limit);
}
