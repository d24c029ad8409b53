// The DNS name cache: reverse and forward lookups on queues of their own, bounded in number,
// with answers kept for their time to live.
#include "CacheDNS.h"

#include "ExitGate.h"
#include "Names.h"
#include "PathlarkHelper.h"
#include "Timeval.h"
#include "WrapDispatchQueue.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace
{

using steady = std::chrono::steady_clock;

int64_t usecsLeft(steady::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now()).count();
}

int clampTtl(int ttl)
{
    return std::clamp(ttl, CacheDNS::MIN_TTL, CacheDNS::MAX_TTL);
}

// Whole seconds for the resolver, rounded up; a limit of zero or less still gets one second.
int wholeSeconds(int msecs)
{
    return std::max(1, (std::max(msecs, 0) + 999) / 1000);
}

// Age in whole seconds (truncated) of a time stored with the settable clock.
int64_t ageSeconds(const timeval &when, const timeval &now)
{
    const int64_t usecs =
        (int64_t(now.tv_sec) - when.tv_sec) * 1000000 + (int64_t(now.tv_usec) - when.tv_usec);
    return usecs / 1000000;
}

// Where systemd-resolved runs, its cache is the system's; elsewhere (glibc alone, nscd-less
// containers) there is no system cache to flush.
const char *const RESOLVECTL = "/usr/bin/resolvectl";

bool resolvedRuns()
{
    return QFileInfo::exists(QStringLiteral("/run/systemd/resolve/io.systemd.Resolve")) &&
           QFileInfo(QString::fromLatin1(RESOLVECTL)).isExecutable();
}

} // namespace

CacheDNS &CacheDNS::shared()
{
    // Never destroyed: lookups still queued at exit must find it.
    static CacheDNS *instance = new CacheDNS;
    return *instance;
}

void CacheDNS::endQueriesAtExit()
{
    static const std::stop_callback cancelAtExit(ExitGate::closingToken(),
                                                 [] { dns_cancel_all(); });
}

// Wakes the cache's waits for a lookup as the exit begins: a lookup whose closure had not
// started then never runs, and its caller, on the shared pool, would hold the exit's wait until
// its own limit. The wake takes m_mutex, so a waiter that looked at ExitGate::closing() before
// it cannot miss it; hence it is made before the caller takes m_mutex (one made once the exit
// has begun runs at once) and ended after the caller let go of it (the end of a wake that runs
// waits for it).
class CacheDNS::ExitWake final
{
public:
    explicit ExitWake(CacheDNS &cache)
        : m_wake(ExitGate::closingToken(), [&cache] {
              std::lock_guard<Mutex> hold(cache.m_mutex);
              cache.m_condition.broadcast();
          })
    {
    }

private:
    std::stop_callback<std::function<void()>> m_wake;
};

CacheDNS::CacheDNS() : m_cleaner_repeater(QStringLiteral("dns.cachecleaner")) {}

CacheDNS::~CacheDNS() = default;

QString CacheDNS::forwardKey(int family, const QString &name)
{
    return QString::asprintf("%d_", family) + name;
}

DNSCacheStats CacheDNS::m_stats()
{
    return m_mutex.acquire_block([this] {
        DNSCacheStats s;
        s.total_addr_lookups = m_total_addr_lookups;
        s.total_name_lookups = m_total_name_lookups;
        s.addr_size = int(m_dicts.AddressCache.size());
        s.name_size = int(m_dicts.NameCache.size());
        s.unknown_size = int(m_dicts.UnknownAddressCache.size());
        s.addr_active = m_address_lookups;
        s.name_active = m_name_lookups;
        return s;
    });
}

QString CacheDNS::lookupAddress(const nadr &addr, int msecs, bool async)
{
    const std::optional<QString> text = Names::addressToString(addr);
    if (!text) {
        // No key can be made for an address without a family; there is nothing to show.
        return QString();
    }
    const QString &key = *text;

    m_mutex.acquire();
    const auto cached = [&]() -> std::optional<QString> {
        auto a = m_dicts.AddressCache.constFind(key);
        if (a != m_dicts.AddressCache.constEnd()) {
            return a->name;
        }
        auto u = m_dicts.UnknownAddressCache.constFind(key);
        if (u != m_dicts.UnknownAddressCache.constEnd()) {
            return u->name;
        }
        return std::nullopt;
    };
    const bool canStart =
        !m_dicts.m_address_lookup_set.contains(key) && m_address_lookups < MAX_LOOKUPS;
    auto known = m_dicts.AddressCache.constFind(key);
    if (known != m_dicts.AddressCache.constEnd()) {
        // A name past its time to live is still the best answer there is: it is shown while
        // the new lookup runs, and only that lookup's answer replaces or removes it. Removing
        // it first would show the number for a refresh each time the name expires.
        const QString name = known->name;
        if (canStart && ageSeconds(known->when, Timeval::nowTv()) > known->ttl) {
            startAddressLookup(addr, key, msecs);
        }
        m_mutex.release();
        return name;
    }
    if (auto hit = cached()) {
        m_mutex.release();
        return *hit;
    }
    if (!canStart) {
        m_mutex.release();
        return key;
    }

    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(msecs);
    const std::shared_ptr<bool> done = startAddressLookup(addr, key, msecs);
    if (async) {
        m_mutex.release();
        return key;
    }
    // The lock is let go of for the wake to be made before it and ended after it.
    m_mutex.release();
    const ExitWake wake(*this);
    m_mutex.acquire();
    while (!*done && !ExitGate::closing()) {
        const int64_t left = usecsLeft(deadline);
        if (left <= 0 || !m_condition.wait(m_mutex, left)) {
            if (!*done && usecsLeft(deadline) <= 0) {
                *done = true;
            }
        }
    }
    QString result = cached().value_or(key);
    m_mutex.release();
    return result;
}

// Called with m_mutex held.
std::shared_ptr<bool> CacheDNS::startAddressLookup(const nadr &addr, const QString &key, int msecs)
{
    ++m_address_lookups;
    ++m_total_addr_lookups;
    m_condition.broadcast();
    m_dicts.m_address_lookup_set.insert(key);
    auto done = std::make_shared<bool>(false);
    const int secs = wholeSeconds(msecs);
    WrapDispatchQueue(QStringLiteral("LookupAddress.") + key).async([this, addr, secs, done] {
        m_mutex.acquire();
        doLookupAddress(addr, secs);
        *done = true;
        m_condition.broadcast();
        m_mutex.release();
    });
    return done;
}

// Called with m_mutex held; releases it around the query.
void CacheDNS::doLookupAddress(const nadr &addr, int secs)
{
    const std::optional<QString> text = Names::addressToString(addr);
    if (!text) {
        return;
    }
    const QString &key = *text;
    int ttl = DEFAULT_TTL;
    bool answered = false;
    const std::optional<QString> name =
        m_mutex.release_block([&] { return Names::hostByAddr(addr, secs, ttl, &answered); });
    const timeval now = Timeval::nowTv();
    if (name && !name->isEmpty()) {
        m_dicts.UnknownAddressCache.remove(key);
        m_dicts.AddressCache.insert(key, {*name, now, clampTtl(ttl)});
        // The name is not entered in the forward cache: whoever controls the reverse zone of
        // an address could otherwise make a typed host name lead to that address.
    } else if (answered) {
        m_dicts.UnknownAddressCache.insert(key, {key, now, DEFAULT_TTL});
        m_dicts.AddressCache.remove(key);
    } else if (auto known = m_dicts.AddressCache.find(key); known != m_dicts.AddressCache.end()) {
        // No answer says nothing about the name: a resolver that is down or slow for a while
        // must not turn every name into a number. The name stays and is asked for again soon.
        known->when = now;
        known->ttl = NO_ANSWER_TTL;
    } else {
        m_dicts.UnknownAddressCache.insert(key, {key, now, NO_ANSWER_TTL});
    }
    --m_address_lookups;
    m_dicts.m_address_lookup_set.remove(key);
    m_condition.broadcast();
}

bool CacheDNS::lookupName(const QString &name, int family, int msecs, nadr &addr, bool *busy)
{
    if (busy != nullptr) {
        *busy = false;
    }
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(msecs);
    const QString key = forwardKey(family, name);

    struct Call {
        bool done = false;
        bool failed = true;
        nadr addr{};
    };
    auto call = std::make_shared<Call>();

    const ExitWake wake(*this); // before the lock, and ended after it
    std::lock_guard<Mutex> hold(m_mutex);
    auto hit = m_dicts.NameCache.constFind(key);
    if (hit != m_dicts.NameCache.constEnd()) {
        addr = hit->addr;
        return false;
    }
    if (m_dicts.m_name_lookup_set.contains(key)) {
        if (busy != nullptr) {
            *busy = true;
        }
        return true;
    }
    if (m_name_lookups >= MAX_LOOKUPS && busy != nullptr) {
        // A caller that asks again soon is not held for the whole limit for nothing.
        *busy = true;
        return true;
    }
    if (m_name_lookups < MAX_LOOKUPS) {
        ++m_name_lookups;
        ++m_total_name_lookups;
        m_dicts.m_name_lookup_set.insert(key);
        const int secs = wholeSeconds(msecs);
        WrapDispatchQueue(QStringLiteral("LookupName.") + name)
            .async([this, name, key, family, secs, call] {
                nadr found[16] = {};
                int ttl = DEFAULT_TTL;
                const QByteArray utf8 = name.toUtf8();
                // A name with an embedded zero would be asked cut short: it has no address.
                const int count = utf8.contains('\0')
                                      ? -1
                                      : dns_hostbyname(utf8.constData(), found, 16, secs, &ttl);
                std::lock_guard<Mutex> hold(m_mutex);
                --m_name_lookups;
                m_dicts.m_name_lookup_set.remove(key);
                const timeval now = Timeval::nowTv();
                ttl = clampTtl(ttl);
                bool failed = true;
                nadr result{};
                // An address given as text "resolves" to itself; that text is no name for it
                // and would hide its reverse name until the entry expired.
                const bool numeric = Names::stringToAddress(name).has_value();
                for (int i = 0; i < count; ++i) {
                    const nadr &a = found[i];
                    m_dicts.NameCache.insert(forwardKey(a.family, name), {a, now, ttl});
                    if (a.family == family) {
                        result = a;
                        failed = false;
                    }
                    const std::optional<QString> text = Names::addressToString(a);
                    if (text && !numeric && !m_dicts.AddressCache.contains(*text)) {
                        m_dicts.UnknownAddressCache.remove(*text);
                        m_dicts.AddressCache.insert(*text, {name, now, ttl});
                    }
                }
                if (!call->done) {
                    call->failed = failed;
                    call->addr = result;
                }
                call->done = true;
                m_condition.broadcast();
            });
    }
    while (!call->done) {
        const int64_t left = usecsLeft(deadline);
        if (left <= 0 || ExitGate::closing() ||
            (!m_condition.wait(m_mutex, left) && usecsLeft(deadline) <= 0)) {
            call->done = true;
        }
    }
    if (!call->failed) {
        addr = call->addr;
    }
    return call->failed;
}

void CacheDNS::cleanCaches()
{
    WrapDispatchQueue(QStringLiteral("dns.cachecleaner")).async([this] { doCleanCaches(); });
}

void CacheDNS::doCleanCaches()
{
    std::lock_guard<Mutex> hold(m_mutex);
    const timeval now = Timeval::nowTv();
    const auto sweep = [&now](auto &cache, int64_t stale) {
        for (auto it = cache.begin(); it != cache.end();) {
            if (ageSeconds(it->when, now) > it->ttl + stale) {
                it = cache.erase(it);
            } else {
                ++it;
            }
        }
    };
    // Expired names are served until their new lookup answers (lookupAddress); one that nobody
    // asks for any more goes once it has been stale for MAX_STALE.
    sweep(m_dicts.AddressCache, MAX_STALE);
    sweep(m_dicts.UnknownAddressCache, 0);
    sweep(m_dicts.NameCache, 0);
}

void CacheDNS::flushAll(std::function<void(const FlushResult &)> done)
{
    FlushResult result;
    m_mutex.acquire_block([&] {
        result.removed = int(m_dicts.AddressCache.size() + m_dicts.UnknownAddressCache.size() +
                             m_dicts.NameCache.size());
        m_dicts.AddressCache.clear();
        m_dicts.UnknownAddressCache.clear();
        m_dicts.NameCache.clear();
    });
    result.systemCache = resolvedRuns();
    if (!result.systemCache && !done) {
        return;
    }
    WrapDispatchQueue(QStringLiteral("dns.flush")).async([result, done = std::move(done)]() mutable {
        if (result.systemCache) {
            // Without a helper connection send() answers at once, with an empty text.
            result.systemReply = PathlarkHelper::shared().send(QString::fromLatin1(RESOLVECTL) +
                                                               QStringLiteral(" flush-caches"));
            result.systemFlushed = result.systemReply.startsWith(QStringLiteral("Success"));
        }
        if (done) {
            done(result);
        }
    });
}

QString CacheDNS::FlushResult::cacheText() const
{
    return removed == 1 ? QObject::tr("Pathlark's DNS cache was flushed (1 entry removed).")
                        : QObject::tr("Pathlark's DNS cache was flushed (%1 entries removed).")
                              .arg(removed);
}

QString CacheDNS::FlushResult::systemText() const
{
    if (!systemCache)
        return QObject::tr("This computer keeps no system DNS cache to flush.");
    if (systemFlushed)
        return QObject::tr("The system's DNS cache was flushed too.");
    return QObject::tr("The system's DNS cache could not be flushed: %1")
        .arg(systemReply.isEmpty() ? QObject::tr("the privileged helper is not running")
                                   : systemReply);
}

void CacheDNS::startCleaner(double seconds)
{
    m_cleaner_repeater.start(seconds, [this] { cleanCaches(); });
}

void CacheDNS::stopCleaner()
{
    // Not under m_mutex: stop() waits for a pass in progress, and a pass only queues a sweep.
    m_cleaner_repeater.stop();
}

bool CacheDNS::cleanerRunning()
{
    return m_cleaner_repeater.running();
}

void CacheDNS::storeAddress(const QString &key, const QString &name, const timeval &when, int ttl,
                            bool unknown)
{
    std::lock_guard<Mutex> hold(m_mutex);
    (unknown ? m_dicts.UnknownAddressCache : m_dicts.AddressCache).insert(key, {name, when, ttl});
}

void CacheDNS::storeName(const QString &key, const nadr &addr, const timeval &when, int ttl)
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_dicts.NameCache.insert(key, {addr, when, ttl});
}

QString getHostByAddress(const nadr &addr, int msecs, bool async)
{
    return CacheDNS::shared().lookupAddress(addr, msecs, async);
}
