// The ASN tool: which AS originates the prefix of an IPv4 or IPv6 address, which ASes peer with
// it, an AS number's registry description, and the IPv4 or IPv6 routes an AS originates, asked
// from the AS-number services and printed as formatted records. Every lookup is waited for only
// while the run goes on, so Stop ends a run at once; a lookup left behind still fills its cache.
#pragma once

#include "CacheASN.h"
#include "TraceRoute.h"

#include <QString>

#include <functional>
#include <memory>

// The options of one AS lookup (per window, read from the panel before each run).
struct asn_opts {
    int asn_timeout = 2000; // ms, for every name and AS lookup of a run
    QString query_type;     // the pop-up title, trimmed and lower-cased
};

extern const QString asn_opts_key;

class ASNLookup
{
public:
    // What the tool shows on its window besides text: the sheet for a name that cannot be
    // found and the "ASN error" sheet (both end the run in the window).
    struct Sheets {
        std::function<void(const QString &name)> cannotFindName;
        std::function<void(const QString &message)> asnError;
    };

    ASNLookup(TraceContext context, std::shared_ptr<asn_opts> opts, Sheets sheets);

    // Dispatches on the query kind; returns when the answer is written or the run stopped.
    void doASNLookup(const QString &text);
    void showASNdata(const QString &text, const QString &queryname);
    void showASNdescription(const QString &text, bool append);
    void showASNroutes(const QString &text, int family);

    // The records with the descriptions of their AS numbers (looked up here).
    QString formatASNrecords(const QList<asn_rec> &records);
    static QString formatASNdescription(const QList<asn_desc> &descs);

    // The window's dispatch-table entry for the ASN tool.
    static void registerTool();

private:
    template <typename T> std::optional<T> lookup(std::function<T()> work);
    // A lookup of the AS services (true on failure, the reason in the text): its result, or
    // none when the run stopped or it failed (the "ASN error" sheet is then shown).
    template <typename R> std::optional<R> serviceLookup(std::function<bool(R &, QString &)> ask);
    void asnError(const QString &message);
    // Resolves the host part of `text` for the family: none (and the sheet) when not found.
    std::optional<nadr> resolve(const QString &name, int family);
    void write(const QString &text, bool append);

    TraceContext m_ctx;
    std::shared_ptr<asn_opts> m_opts;
    Sheets m_sheets;
};
