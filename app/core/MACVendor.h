// MACVendor.shared(): the maker of the hardware behind a MAC address, answered at once from a
// memory cache that fills in the background from a vendor web service (the base address is the
// setting MACVENDOR_URL) and lasts from run to run in "macvendors.plist" in the cache directory.
#pragma once

#include "MACAddress.h"
#include "Mutex.h"
#include "WrapDispatchQueue.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

extern const QString MACVENDOR_URL;         // settings key of the service's base address
extern const QString DEFAULT_URL_MACVENDOR; // its default; ends in "/"

class MACVendor : public std::enable_shared_from_this<MACVendor>
{
public:
    static MACVendor &shared();
    // An instance on its own cache file and service (empty baseURL: the setting); loads the file.
    static std::shared_ptr<MACVendor> create(const QString &cacheFile, const QString &baseURL = {});
    virtual ~MACVendor() = default;

    // The vendor text, or "" while unknown; an unknown address is looked up once at a time.
    QString vendor(const MACAddress &mac);
    // Forgets every vendor and pending lookup and rewrites the file empty.
    virtual void clear();

    // The cache file's content: a property list whose top level is a dictionary of address
    // text to vendor text. Entries with another key or value are skipped; none when the text is
    // no such property list.
    static std::optional<QHash<MACAddress, QString>> parseCache(const QByteArray &data);
    static QByteArray serialiseCache(const QHash<MACAddress, QString> &cache);

    QString cacheFile() const { return m_file; }
    // Lookups queued or running (for tests and diagnostics).
    int pendingLookups();

protected:
    MACVendor(const QString &cacheFile, const QString &baseURL);
    virtual void loadCache();
    // Writes a copy of the cache taken under m_mutex; the caller does not hold it.
    virtual void saveCache();

private:
    void lookup(const MACAddress &mac);
    QString baseURL() const;

    QHash<MACAddress, QString> m_cache;
    QSet<MACAddress> m_lookups;
    WrapDispatchQueue m_queue;
    Mutex m_mutex;             // guards m_cache, m_lookups and m_generation
    uint64_t m_generation = 0; // bumped at every change of m_cache
    Mutex m_fileMutex;         // serialises file writes; taken without m_mutex held
    uint64_t m_written = 0;    // generation last written (under m_fileMutex)
    const QString m_file;
    const QString m_baseURL;
};
