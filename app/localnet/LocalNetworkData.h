// The local network map's neighbours: the periodic listing of the neighbour caches (the
// neighbours.sh script, handed over the bus as a LocalNetworkData), its parser into hosts by
// hardware address with the broadcast pseudo-host, the ranges a subnet sweep probes, and which
// flow endpoints the map probes once so that the caches learn them.
#pragma once

#include "MACAddress.h"
#include "Neighbours.h" // neighbour_t
#include "nadr.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class Flow;
class NetworkDevices;

// "LocalNetworkWindow.neighbours": a listing's output, from the listing to the window.
extern const QString LOCALNETWORK_KEY;

struct LocalNetworkData {
    // The script's output trimmed, with one "\n" appended ("\n" alone when it was empty).
    QString neighbours;
    static std::shared_ptr<const LocalNetworkData> make(const QString &output);
};
using LocalNetworkDataPtr = std::shared_ptr<const LocalNetworkData>;

// Hosts by hardware address, each with its cache entries in the listing's order.
using NeighbourDict = QHash<MACAddress, QList<neighbour_t>>;

// Starts one listing ("neighbours.sh -4 -6") and broadcasts its output when it ends.
void neighbours();

// Parses a listing into `dict`, adding to what it holds: lines of exactly the family word
// "ipv4" or "ipv6", an interface, a valid MAC and a numeric address (further fields ignored).
// Each address's reverse lookup is started, so that labels find the name later. Then, when
// the listing has no broadcast host but captured flows have seen the broadcast address, the
// broadcast pseudo-host gets the broadcast address of every IPv4 subnet of the up interfaces.
void MacAddressDict(const QString &text, NeighbourDict &dict);
// The same with the pieces that come from the machine given: whether captured flows have seen
// the broadcast address, the interfaces (name with its addresses) to take subnets from, and
// the name lookup to start (none: no lookups).
void MacAddressDict(const QString &text, NeighbourDict &dict, bool broadcastSeen,
                    const QList<QPair<QString, QList<netmask_t>>> &interfaces,
                    const std::function<void(const nadr &)> &startLookup);
// The up interfaces with addresses and their addresses, from a device table.
QList<QPair<QString, QList<netmask_t>>> broadcastInterfaces(const NetworkDevices &devices);
// The broadcast pseudo-host's entries: IPv4 subnets of /30 or shorter only (IPv6 has no
// broadcast address; /31 and /32 have no broadcast host).
QList<neighbour_t> broadcastEntries(const QList<QPair<QString, QList<netmask_t>>> &interfaces);

// One subnet sweep: the host addresses from `first` to `last`.
struct SweepRange {
    nadr first{};
    nadr last{};
    QString firstText, lastText;
};
// A sweep never takes more hosts than this from one subnet (a /22): a VPN's /8 would take
// forty-six hours at one probe every 10 ms.
constexpr int kMaxSweepHosts = 1022;
// The ranges a sweep probes for the local addresses: non-loopback IPv4 subnets, network and
// broadcast address left out. Larger subnets are left out with a line in `skipped`.
QList<SweepRange> sweepRanges(const QList<netmask_t> &local, QStringList *skipped = nullptr);

// The flow endpoints worth one probe after a listing: IPv4 addresses inside a local subnet
// (never its network or broadcast address, never multicast), whose MAC is neither all-zero, nor
// local (`isLocal`), nor a host of `listed`; each address once, in flow order.
QList<nadr> unknownEndpoints(const QList<Flow> &flows, const NeighbourDict &listed,
                             const QList<netmask_t> &local,
                             const std::function<bool(const MACAddress &)> &isLocal);
