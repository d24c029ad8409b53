// The Neighbours tool: lists the hosts of this machine's IPv4 and IPv6 neighbour caches by
// interface, with their hardware addresses and names, once or again and again until stopped.
// The caches are read by the neighbours.sh script, whose lines the parser here turns into
// entries grouped by interface.
#pragma once

#include "MACAddress.h"
#include "TraceRoute.h"
#include "nadr.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// One entry of a neighbour cache.
struct neighbour_t {
    QString interface; // the local interface it was seen on
    MACAddress mac;
    QString family; // "ipv4" or "ipv6" as the script wrote it
    nadr address{};
};

// One line of the script's output: "family interface MAC address [more]" with a valid MAC and
// a numeric address; none otherwise.
std::optional<neighbour_t> neighbourFromLine(const QString &line);

// The script's output as entries by interface, each list in line order. Lines that are not
// "family interface MAC address [more]" with a valid MAC and a numeric address are skipped.
QMap<QString, QList<neighbour_t>> NeighboursDict(const QString &text);

// The order within one interface: by family text, then by MAC text.
bool sortNeighbours(const neighbour_t &a, const neighbour_t &b);

// The options of one Neighbours run (per window, read from the panel before each pass).
struct neighbours_opts {
    bool show_ipv4 = true;
    bool show_ipv6 = true;
    bool show_names = true;
    bool show_mac = true;
    bool auto_refresh = false;
    int refresh_interval = 2; // seconds from the start of one pass to the start of the next
    int dns_timeout = 5000; // milliseconds per reverse lookup
    QString script; // NEIGHBOURS when the panel was read
    bool script_missing = false; // the last pass found no script: the run ends
};

extern const QString neighbours_opts_key;
// The script's absolute path among the resources; empty while it cannot be found.
extern QString NEIGHBOURS;

class Neighbours
{
public:
    // How a listing names interfaces and addresses. The name lookup returns nothing when the
    // run was stopped while it waited.
    struct Naming {
        std::function<QString(const QString &interface)> interfaceName;
        std::function<std::optional<QString>(const nadr &address)> hostName;
    };

    // The script's arguments: "-4", then "-6", as chosen.
    static QStringList arguments(const neighbours_opts &opts);

    // The listing of one pass's output; none when a name lookup was cut short by Stop.
    static std::optional<QString> showData(const QString &text, const neighbours_opts &opts,
                                           const Naming &naming);

    // One pass: runs the script, waits for it while the run goes on and replaces the output
    // with the listing. `status` shows the address being resolved ("" when done).
    static void RunNeighbours(const TraceContext &ctx, neighbours_opts &opts,
                              const std::function<void(const QString &)> &status);

    // The window's dispatch-table entry for the Neighbours tool.
    static void registerTool();
};
