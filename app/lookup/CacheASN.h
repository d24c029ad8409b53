// AS-number lookups: the origin, peer and description records of the DNS-based IP-to-AS
// service asked with dig (TXT queries, answers cached 300 s in CacheASN), and the routes an AS
// announces asked from a routing-registry whois server. The service's zone and the whois server
// are settings ("ASN_Zone", "ASN_WhoisServer"). Failing calls answer true, the reason in the
// caller's error text.
#pragma once

#include "Condition.h"
#include "LRUDictionary.h"
#include "Mutex.h"
#include "Timeval.h"
#include "WrapDispatchQueue.h"
#include "nadr.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>

// Zone labels of the origin (IPv4, IPv6) and peer records.
extern const QString ASN_ORIGIN;
extern const QString ASN_ORIGIN6;
extern const QString ASN_PEER;

// Settings keys and their defaults.
extern const QString ASN_ZONE_KEY;
extern const QString ASN_WHOIS_KEY;
extern const QString ASN_DEFAULT_ZONE;
extern const QString ASN_DEFAULT_WHOIS;

// One origin or peer record.
struct asn_rec {
    QList<int64_t> asns;
    QString netmask; // address "/" length
    QString country;
    QString registrar;
    QString date; // the localised "Unknown" when the answer has none
};

// One AS description.
struct asn_desc {
    int64_t asn = 0;
    QString country;
    QString registrar;
    QString date;
    QString desc;
};

class CacheASN final
{
public:
    static CacheASN &shared();

    struct asn_entry {
        Timeval when;
        bool error = false;
        QStringList result;
    };

    // The most query names kept; the oldest go first once it is reached.
    static constexpr size_t MAX_ENTRIES = 8192;

    // The answer lines of a TXT query, from the cache or from dig. async true answers only from
    // the cache and queues a background lookup. Returns true on failure.
    bool lookup(const QString &query, int msecs, QStringList &lines, bool async);

    // Forgets every cached answer (tests, and the flush of the General pane).
    void clear();
    // Background lookups queued or running.
    int pending();

    const int m_max_age = 300;

private:
    CacheASN();
    bool cache_lookup(const QString &query, QStringList &lines, bool &error);
    bool dolookup(const QString &query, int msecs, QStringList &lines);

    LRUDictionary<QString, asn_entry> m_cache;
    QSet<QString> m_lookup_set;
    Mutex mutex; // guards m_cache and m_lookup_set
    Condition cond;
    WrapDispatchQueue m_queue;
};

// The current zone and whois server (settings), checked: a value that is not a plain host name
// gives none.
std::optional<QString> asn_zone();
std::optional<QString> asn_whois_server();

// The query name of the origin or peer record of an address: the /24 (IPv4) or /64 (IPv6)
// network's reverse labels, the zone label and the service's zone.
std::optional<QString> asn_query_name(const nadr &addr, const QString &label, const QString &zone);

bool asn_origin_records(const nadr &addr, const QString &label, int msecs, QList<asn_rec> &records,
                        QString &error, bool async);
int64_t get_asn(const nadr &addr, int msecs, bool async);
bool asn_description(int64_t asn, int msecs, QList<asn_desc> &descs, QString &error);
QList<netmask_t> asn_routes(int64_t asn, int msecs, int family);

// The parsers of outside text behind the functions above (also fuzzed).
// dig +short output: trimmed lines, without empty lines and dig's ";" comment lines.
QStringList asn_answer_lines(const QString &output);
bool asn_parse_origin(const QStringList &lines, QList<asn_rec> &records, QString &error);
int64_t asn_best_origin(const nadr &addr, const QList<asn_rec> &records);
bool asn_parse_description(const QStringList &lines, int64_t asn, QList<asn_desc> &descs,
                           QString &error);
// A routing registry's "!g"/"!6" answer: the prefixes of its data line, each once, sorted.
QList<netmask_t> asn_parse_routes(const QString &output);
