// GeoLocation::shared(): where networks are. An address, masked to a prefix length, is located
// from the GeoLite2 City database (a local read) or from a geolocation web server (queued, one
// request per 100 ms), and the answer is cached by the text of the masked address; failures are
// cached for 300 s. Every answer's place goes into the place grid. Callers never wait for the
// network: a lookup the cache cannot answer gives nothing now and the answer on a later call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include "Condition.h"
#include "GeoGrid.h"
#include "LRUDictionary.h"
#include "LatLong.h"
#include "MaxmindDB.h"
#include "Mutex.h"
#include "Timeval.h"
#include "WrapDispatchQueue.h"
#include "nadr.h"

// A located network: the masked address with the caller's prefix length, its position and the
// accuracy radius in kilometres (0 when the answer gave none). Equal, and hashed alike, by the
// network address alone.
struct LocationRec {
    netmask_t netmask{};
    LatLong latlong;
    double accuracy = 0;

    bool operator==(const LocationRec &other) const;
    bool operator!=(const LocationRec &other) const { return !(*this == other); }
    size_t hashValue() const;
};

size_t qHash(const LocationRec &rec, size_t seed = 0);
template <> struct std::hash<LocationRec> {
    size_t operator()(const LocationRec &rec) const { return rec.hashValue(); }
};

struct LocationStats {
    int64_t m_networks = 0; // entries in the cache
    int64_t m_places = 0;   // places in the place grid
    int64_t m_queued = 0;   // web lookups queued and not yet finished
    int64_t m_lookups = 0;  // cache lookups of addresses not answered as local
    int64_t m_hits = 0;     // cache lookups that found a valid entry (good or failed)
    int64_t m_fetched = 0;  // answers stored (database answers parsed, web requests finished)
};

class GeoLocation
{
public:
    static constexpr double FAILURE_AGE = 300.0;          // seconds a failure is remembered
    static constexpr int64_t THROTTLE_USECS = 100000;     // one web request per 100 ms
    static constexpr int64_t LOCAL_NETS_USECS = 30000000; // local networks refreshed every 30 s

    static GeoLocation &shared();

    // A service of its own (tests, benchmarks); the grid is the application's unless given.
    explicit GeoLocation(std::unique_ptr<GeoGrid> grid = {});
    virtual ~GeoLocation();
    GeoLocation(const GeoLocation &) = delete;
    GeoLocation &operator=(const GeoLocation &) = delete;

    // The location of the network addr/masklen (addr already masked), or nothing for now.
    // timeout is the web request's time limit in milliseconds. Never waits for the network.
    virtual std::optional<LocationRec> locate(nadr addr, int masklen, int timeout);
    PlaceRec findplace(const LocationRec &loc);
    QString phys_addr(const LocationRec &loc);
    std::optional<PlaceRec> nearest(LatLong latlong);
    QList<PlaceRegion> placeRegions();
    virtual LocationStats get_stats();
    // Drops cache entries written age milliseconds ago or earlier; 0 empties the cache and the
    // grid.
    virtual void purge(int64_t age);
    // Returns when no web lookup is in flight. Lookups queued and not yet started are dropped
    // (they answer nothing and are asked again by a later locate): shutdown waits only for the
    // request on the wire.
    void waitforlocate();
    // Closes the database, prepares it (refresh, open) on the location queue, then switches
    // between the database (use) and the web server.
    void SetupMMDB(bool use, bool refresh, int interval);
    // The quit, before drainQueue: a set-up under way stops copying the bundled database (the
    // next launch copies it again) or ends its refresh's download (the old database stays), and
    // queued ones do nothing. SetupMMDB starts afresh.
    void stopSetup() { m_setup_stopped.store(true); }

    // Reads a "|"-joined nine-field answer: false and a record when it is good; true (failed)
    // when it has fewer than nine fields, no country code, or a position that is not a finite
    // number on the globe. The place of a good answer is filled into `place` when one is given.
    static bool parse_geoip(nadr addr, int masklen, const QString &text, LocationRec &rec,
                            PlaceRec *place);

    // Runs every queued closure of the location queue and waits for them: the quit, after
    // waitforlocate, so that no database set-up outlives the application; and tests.
    void drainQueue();
    bool usesDatabase();
    GeoGrid &grid() { return *m_grid; }

    struct cache_entry {
        Timeval when;
        bool error = false;
        QString address;
        LocationRec ip_location;
    };

protected:
    virtual void UpdateLocalNets();
    virtual bool locateMMDB(nadr addr, int masklen, LocationRec &rec);
    virtual void locate_async(nadr addr, int masklen, int timeout, const QString &server);
    virtual void do_locate_async(nadr addr, int masklen, int timeout, const QString &server,
                                 uint64_t ticket);

private:
    bool cache_lookup(nadr addr, int masklen, LocationRec &rec, bool &error);
    void cache_store(const QString &key, const LocationRec &rec, bool failed);
    bool is_local_address(nadr addr);
    bool store_geoip(nadr addr, int masklen, const QString &text, LocationRec &rec);

    Mutex m_mutex; // guards every field below, and orders the database lookups
    Condition m_condition;
    // Before the queue, whose closures read it.
    std::atomic<bool> m_setup_stopped{false};
    WrapDispatchQueue m_location_queue;
    LRUDictionary<QString, cache_entry> m_cache;
    QSet<QString> m_lookupset;
    std::unique_ptr<GeoGrid> m_grid;
    LocationStats m_stats;
    Timeval m_interface_update;
    QList<netmask_t> m_interface_nets;
    bool m_current_place_isloaded = false;
    bool m_use_mmdb = true;
    MaxmindDB m_maxmind;
    // Web lookups queued and not yet started, by key, with the ticket of their queued closure;
    // waitforlocate drops them, and a closure whose ticket is gone does nothing.
    QHash<QString, uint64_t> m_pending;
    uint64_t m_next_ticket = 1;
    int m_inflight = 0;
};

// Locates addr with the prefix length of its family from the settings (24 and 64 by default).
std::optional<LocationRec> FindLocation(nadr addr, int timeout);
