// The geolocation service: cache, database path, throttled web path, local networks.
#include "GeoLocation.h"

#include <chrono>
#include <cmath>

#include <QUrl>

#include "Bogons.h"
#include "CurrentLocation.h"
#include "ExternalIP.h"
#include "GetUrl.h"
#include "Names.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "SettingsSnapshot.h"

namespace
{
// An answer is one line of a dozen short fields; more is not an answer.
constexpr qint64 kMaxAnswerBytes = 4096;

int64_t steadyUsec()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A strict decimal reading of an answer field: the whole text must be the number.
std::optional<double> toDouble(const QString &field)
{
    bool ok = false;
    const double v = field.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return v;
}
} // namespace

bool LocationRec::operator==(const LocationRec &other) const
{
    return ip_compare(netmask.addr, other.netmask.addr) == 0;
}

size_t LocationRec::hashValue() const
{
    return hash32(&netmask.addr, sizeof netmask.addr) & 0xffffffffu;
}

size_t qHash(const LocationRec &rec, size_t seed)
{
    return rec.hashValue() ^ seed;
}

GeoLocation &GeoLocation::shared()
{
    // Never destroyed: queued lookups may still refer to it while the process exits.
    static GeoLocation *instance = new GeoLocation;
    return *instance;
}

GeoLocation::GeoLocation(std::unique_ptr<GeoGrid> grid)
    : m_location_queue(QStringLiteral("org.pathlark.location"))
{
    m_interface_update = Timeval();
    UpdateLocalNets();
    m_grid = grid ? std::move(grid) : std::make_unique<GeoGrid>();
}

GeoLocation::~GeoLocation()
{
    waitforlocate();
    drainQueue();
}

void GeoLocation::drainQueue()
{
    m_location_queue.sync([] {});
}

bool GeoLocation::usesDatabase()
{
    return m_mutex.acquire_block([&] { return m_use_mmdb; });
}

std::optional<LocationRec> GeoLocation::locate(nadr addr, int masklen, int timeout)
{
    const std::optional<QString> key = Names::addressToString(addr);
    if (!key)
        return std::nullopt;
    if (isbogon(addr))
        return std::nullopt;
    m_mutex.acquire();
    LocationRec rec;
    bool error = false;
    if (cache_lookup(addr, masklen, rec, error)) {
        m_mutex.release();
        return error ? std::nullopt : std::optional<LocationRec>(rec);
    }
    if (m_use_mmdb) {
        const bool failed = locateMMDB(addr, masklen, rec);
        m_mutex.release();
        return failed ? std::nullopt : std::optional<LocationRec>(rec);
    }
    if (m_lookupset.contains(*key)) {
        m_mutex.release();
        return std::nullopt;
    }
    // The server is the one set when the lookup was asked for: the request never has to reach
    // the GUI thread, which at shutdown waits for it.
    const QString server = SettingsSnapshot::current()->geoServer;
    const uint64_t ticket = m_next_ticket++;
    m_lookupset.insert(*key);
    m_pending.insert(*key, ticket);
    m_stats.m_queued += 1;
    m_mutex.release();
    m_location_queue.async([this, addr, masklen, timeout, server, ticket] {
        do_locate_async(addr, masklen, timeout, server, ticket);
    });
    return std::nullopt;
}

bool GeoLocation::cache_lookup(nadr addr, int masklen, LocationRec &rec, bool &error)
{
    if (is_local_address(addr)) {
        const CurrentLocation::Position here = CurrentLocation::published();
        if (here.have_location) {
            rec = here.location;
            rec.netmask.addr = addr;
            rec.netmask.prefixlen = masklen;
            if (here.have_place && !m_current_place_isloaded) {
                m_grid->addPlace(here.place);
                m_current_place_isloaded = true;
            }
            error = false;
            return true;
        }
    }
    const std::optional<QString> key = Names::addressToString(addr);
    if (!key)
        return false;
    m_stats.m_lookups += 1;
    error = false;
    rec = LocationRec();
    cache_entry *entry = m_cache.find(*key);
    if (entry == nullptr)
        return false;
    if (entry->error && double(entry->when.elapsed()) / 1000000.0 > FAILURE_AGE) {
        m_cache.remove(*key);
        return false;
    }
    m_stats.m_hits += 1;
    rec = entry->ip_location;
    error = entry->error;
    if (!entry->error) {
        // Good entries age from their last use: the hit makes this the newest entry.
        cache_entry fresh{Timeval(), false, entry->address, entry->ip_location};
        m_cache.set(*key, std::move(fresh));
    }
    return true;
}

void GeoLocation::cache_store(const QString &key, const LocationRec &rec, bool failed)
{
    m_cache.set(key, cache_entry{Timeval(), failed, key, rec});
}

bool GeoLocation::is_local_address(nadr addr)
{
    UpdateLocalNets();
    if (addr.family == AF_INET) {
        const std::optional<nadr> external = ExternalIP::shared().externalAddress();
        if (external && ip_compare(*external, addr) == 0)
            return true;
    }
    for (const netmask_t &net : m_interface_nets)
        if (ip_match(net.prefixlen, addr, net.addr) == 0)
            return true;
    return false;
}

void GeoLocation::UpdateLocalNets()
{
    if (m_interface_update.elapsed() < 0)
        return;
    m_interface_update = Timeval() + LOCAL_NETS_USECS;
    std::shared_ptr<const NetworkDevices> devices = NetworkConfigMonitor::shared().currentDevices();
    QList<netmask_t> nets;
    if (devices) {
        nets = devices->getlocaladdresses();
    } else {
        NetworkDevices fresh;
        fresh.scandevices();
        nets = fresh.getlocaladdresses();
    }
    if (!nets.isEmpty())
        m_interface_nets = nets;
}

bool GeoLocation::locateMMDB(nadr addr, int masklen, LocationRec &rec)
{
    const std::optional<QString> key = Names::addressToString(addr);
    if (!key)
        return true;
    const std::optional<QString> answer = MaxmindDB::lookup(addr);
    if (!answer || answer->isEmpty())
        return true; // no database: nothing cached, the next call asks again
    const bool failed = store_geoip(addr, masklen, *answer, rec);
    cache_store(*key, rec, failed);
    m_stats.m_fetched += 1;
    return failed;
}

void GeoLocation::do_locate_async(nadr addr, int masklen, int timeout, const QString &server,
                                  uint64_t ticket)
{
    const std::optional<QString> key = Names::addressToString(addr);
    const bool dropped = m_mutex.acquire_block([&] {
        if (!key || m_pending.value(*key) != ticket)
            return true;
        m_pending.remove(*key);
        m_inflight += 1;
        return false;
    });
    if (dropped)
        return;
    const int64_t start = steadyUsec();
    locate_async(addr, masklen, timeout, server);
    m_mutex.acquire_block([&] {
        m_inflight -= 1;
        m_condition.broadcast();
        // At most ten requests a second reach the server.
        for (int64_t left = THROTTLE_USECS - (steadyUsec() - start); left > 0;
             left = THROTTLE_USECS - (steadyUsec() - start))
            m_condition.wait(m_mutex, left);
    });
}

void GeoLocation::locate_async(nadr addr, int masklen, int timeout, const QString &server)
{
    const std::optional<QString> key = Names::addressToString(addr);
    if (!key)
        return;
    int status = 0;
    const std::optional<QByteArray> body =
        geturl(QUrl(server + QStringLiteral("?ip=") + *key), timeout, kMaxAnswerBytes, &status);
    LocationRec rec;
    m_mutex.acquire_block([&] {
        bool failed = true;
        if (body && status == 200)
            failed = store_geoip(addr, masklen, QString::fromUtf8(*body), rec);
        if (failed)
            rec = LocationRec();
        m_lookupset.remove(*key);
        cache_store(*key, rec, failed);
        m_stats.m_queued -= 1;
        m_stats.m_fetched += 1;
        m_condition.broadcast();
    });
}

bool GeoLocation::parse_geoip(nadr addr, int masklen, const QString &text, LocationRec &rec,
                              PlaceRec *place)
{
    const QStringList raw = text.split(u'|');
    if (raw.size() <= 8)
        return true;
    QStringList fields;
    for (const QString &f : raw)
        fields.append(f.trimmed());
    // Coordinates come from outside: only finite numbers on the globe are positions.
    const std::optional<double> latitude = toDouble(raw[6]);
    const std::optional<double> longitude = toDouble(raw[7]);
    if (!latitude || !longitude)
        return true;
    if (!LatLong(*latitude, *longitude).isValid())
        return true;
    double accuracy = toDouble(raw[8].trimmed()).value_or(0);
    if (!std::isfinite(accuracy) || accuracy < 0)
        accuracy = 0;
    if (fields[1].isEmpty())
        return true;
    if (place != nullptr)
        *place =
            PlaceRec{*latitude, *longitude, fields[1], fields[2], fields[3], fields[4], fields[5]};
    rec = LocationRec();
    rec.netmask.addr = addr;
    rec.netmask.prefixlen = masklen;
    rec.latlong = LatLong(*latitude, *longitude);
    rec.accuracy = accuracy;
    return false;
}

bool GeoLocation::store_geoip(nadr addr, int masklen, const QString &text, LocationRec &rec)
{
    PlaceRec place;
    const bool failed = parse_geoip(addr, masklen, text, rec, &place);
    if (failed)
        return true;
    // Most answers name a position the grid already holds in the same cell; the grid would
    // find that only by scanning the cell, so the exact lookup answers first.
    const std::optional<PlaceRec> known = m_grid->findPlace(rec.latlong);
    if (!known || GeoGrid::indexes(known->latitude, known->longitude) !=
                      GeoGrid::indexes(place.latitude, place.longitude))
        m_grid->addPlace(place);
    return false;
}

PlaceRec GeoLocation::findplace(const LocationRec &loc)
{
    return m_mutex.acquire_block(
        [&] { return m_grid->findPlace(loc.latlong).value_or(PlaceRec()); });
}

QString GeoLocation::phys_addr(const LocationRec &loc)
{
    return m_mutex.acquire_block([&] {
        const std::optional<PlaceRec> p = m_grid->findPlace(loc.latlong);
        return p ? p->stringValue() : QString();
    });
}

std::optional<PlaceRec> GeoLocation::nearest(LatLong latlong)
{
    return m_mutex.acquire_block([&] { return m_grid->findNearest(latlong); });
}

QList<PlaceRegion> GeoLocation::placeRegions()
{
    return m_mutex.acquire_block([&] { return m_grid->placeRegions(); });
}

LocationStats GeoLocation::get_stats()
{
    return m_mutex.acquire_block([&] {
        LocationStats s = m_stats;
        s.m_networks = int64_t(m_cache.count());
        s.m_places = m_grid->placeCount();
        return s;
    });
}

void GeoLocation::purge(int64_t age)
{
    m_mutex.acquire_block([&] {
        if (age == 0) {
            m_cache.clear();
            m_grid->clear();
            m_current_place_isloaded = false;
            return;
        }
        m_cache.delete_until(
            [age](const QString &, const cache_entry &e) { return e.when.elapsed() / 1000 < age; });
    });
}

void GeoLocation::waitforlocate()
{
    m_mutex.acquire_block([&] {
        // Lookups not started yet are dropped: they answer nothing, so a later locate asks again.
        for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
            m_lookupset.remove(it.key());
            m_stats.m_queued -= 1;
        }
        m_pending.clear();
        m_condition.broadcast();
        while (m_inflight > 0)
            m_condition.wait(m_mutex, -1);
    });
}

void GeoLocation::SetupMMDB(bool use, bool refresh, int interval)
{
    m_setup_stopped.store(false);
    m_location_queue.async([this, use, refresh, interval] {
        // The reader's own lock keeps lookups out while it closes and opens.
        MaxmindDB::setup(use, refresh, interval, [this] { return m_setup_stopped.load(); });
        m_mutex.acquire_block([&] { m_use_mmdb = use; });
    });
}

std::optional<LocationRec> FindLocation(nadr addr, int timeout)
{
    const auto settings = SettingsSnapshot::current();
    const int masklen = addr.family == AF_INET ? settings->ipv4Mask : settings->ipv6Mask;
    return GeoLocation::shared().locate(ip_mask(masklen, addr), masklen, timeout);
}
