// The flow table's vocabulary and its rows: the 23 column identifiers with their titles, default
// widths, initial visibility and sort kind; the four further row keys; a row as its 27 display
// texts by index; and the refresh that turns a monitor's flows into sorted rows and the flows
// for the map. The refresh reads nothing of the window: it works from a FlowRowsView, the snapshot
// of the controls, sort state and hidden columns that the window takes on the GUI thread.
#pragma once

#include "Flow.h"

#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace flowtable
{
// Row keys: the 23 columns in table order, then the four keys without a column.
enum Key : int {
    SRC_LOCN,
    DST_LOCN,
    PROC_NAME,
    PID,
    IDLE,
    AGE,
    IP_VERSION,
    SRC_IP,
    DST_IP,
    PROTOCOL,
    SRC_PORT,
    DST_PORT,
    PACKETS_IN,
    PACKETS_OUT,
    BYTES_IN,
    BYTES_OUT,
    KBPS_IN,
    KBPS_OUT,
    PPS_IN,
    PPS_OUT,
    CONN_STATE,
    SRC_ASN,
    DST_ASN,
    BUNDLEPATH,
    PROCPATH,
    SRCISO,
    DSTISO,
    KEY_COUNT
};
constexpr int COLUMN_COUNT = 23;

struct ColumnSpec {
    const char *ident;
    const char *title;
    bool numeric; // as created; "protocol" and the ports follow the show-names box
    int width;    // default width in pixels
    bool visible; // shown when a window opens
};
extern const std::array<ColumnSpec, COLUMN_COUNT> kColumns;

// The text of a key ("src_locn" ... "iso_dst") and back (-1 for an unknown text).
const QString &keyName(int key);
int keyIndex(const QString &name);
bool isColumn(int key);
} // namespace flowtable

// One table row: every key's display text.
struct FlowRow {
    std::array<QString, flowtable::KEY_COUNT> values;

    const QString &operator[](int key) const { return values[size_t(key)]; }
    QString &operator[](int key) { return values[size_t(key)]; }
    // By key text; empty for a key that is not one of the 27.
    QString value(const QString &key) const;
    // The same without a copy; null for a key that is not one of the 27.
    const QString *find(const QString &key) const;

    // The numeric texts of the two addresses, beside the cells that may show names: a tool run
    // from an address cell gets these.
    QString src_address;
    QString dst_address;
};

// What a refresh works from: copied from the window's controls on the GUI thread whenever they
// change, then only read.
struct FlowRowsView {
    std::array<bool, flowtable::COLUMN_COUNT> hidden{}; // a column the table does not show
    std::array<bool, flowtable::COLUMN_COUNT> numeric{};
    int sort_key = flowtable::IDLE;
    bool ascending = true;
    int64_t maximum_idle = 30;  // seconds; older flows give no row
    bool resolve = false;       // names for addresses, ports and protocols
    int64_t dns_timeout = 5;    // seconds a reverse name lookup may take
    int lookup_timeout = 5000;  // milliseconds for AS numbers and locations
    int32_t proto_filter_flags = 0x1f;
    int64_t inactive_ms = 3600000;
    QString search; // lower-cased search text
    QList<netmask_t> interface_addresses;
    // For the map.
    QString map_title;
    int64_t monitor_id = 0;
    bool use_netflow = false;

    FlowRowsView();
    bool colIsHidden(int key) const;
};

// The process cells of a row.
struct FlowRowProcess {
    int32_t pid = -1;
    QString proc_name;
    QString state;
    QString bundlepath;
    QString proc_path;
};

// Seams for process attribution and the filter. `process` answers from what attribution already
// knows (it starts nothing); `matches` tells whether a finished row is shown and `filterKeys`
// which row keys the filter in force reads (none: every key). Without them the process columns
// stay empty and every row passes. `stopped`, asked between rows, ends a refresh early once its
// window is closing (a large table takes hundreds of milliseconds).
struct FlowRowHooks {
    std::function<std::optional<FlowRowProcess>(const Flow &, const FlowRowsView &)> process;
    std::function<bool(const FlowRow &)> matches;
    std::function<std::optional<std::vector<int>>()> filterKeys;
    std::function<bool()> stopped;
};

// The flow with the key fields of hidden columns blanked, so that flows which differ only there
// become one.
Flow mergeHiddenColumns(const FlowRowsView &view, const Flow &flow);

// The row of one flow, or none when it is not shown (bad signature, idle too long or ended in
// the future, rejected by the search text or the filter).
std::optional<FlowRow> makeFlowDict(const FlowRowsView &view, const Flow &flow,
                                    const FlowRowHooks &hooks = {});

// Negative when a goes before b under the column, 0 when neither, positive when after.
int compare_flowdict(int key, bool numeric, bool ascending, const FlowRow &a, const FlowRow &b);
// Texts that may be numbers: numbers first, in numeric order, then texts in text order.
int int_strings(const QString &a, const QString &b);

// One refresh's result: at most `limit` rows in sort order, the raw flows behind them for the
// map (table order, at most `limit`), and how many flows passed the idle limit, the search and
// the filter (those examined; an unexamined one counts as passing). A refresh ended early by
// `stopped` has no rows and says so.
struct FlowRefresh {
    QList<FlowRow> rows;
    QList<Flow> mapFlows;
    int64_t accepted = 0;
    bool stopped = false;
};
// The shown rows of a refresh. The rows are chosen from the records before any text is made: the
// flows that hidden columns make alike are folded, the idle limit is applied, a sort key is taken
// from each record (counters, times and rates as numbers, addresses, ports and the protocol as
// their texts, the process from what attribution knows; places and AS numbers by their address),
// and only the best are then examined in order by the search and the filter, on the columns
// they read, until `limit` pass. Text and lookups are made for those rows alone.
FlowRefresh populateFlowData(const FlowRowsView &view, const flow_t *records, size_t count,
                             const FlowRowHooks &hooks = {}, int limit = 100);
FlowRefresh populateFlowData(const FlowRowsView &view, const QList<Flow> &flows,
                             const FlowRowHooks &hooks = {}, int limit = 100);
// Rows in the view's sort order (all of them).
void sortData(const FlowRowsView &view, QList<FlowRow> &rows);
