// AS-number lookups through dig and whois, run with argument vectors (never a shell), and the
// parsers of their answers.
#include "CacheASN.h"

#include "Bogons.h"
#include "Constants.h"
#include "Defaults.h"
#include "Execute.h"
#include "ExitGate.h"
#include "Names.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stop_token>

const QString ASN_ORIGIN = QStringLiteral("origin");
const QString ASN_ORIGIN6 = QStringLiteral("origin6");
const QString ASN_PEER = QStringLiteral("peer");

const QString ASN_ZONE_KEY = QStringLiteral("ASN_Zone");
const QString ASN_WHOIS_KEY = QStringLiteral("ASN_WhoisServer");
const QString ASN_DEFAULT_ZONE = QStringLiteral("asn.cymru.com");
const QString ASN_DEFAULT_WHOIS = QStringLiteral("whois.radb.net");

namespace
{

using steady = std::chrono::steady_clock;

QString tr(const char *text)
{
    return QCoreApplication::translate("CacheASN", text);
}

int64_t usecsLeft(steady::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now()).count();
}

// Waits on `cond`, `mutex` held, until `done` holds (true) or the deadline passes (false). The
// exit's start ends the wait too (false): a child's completion is no longer called then, and a
// lookup on the shared pool would hold the exit up until its deadline. The exit wakes the wait
// without the mutex, so it goes in short slices lest that wake-up fall before the wait.
template <class Done>
bool waitForCompletion(Mutex &mutex, Condition &cond, steady::time_point deadline, Done done)
{
    constexpr int64_t SLICE_USEC = 50000;
    const std::stop_callback wake(ExitGate::closingToken(), [&cond] { cond.broadcast(); });
    while (!done()) {
        const int64_t left = usecsLeft(deadline);
        if (left <= 0 || ExitGate::closing()) {
            return false;
        }
        cond.wait(mutex, std::min(left, SLICE_USEC));
    }
    return true;
}

// A decimal number of digits only, at most `max`.
std::optional<int64_t> decimal(const QString &text, int64_t max)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > 18) {
        return std::nullopt;
    }
    int64_t v = 0;
    for (const QChar c : t) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        v = v * 10 + (c.unicode() - '0');
    }
    if (v > max) {
        return std::nullopt;
    }
    return v;
}

constexpr int64_t MAX_ASN = 4294967295LL; // AS numbers are 32 bits wide
constexpr int64_t MAX_INT32 = 2147483647LL;

QString stripQuotes(const QString &line)
{
    qsizetype b = 0, e = line.size();
    while (b < e && line[b] == QLatin1Char('"')) {
        ++b;
    }
    while (e > b && line[e - 1] == QLatin1Char('"')) {
        --e;
    }
    return line.mid(b, e - b);
}

// A host name fit to be handed to a program: letters, digits, '-', '_' and dots, not starting
// with '-' (which a program would read as an option), at most 253 characters.
bool plainHostName(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,252}$"));
    return re.match(text).hasMatch() && !text.contains(QStringLiteral(".."));
}

std::optional<QString> setting(const QString &key, const QString &def)
{
    QString value = Defaults::shared().loadString(key, def).trimmed();
    while (value.endsWith(QLatin1Char('.'))) {
        value.chop(1);
    }
    if (!plainHostName(value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<QString> asn_zone()
{
    return setting(ASN_ZONE_KEY, ASN_DEFAULT_ZONE);
}

std::optional<QString> asn_whois_server()
{
    return setting(ASN_WHOIS_KEY, ASN_DEFAULT_WHOIS);
}

// ---- CacheASN ----

CacheASN &CacheASN::shared()
{
    // Never destroyed: a background lookup may still run at exit.
    static CacheASN *instance = new CacheASN;
    return *instance;
}

CacheASN::CacheASN() : m_queue(QStringLiteral("LookupASN.")) {}

void CacheASN::clear()
{
    std::lock_guard<Mutex> hold(mutex);
    m_cache.clear();
}

int CacheASN::pending()
{
    std::lock_guard<Mutex> hold(mutex);
    return int(m_lookup_set.size());
}

bool CacheASN::cache_lookup(const QString &query, QStringList &lines, bool &error)
{
    const asn_entry *entry = m_cache.find(query);
    if (entry == nullptr) {
        return false;
    }
    if (entry->when.elapsed() > int64_t(m_max_age) * 1000000 + 999999) {
        m_cache.remove(query);
        return false;
    }
    lines = entry->result;
    error = entry->error;
    return true;
}

bool CacheASN::dolookup(const QString &query, int msecs, QStringList &lines)
{
    struct Run {
        bool done = false;
        int status = -1;
        QStringList lines;
    };
    auto run = std::make_shared<Run>();
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(msecs);
    std::shared_ptr<Process> process =
        ExecuteAsync(DIG, {QStringLiteral("+short"), query, QStringLiteral("TXT")},
                     [this, run](const QString &output, int status) {
                         std::lock_guard<Mutex> hold(mutex);
                         if (run->done) {
                             return; // given up already
                         }
                         run->lines = asn_answer_lines(output);
                         run->status = status;
                         run->done = true;
                         cond.broadcast();
                     });
    const bool timedOut = !waitForCompletion(mutex, cond, deadline, [&run] { return run->done; });
    if (timedOut) {
        run->done = true;
        // The completion takes the mutex; end the run without holding it.
        mutex.release_block([&] { process->cleanup(200); });
    }
    // dig's exit status tells a failed query (no server reached, a bad name) from an answer;
    // its diagnostics are not answer lines.
    const bool failed = timedOut || run->status != 0 || run->lines.isEmpty();
    if (!failed) {
        lines.append(run->lines);
    }
    // The oldest entries make room; entries are written in time order, so stale ones go first.
    if (m_cache.size() >= MAX_ENTRIES) {
        size_t excess = m_cache.size() - MAX_ENTRIES + 1;
        m_cache.delete_until(
            [&excess](const QString &, const asn_entry &) { return excess == 0 || excess-- == 0; });
    }
    m_cache.set(query, asn_entry{Timeval(), failed, failed ? QStringList() : run->lines});
    return failed;
}

bool CacheASN::lookup(const QString &query, int msecs, QStringList &lines, bool async)
{
    std::lock_guard<Mutex> hold(mutex);
    lines.clear();
    bool error = false;
    if (cache_lookup(query, lines, error)) {
        return error;
    }
    if (!async) {
        return dolookup(query, msecs, lines);
    }
    if (m_lookup_set.contains(query)) {
        return true;
    }
    m_lookup_set.insert(query);
    m_queue.async([this, query, msecs] {
        std::lock_guard<Mutex> hold(mutex);
        QStringList own;
        dolookup(query, msecs, own);
        m_lookup_set.remove(query);
    });
    return true;
}

// ---- parsers ----

QStringList asn_answer_lines(const QString &output)
{
    QStringList lines;
    for (const QString &raw : output.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';'))) {
            continue;
        }
        lines.append(line);
    }
    return lines;
}

bool asn_parse_origin(const QStringList &lines, QList<asn_rec> &records, QString &error)
{
    for (const QString &line : lines) {
        const QStringList fields = stripQuotes(line).split(QLatin1Char('|'));
        if (fields.size() < 4) {
            error = tr("Badly formed asn record received");
            return true;
        }
        asn_rec rec;
        for (const QString &piece : fields[0].trimmed().split(
                 QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
            const std::optional<int64_t> n = decimal(piece, MAX_ASN);
            if (!n) {
                error = tr("Badly formed asn record received");
                return true;
            }
            rec.asns.append(*n);
        }
        rec.netmask = fields[1].trimmed();
        rec.country = fields[2].trimmed();
        rec.registrar = fields[3].trimmed();
        rec.date = fields.size() > 4 ? fields[4].trimmed() : tr("Unknown");
        records.append(rec);
    }
    return false;
}

int64_t asn_best_origin(const nadr &addr, const QList<asn_rec> &records)
{
    int64_t best = -1;
    int64_t bestLength = 0;
    for (const asn_rec &rec : records) {
        const QStringList parts = rec.netmask.split(QLatin1Char('/'));
        if (parts.size() < 2 || rec.asns.isEmpty()) {
            continue;
        }
        const std::optional<int64_t> length = decimal(parts[1], MAX_INT32);
        if (!length) {
            continue;
        }
        const QByteArray network = parts[0].trimmed().toUtf8();
        if (network.contains('\0') ||
            match_network(network.constData(), int32_t(*length), addr) != 0) {
            continue;
        }
        if (*length > bestLength) {
            bestLength = *length;
            best = rec.asns.first();
        }
    }
    return best;
}

bool asn_parse_description(const QStringList &lines, int64_t asn, QList<asn_desc> &descs,
                           QString &error)
{
    for (const QString &line : lines) {
        const QString text = stripQuotes(line);
        if (text.trimmed().isEmpty()) {
            continue;
        }
        const QStringList fields = text.split(QLatin1Char('|'));
        const std::optional<int64_t> number =
            fields.size() == 5 ? decimal(fields[0], MAX_ASN) : std::nullopt;
        if (!number) {
            error = tr("Badly formed asn record received");
            return true;
        }
        if (*number != asn) {
            error = tr("Received asn does not match requested");
            return true;
        }
        descs.append(asn_desc{*number, fields[1].trimmed(), fields[2].trimmed(),
                              fields[3].trimmed(), fields[4].trimmed()});
    }
    return false;
}

QList<netmask_t> asn_parse_routes(const QString &output)
{
    QList<netmask_t> routes;
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The registry's answer is a length line, the data line and an end line; anything else
    // (a single "D" for no data, an error) holds no routes.
    if (lines.size() != 3) {
        return routes;
    }
    QSet<QString> seen;
    for (const QString &token :
         lines[1].split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        const QStringList parts = token.trimmed().split(QLatin1Char('/'));
        if (parts.size() != 2) {
            continue;
        }
        const std::optional<nadr> address = Names::stringToAddress(parts[0].trimmed());
        const std::optional<int64_t> length = decimal(parts[1], MAX_INT32);
        if (!address || !length) {
            continue;
        }
        const std::optional<QString> text = Names::addressToString(*address);
        if (!text) {
            continue;
        }
        const QString key = *text + QLatin1Char('/') + QString::number(*length);
        if (seen.contains(key)) {
            continue;
        }
        seen.insert(key);
        routes.append(netmask_t{*address, int32_t(*length)});
    }
    std::sort(routes.begin(), routes.end(), [](const netmask_t &a, const netmask_t &b) {
        const int c = ip_compare(a.addr, b.addr);
        return c != 0 ? c < 0 : a.prefixlen > b.prefixlen;
    });
    return routes;
}

// ---- the AS functions ----

std::optional<QString> asn_query_name(const nadr &addr, const QString &label, const QString &zone)
{
    std::optional<QString> labels;
    if (addr.family == AF_INET) {
        labels = Names::reverse_ip4(ip_mask(24, addr));
    } else if (addr.family == AF_INET6) {
        labels = Names::reverse_ip6(ip_mask(64, addr));
    }
    if (!labels) {
        return std::nullopt;
    }
    return *labels + label + QLatin1Char('.') + zone + QLatin1Char('.');
}

bool asn_origin_records(const nadr &addr, const QString &label, int msecs, QList<asn_rec> &records,
                        QString &error, bool async)
{
    records.clear();
    if (Bogons::checking() && isbogon(addr)) {
        return true; // a bogon has no origin: fail without a query, and silently
    }
    const std::optional<QString> zone = asn_zone();
    if (!zone) {
        error = tr("asn lookup failed.");
        return true;
    }
    const std::optional<QString> query = asn_query_name(addr, label, *zone);
    if (!query) {
        error = tr("Cant form reversed address");
        return true;
    }
    QStringList lines;
    if (CacheASN::shared().lookup(*query, msecs, lines, async)) {
        error = tr("asn lookup failed.");
        return true;
    }
    return asn_parse_origin(lines, records, error);
}

int64_t get_asn(const nadr &addr, int msecs, bool async)
{
    QList<asn_rec> records;
    QString error;
    const QString &label = addr.family == AF_INET ? ASN_ORIGIN : ASN_ORIGIN6;
    if (asn_origin_records(addr, label, msecs, records, error, async)) {
        return -1;
    }
    return asn_best_origin(addr, records);
}

bool asn_description(int64_t asn, int msecs, QList<asn_desc> &descs, QString &error)
{
    descs.clear();
    const std::optional<QString> zone = asn_zone();
    QStringList lines;
    if (!zone || asn < 0 || asn > MAX_ASN ||
        CacheASN::shared().lookup(QStringLiteral("AS") + QString::number(asn) + QLatin1Char('.') +
                                      *zone,
                                  msecs, lines, false)) {
        error = tr("asn lookup failed.");
        return true;
    }
    return asn_parse_description(lines, asn, descs, error);
}

QList<netmask_t> asn_routes(int64_t asn, int msecs, int family)
{
    QString letter;
    if (family == AF_INET) {
        letter = QStringLiteral("g");
    } else if (family == AF_INET6) {
        letter = QStringLiteral("6");
    } else {
        return {};
    }
    const std::optional<QString> server = asn_whois_server();
    if (!server || asn < 0 || asn > MAX_ASN) {
        return {};
    }

    struct Call {
        Mutex mutex;
        Condition cond;
        bool done = false;
        QList<netmask_t> routes;
    };
    auto call = std::make_shared<Call>();
    const QString query = QLatin1Char('!') + letter + QStringLiteral("as") + QString::number(asn);
    std::shared_ptr<Process> process =
        ExecuteAsync(WHOIS, {QStringLiteral("-h"), *server, QStringLiteral("--"), query},
                     [call](const QString &output, int) {
                         QList<netmask_t> routes = asn_parse_routes(output);
                         std::lock_guard<Mutex> hold(call->mutex);
                         call->routes = std::move(routes);
                         call->done = true;
                         call->cond.broadcast();
                     });
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(msecs);
    QList<netmask_t> routes;
    {
        std::lock_guard<Mutex> hold(call->mutex);
        waitForCompletion(call->mutex, call->cond, deadline, [&call] { return call->done; });
        routes = call->routes;
    }
    process->cleanup(200);
    return routes;
}
