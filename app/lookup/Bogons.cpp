// Bogon lists: seeding, the daily refresh, loading per family and the verdicts.
#include "Bogons.h"

#include "Defaults.h"
#include "Execute.h"
#include "Files.h"
#include "LineReader.h"
#include "Logger.h"
#include "Names.h"
#include "Path.h"
#include "Timeval.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

const QString BOGON_REFRESH_TIME_KEY = QStringLiteral("BOGON_Refresh_Time");
const QString BOGON_URL_IPV4_KEY = QStringLiteral("BOGON_URL_IPv4");
const QString BOGON_URL_IPV6_KEY = QStringLiteral("BOGON_URL_IPv6");
const QString BOGON_DEFAULT_URL_IPV4 =
    QStringLiteral("https://www.team-cymru.org/Services/Bogons/fullbogons-ipv4.txt");
const QString BOGON_DEFAULT_URL_IPV6 =
    QStringLiteral("https://www.team-cymru.org/Services/Bogons/fullbogons-ipv6.txt");

namespace
{

// Where downloads land before they are checked, inside the cache directory.
const QString STAGING = QStringLiteral(".bogons-download");

// A download address the script may be given: https (the lists are fetched over TLS), or a
// local file for a mirror; never something a program could read as an option.
bool usableUrl(const QString &url)
{
    if (!url.startsWith(QLatin1String("https://")) && !url.startsWith(QLatin1String("file://"))) {
        return false;
    }
    for (const QChar c : url) {
        if (c.unicode() <= ' ' || c.unicode() == 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

// ---- parsing ----

std::optional<netmask_t> parse_bogon_line(const QString &line, int family)
{
    const QString text = line.trimmed();
    if (text.isEmpty() || text.startsWith(QLatin1Char('#'))) {
        return std::nullopt;
    }
    const QStringList pieces = text.split(QLatin1Char('/'));
    if (pieces.size() != 2) {
        return std::nullopt;
    }
    const std::optional<nadr> address = Names::stringToAddress(pieces[0]);
    if (!address || address->family != family) {
        return std::nullopt;
    }
    const QString length = pieces[1];
    const int width = family == AF_INET ? 32 : 128;
    if (length.isEmpty() || length.size() > 3) {
        return std::nullopt;
    }
    int n = 0;
    for (const QChar c : length) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        n = n * 10 + (c.unicode() - '0');
    }
    if (n > width) {
        return std::nullopt;
    }
    return netmask_t{ip_mask(n, *address), n};
}

std::vector<bogon_item> parse_bogon_text(const QString &text, int family)
{
    std::vector<bogon_item> items;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (const std::optional<netmask_t> m = parse_bogon_line(line, family)) {
            items.push_back(bogon_item{*m});
        }
    }
    return items;
}

bool validate_bogon_text(const QString &text, int family, int minimum)
{
    int count = 0;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (!parse_bogon_line(t, family)) {
            return false;
        }
        ++count;
    }
    return count >= minimum;
}

// ---- Bogons ----

Bogons &Bogons::shared()
{
    // Never destroyed: a queued load may still run at exit.
    static Bogons *instance = new Bogons;
    return *instance;
}

Bogons::Bogons() : m_queue(QStringLiteral("loadbogons")) {}

std::optional<QString> Bogons::fileName(int family)
{
    if (family == AF_INET) {
        return QStringLiteral("fullbogons-ipv4.txt");
    }
    if (family == AF_INET6) {
        return QStringLiteral("fullbogons-ipv6.txt");
    }
    return std::nullopt;
}

AtomicBool &Bogons::loadedFlag(int family)
{
    return family == AF_INET ? m_ip_4_loaded : m_ip_6_loaded;
}

bool Bogons::checking()
{
    Bogons &b = shared();
    return b.m_mutex.acquire_block([&b] { return b.m_initialised && b.m_check; });
}

void Bogons::setChecking(bool on)
{
    std::lock_guard<Mutex> hold(m_mutex);
    if (on) {
        initialise();
    }
    m_check = on;
}

void Bogons::initialise()
{
    if (m_initialised) {
        return;
    }
    m_ip_4_loaded.setValue(false);
    m_ip_6_loaded.setValue(false);
    setupCacheFiles();
    m_initialised = true;
}

void Bogons::setupCacheFiles()
{
    const std::optional<QString> dir = Path::cache();
    if (!dir || dir->isEmpty()) {
        return;
    }
    for (const int family : {AF_INET, AF_INET6}) {
        const QString name = *fileName(family);
        const QString path = *dir + QLatin1Char('/') + name;
        if (!QFileInfo::exists(path) &&
            CopyResourceFile(QFileInfo(name).completeBaseName(), QStringLiteral("txt"), path)) {
            log(QStringLiteral("Bogons: cannot copy the seed list to ") + path);
        }
    }
    const Timeval last =
        Defaults::shared().loadTimeval(BOGON_REFRESH_TIME_KEY, Timeval::fromUsec(0));
    if (last.elapsed() > REFRESH_USECS) {
        // The download runs on the load queue, outside the lock and off the GUI thread; loads
        // queued after it read the fresh files.
        const QString cacheDir = *dir;
        m_queue.async([this, cacheDir] { refreshAll(cacheDir); });
    }
}

void Bogons::refreshAll(const QString &cacheDir)
{
    Defaults &defaults = Defaults::shared();
    refreshBogonList(defaults.loadString(BOGON_URL_IPV4_KEY, BOGON_DEFAULT_URL_IPV4), cacheDir,
                     AF_INET);
    refreshBogonList(defaults.loadString(BOGON_URL_IPV6_KEY, BOGON_DEFAULT_URL_IPV6), cacheDir,
                     AF_INET6);
    // Whatever came of it: a failing download is tried again a day later.
    defaults.saveTimeval(BOGON_REFRESH_TIME_KEY, Timeval());
}

bool Bogons::refreshBogonList(const QString &url, const QString &cacheDir, int family)
{
    const std::optional<QString> name = fileName(family);
    const std::optional<QString> script = Path::script(QStringLiteral("refreshbogonlist.sh"));
    if (!name || !script) {
        return false;
    }
    if (!usableUrl(url)) {
        log(QStringLiteral("Bogons: refusing the download address ") + url);
        return false;
    }
    const QString staging = cacheDir + QLatin1Char('/') + STAGING;
    if (!QDir().mkpath(staging)) {
        return false;
    }
    const QString downloaded = staging + QLatin1Char('/') + *name;
    QFile::remove(downloaded);
    int status = -1;
    const QString output =
        Execute(QStringLiteral("/bin/sh"), {*script, url, staging, *name}, &status);
    log(QStringLiteral("refreshbogonlist.sh %1: status %2 %3")
            .arg(url)
            .arg(status)
            .arg(output.trimmed()));

    bool replaced = false;
    QFile file(downloaded);
    if (status == 0 && file.open(QIODevice::ReadOnly)) {
        // The full IPv6 list runs to some megabytes; anything far beyond is not a list.
        const QByteArray bytes = file.read(64 * 1024 * 1024);
        file.close();
        if (validate_bogon_text(QString::fromUtf8(bytes), family, MIN_DOWNLOADED_PREFIXES)) {
            const QString target = cacheDir + QLatin1Char('/') + *name;
            replaced = std::rename(QFile::encodeName(downloaded).constData(),
                                   QFile::encodeName(target).constData()) == 0;
        } else {
            log(QStringLiteral("Bogons: the download of %1 is not a bogon list; the old list stays")
                    .arg(url));
        }
    }
    QFile::remove(downloaded);
    return replaced;
}

void Bogons::installFamily(int family, std::vector<bogon_item> items)
{
    std::lock_guard<Mutex> hold(m_mutex);
    std::erase_if(m_bogons, [family](const bogon_item &i) { return i.mask.addr.family == family; });
    m_bogons.insert(m_bogons.end(), items.begin(), items.end());
    std::sort(m_bogons.begin(), m_bogons.end());
    // Verdicts of this family were given without its list.
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        const std::optional<nadr> a = Names::stringToAddress(it.key());
        it = a && a->family == family ? m_cache.erase(it) : std::next(it);
    }
}

void Bogons::loadBogonData(int family)
{
    if (!fileName(family) || loadedFlag(family).value()) {
        return;
    }
    // Parsed aside, then merged and sorted in one locked step: a lookup never searches a
    // half-built list.
    std::vector<bogon_item> items;
    if (const std::optional<QString> dir = Path::cache()) {
        LineReader reader(*dir + QLatin1Char('/') + *fileName(family));
        while (const std::optional<QString> line = reader.readline()) {
            if (const std::optional<netmask_t> m = parse_bogon_line(*line, family)) {
                items.push_back(bogon_item{*m});
            }
        }
    }
    installFamily(family, std::move(items));
    loadedFlag(family).setValue(true);
}

bool Bogons::check(const nadr &address)
{
    std::lock_guard<Mutex> hold(m_mutex);
    if (!m_initialised || !m_check) {
        return false;
    }
    const std::optional<QString> text = Names::addressToString(address);
    if (text) {
        auto hit = m_cache.constFind(*text);
        if (hit != m_cache.constEnd()) {
            return hit->isbogon;
        }
    }
    if (address.family != AF_INET && address.family != AF_INET6) {
        return false;
    }
    if (!loadedFlag(address.family).value()) {
        const int family = address.family;
        m_queue.async([this, family] { loadBogonData(family); });
        return false;
    }
    if (m_bogons.empty()) {
        return false;
    }
    bool found = false;
    ptrdiff_t lo = 0, hi = ptrdiff_t(m_bogons.size()) - 1;
    while (lo <= hi) {
        const ptrdiff_t mid = (lo + hi) / 2;
        const netmask_t &m = m_bogons[size_t(mid)].mask;
        const int r = ip_match(m.prefixlen, address, m.addr);
        if (r == 0) {
            found = true;
            break;
        }
        if (r < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    if (text) {
        if (m_cache.size() >= MAX_VERDICTS) {
            m_cache.clear();
        }
        m_cache.insert(*text, bogon_cache_item{found});
    }
    return found;
}

void Bogons::waitForQueue()
{
    m_queue.sync([] {});
}

size_t Bogons::count()
{
    return m_mutex.acquire_block([this] { return m_bogons.size(); });
}

void Bogons::reset()
{
    waitForQueue();
    std::lock_guard<Mutex> hold(m_mutex);
    m_bogons.clear();
    m_cache.clear();
    m_ip_4_loaded.setValue(false);
    m_ip_6_loaded.setValue(false);
    m_initialised = false;
    m_check = false;
}

bool isbogon(const nadr &address)
{
    return Bogons::shared().check(address);
}
