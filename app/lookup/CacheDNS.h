// CacheDNS.shared(): the application's one cache of host names and addresses. Displays ask it
// for the name of an address on every refresh and get an answer at once from the caches; what
// is not cached is looked up in the background, one serial queue per lookup, at most 32 reverse
// and 32 forward lookups at a time. Entries keep the answer's time to live (at least a minute)
// and are swept every 5 s by the cleaner repeater; an expired name is still shown until the
// lookup that its expiry starts has answered that there is none.
#pragma once

#include "Condition.h"
#include "Mutex.h"
#include "Repeater.h"
#include "nadr.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

#include <sys/time.h>

struct DNSCacheStats {
    int total_addr_lookups = 0;
    int total_name_lookups = 0;
    int addr_size = 0;
    int name_size = 0;
    int unknown_size = 0;
    int addr_active = 0;
    int name_active = 0;
};

class CacheDicts final
{
public:
    struct CacheAddressEntry {
        QString name;
        timeval when{};
        int ttl = 0;
    };
    struct CacheNameEntry {
        nadr addr{};
        timeval when{};
        int ttl = 0;
    };

    QSet<QString> m_address_lookup_set;
    // Names found by reverse lookups, and addresses learned from forward lookups.
    QHash<QString, CacheAddressEntry> AddressCache;
    // Reverse lookups that found no name (or, for a shorter time, got no answer); the entry's
    // name is the address text itself.
    QHash<QString, CacheAddressEntry> UnknownAddressCache;
    QSet<QString> m_name_lookup_set;
    // Forward answers under "<family>_<name>".
    QHash<QString, CacheNameEntry> NameCache;
};

class CacheDNS
{
public:
    static CacheDNS &shared();
    virtual ~CacheDNS();
    // From the launch on, the exit's start (ExitGate::closingToken) ends every name query under
    // way, the cache's and others' (on the shared pool, they would hold the exit's wait until
    // their limits), and fails those asked after it. The cache's own waits for a lookup end
    // then whether or not this was called.
    static void endQueriesAtExit();

    static constexpr int MAX_LOOKUPS = 32;
    static constexpr int DEFAULT_TTL = 300;
    // The longest time to live kept: an answer without one (or with an absurd one) must not pin
    // an entry for the life of the application.
    static constexpr int MAX_TTL = 86400;
    // The shortest time a found name or address is kept, whatever its answer's time to live:
    // resolvers of home routers give their local names 0, and a display that asks every second
    // would otherwise show the name and the number by turns and ask the same question each time.
    static constexpr int MIN_TTL = 60;
    // How soon a reverse lookup that got no answer (a time-out, a failed server, no server) is
    // asked again. It is no "no such name", which is kept for DEFAULT_TTL: a name already
    // known stays shown meanwhile, an address without one shows its text.
    static constexpr int NO_ANSWER_TTL = 30;
    static constexpr double CLEAN_INTERVAL = 5.0;
    // How long past its time to live a name nobody asks for again is kept. A name that is
    // asked for is shown until the lookup its expiry started has answered.
    static constexpr int MAX_STALE = 3600;

    virtual DNSCacheStats m_stats();
    // Queues one sweep of expired entries on a queue of its own.
    virtual void cleanCaches();
    // The sweep itself: removes every entry whose age in whole seconds exceeds its ttl (names
    // found by lookups: its ttl and MAX_STALE).
    virtual void doCleanCaches();

    // The name of an address, or its numeric text while none is known. With async false the
    // caller waits up to msecs for a lookup this call started, and no longer than until the
    // exit begins.
    QString lookupAddress(const nadr &addr, int msecs, bool async);
    // Forward lookup of a name for one family. False when addr was filled; true when no
    // address of that family is available (not found, failed, in flight, or out of time).
    // busy, when given, is set when the answer came without a lookup of this call: the name's
    // lookup was already in flight or the lookup limit was reached (then this call returns at
    // once instead of waiting out msecs), so asking again soon may find the address. The exit's
    // start ends the wait (true, no address).
    bool lookupName(const QString &name, int family, int msecs, nadr &addr, bool *busy = nullptr);
    // What a flush did: the entries it removed, and whether the system's resolver cache (where
    // one runs) was dropped too, with the helper's answer when it was not.
    struct FlushResult {
        int removed = 0;
        bool systemCache = false; // a system cache runs here
        bool systemFlushed = false;
        QString systemReply;
        // What was done, in the user's words: Pathlark's caches, then the system's.
        QString cacheText() const;
        QString systemText() const;
    };
    // Empties the three caches at once, then asks the system's resolver to drop its cache on a
    // queue of its own (the helper may take long; no lock is held meanwhile). done, when given,
    // is called on that queue once both are done.
    void flushAll(std::function<void(const FlushResult &)> done = {});

    // The cleaner: started at launch every 5 s, stopped at termination.
    void startCleaner(double seconds = CLEAN_INTERVAL);
    void stopCleaner();
    bool cleanerRunning();

    // The forward key "<family>_<name>".
    static QString forwardKey(int family, const QString &name);

    // For tests and the benchmark: puts an entry in a cache as a lookup would.
    void storeAddress(const QString &key, const QString &name, const timeval &when, int ttl,
                      bool unknown);
    void storeName(const QString &key, const nadr &addr, const timeval &when, int ttl);

protected:
    CacheDNS();

private:
    class ExitWake;
    void doLookupAddress(const nadr &addr, int secs);
    // Starts the reverse lookup of key on a queue of its own (m_mutex held); the flag is set
    // when it has ended.
    std::shared_ptr<bool> startAddressLookup(const nadr &addr, const QString &key, int msecs);

    CacheDicts m_dicts;
    // Guards every field of CacheDNS and m_dicts; taken after the tool window's lock. Never
    // held across a query, a helper request or a wait for the GUI thread.
    Mutex m_mutex;
    Condition m_condition;
    int m_address_lookups = 0;
    int m_name_lookups = 0;
    int m_total_addr_lookups = 0;
    int m_total_name_lookups = 0;
    Repeater m_cleaner_repeater;
};

// The name of an address for display: CacheDNS.shared().lookupAddress with the same arguments.
QString getHostByAddress(const nadr &addr, int msecs, bool async);
