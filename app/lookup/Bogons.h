// Bogon lists: addresses that should never appear on the public Internet (reserved, private,
// unallocated), from two prefix lists in the cache directory, "fullbogons-ipv4.txt" and
// "fullbogons-ipv6.txt". The lists are seeded from the application's resources, refreshed at
// most once a day by refreshbogonlist.sh (the download addresses are settings), loaded per
// family on first use on a queue of their own and searched by binary search. Off until the
// user enables bogon checking.
#pragma once

#include "AtomicBool.h"
#include "Mutex.h"
#include "WrapDispatchQueue.h"
#include "nadr.h"

#include <QHash>
#include <QString>

#include <optional>
#include <vector>

// One prefix of a list: the network address (already masked) and its length. Items order by
// network address alone, IPv4 before IPv6.
struct bogon_item {
    netmask_t mask;
    bool operator<(const bogon_item &other) const
    {
        return ip_compare(mask.addr, other.mask.addr) < 0;
    }
    bool operator==(const bogon_item &other) const
    {
        return ip_compare(mask.addr, other.mask.addr) == 0;
    }
};

struct bogon_cache_item {
    bool isbogon = false;
};

// Settings.
extern const QString BOGON_REFRESH_TIME_KEY; // "BOGON_Refresh_Time"
extern const QString BOGON_URL_IPV4_KEY;
extern const QString BOGON_URL_IPV6_KEY;
extern const QString BOGON_DEFAULT_URL_IPV4;
extern const QString BOGON_DEFAULT_URL_IPV6;

class Bogons final
{
public:
    static Bogons &shared();

    static constexpr int64_t REFRESH_USECS = 86400LL * 1000000; // a day
    // A downloaded list with fewer prefixes than this is taken for a broken download.
    static constexpr int MIN_DOWNLOADED_PREFIXES = 10;
    // Remembered verdicts; the cache starts afresh when it is full.
    static constexpr int MAX_VERDICTS = 65536;

    // The list file of a family ("fullbogons-ipv4.txt", "fullbogons-ipv6.txt"); none for
    // another family.
    static std::optional<QString> fileName(int family);

    // Prepares the cache files and queues the refresh when due; the first call in a run does
    // the work. Called with m_mutex held.
    void initialise();
    // The General pane's switch: initialises when turned on, then sets m_check.
    void setChecking(bool on);
    // Prepared and switched on.
    static bool checking();

    // The verdict for one address (see isbogon).
    bool check(const nadr &address);

    // Loads a family's list on the calling thread unless it is loaded already (the work of the
    // load queued by check).
    void loadBogonData(int family);
    // Downloads one list with the refresh script into a staging folder and, when it validates,
    // puts it in place of the list in the cache directory. True when the list was replaced.
    bool refreshBogonList(const QString &url, const QString &cacheDir, int family);

    // For tests: waits until every queued load and refresh has run.
    void waitForQueue();
    // Prefixes loaded now, both families.
    size_t count();
    // Forgets every run state: lists, verdicts, flags (tests start each case afresh with it).
    void reset();

    std::vector<bogon_item> m_bogons;
    QHash<QString, bogon_cache_item> m_cache;
    WrapDispatchQueue m_queue;
    Mutex m_mutex; // guards m_bogons, m_cache, m_initialised and m_check
    AtomicBool m_ip_4_loaded;
    AtomicBool m_ip_6_loaded;
    bool m_initialised = false;
    bool m_check = false;

private:
    Bogons();
    AtomicBool &loadedFlag(int family);
    void setupCacheFiles();
    void refreshAll(const QString &cacheDir);
    // Puts a parsed family in place of the family's items, sorted, in one locked step.
    void installFamily(int family, std::vector<bogon_item> items);
};

// The bogon verdict of an address: false when checking is off, when the address's list is not
// loaded yet, or when no prefix holds the address.
bool isbogon(const nadr &address);

// Parsers of the list files (also fuzzed). A line is a prefix of the family, a "#" comment or
// empty; parse_bogon_line gives the masked prefix of a prefix line and none otherwise.
std::optional<netmask_t> parse_bogon_line(const QString &line, int family);
// The prefixes of a list text, skipping what does not parse.
std::vector<bogon_item> parse_bogon_text(const QString &text, int family);
// A downloaded list is taken only when every line is a prefix of the family, a comment or empty,
// and it holds at least `minimum` prefixes.
bool validate_bogon_text(const QString &text, int family, int minimum);
