// The tiles of one tile map view: fetched over HTTP from the servers of TileSources, kept in
// memory while there is room and on disk in the cache directory's "tiles" (about 200 MB, the
// servers' cache headers honoured). At most six requests are in flight; a request whose tile
// has left the view is cancelled. Answers are decoded on a worker, never on the GUI thread, and
// a picture whose header gives it more pixels than a tile has is refused undecoded. A tile that
// fails (an error status, no answer, a body that is not a picture, larger than a tile can be or
// of a type that is no picture) counts as missing and is asked again no sooner than a minute
// later. GUI thread only, but for the decoding.
#pragma once

#include "TileSources.h"
#include "WrapDispatchQueue.h"

#include <QAbstractNetworkCache>
#include <QCache>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QList>
#include <QNetworkDiskCache>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <array>
#include <deque>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

struct TileKey {
    TileLayer layer = TileLayer::map;
    int z = 0;
    int x = 0;
    int y = 0;
    bool operator==(const TileKey &) const = default;
};
size_t qHash(const TileKey &key, size_t seed = 0);

// The disk cache under names made of the layer and the tile numbers alone: a template may carry
// an access key, which must not reach the cache's files. Addresses it has not been told about
// are not cached.
class TileDiskCache : public QAbstractNetworkCache
{
    Q_OBJECT
public:
    static constexpr qint64 MAX_SIZE = 200LL * 1024 * 1024;
    // Addresses remembered: a name is needed only while its request runs (at most six), so the
    // oldest go once there are more.
    static constexpr int MAX_NAMES = 256;

    TileDiskCache(const QString &directory, QObject *parent = nullptr);
    void name(const QUrl &address, const TileKey &key);
    static QUrl cacheName(const TileKey &key);

    QNetworkCacheMetaData metaData(const QUrl &url) override;
    void updateMetaData(const QNetworkCacheMetaData &metaData) override;
    QIODevice *data(const QUrl &url) override;
    bool remove(const QUrl &url) override;
    qint64 cacheSize() const override;
    QIODevice *prepare(const QNetworkCacheMetaData &metaData) override;
    void insert(QIODevice *device) override;

public slots:
    void clear() override;

public:
    int namedCount() const { return static_cast<int>(m_names.size()); }

private:
    std::optional<QUrl> named(const QUrl &address) const;
    QNetworkDiskCache *m_disk;
    QHash<QUrl, QUrl> m_names;      // tile address to cache name
    std::deque<QUrl> m_named_order; // the addresses of m_names, oldest first
};

class TileFetcher : public QObject
{
    Q_OBJECT
public:
    static constexpr int MAX_IN_FLIGHT = 6;
    // A tile is some tens of kilobytes: an answer above this, or of a type that is no picture,
    // is cut off rather than read whole.
    static constexpr qint64 MAX_TILE_BYTES = 1024 * 1024;
    // A tile is 256 pixels a side (512 for high-density screens). A small answer can hold a
    // picture of millions of pixels, seconds and hundreds of megabytes to decode: one whose
    // header says it is wider or taller than this is refused before it is decoded.
    static constexpr int MAX_TILE_SIDE = 512;
    // Failed tiles remembered for their retry wait; past this the oldest are asked again sooner.
    static constexpr int MAX_FAILED = 512;

    explicit TileFetcher(QObject *parent = nullptr);
    ~TileFetcher() override;

    // The tile's picture when it is in memory.
    std::optional<QImage> tile(const TileKey &key);
    // The tiles the view shows now, most wanted first: missing ones are asked for, requests for
    // tiles not in the list are cancelled.
    void want(const QList<TileKey> &keys);
    // Why tiles of the layer do not show: no server is set, or they cannot be loaded; empty when
    // they load.
    QString problem(TileLayer layer) const;
    // Forgets the tiles in memory and on disk (the servers changed).
    void forget();

    // Requests on the wire and answers still being decoded: none once the fetcher is idle.
    int requestsInFlight() const
    {
        return static_cast<int>(m_in_flight.size() + m_decoding.size());
    }
    // The bookkeeping's sizes (tests).
    int failedCount() const { return static_cast<int>(m_failed_at.size()); }
    int namedCount() const { return m_disk != nullptr ? m_disk->namedCount() : 0; }

    // How long a failed tile waits before it is asked again, and how long a request may take.
    int m_retry_ms = 60000;
    int m_timeout_ms = 20000;

    // A tile's picture from its answer, or why there is none. Any thread.
    struct Decoded {
        QImage image;
        QString why;
    };
    static Decoded decode(const QByteArray &body);

signals:
    // A tile arrived or a failed one may be asked again: the view repaints.
    void tilesChanged();

private:
    // Empties the disk cache when it holds tiles of other servers than the current ones.
    void matchCacheToSources();
    void startRequests();
    void finished(QNetworkReply *reply, const TileKey &key, QByteArray body);
    // A decode has ended (GUI thread).
    void decoded(const TileKey &key, const QUrl &url, quint64 generation, const Decoded &result);
    // Cuts the answer off when its type or the size received cannot be a tile.
    void check(QNetworkReply *reply, qint64 received);
    void failed(const TileKey &key, const QString &why);
    static QString tooLarge();

    QNetworkAccessManager *m_manager;
    TileDiskCache *m_disk = nullptr;
    QString m_disk_dir;
    QCache<TileKey, QImage> m_memory;
    QHash<TileKey, QPointer<QNetworkReply>> m_in_flight;
    QSet<TileKey> m_decoding;
    // forget() starts a new generation: pictures of the servers before are dropped.
    quint64 m_generation = 0;
    WrapDispatchQueue m_decoder{QStringLiteral("tiles.decode")};
    QList<TileKey> m_wanted;
    QHash<TileKey, qint64> m_failed_at; // m_clock milliseconds
    QElapsedTimer m_clock;
    QTimer m_retry_timer;
    std::array<QString, kTileLayerCount> m_problem;
    QByteArray m_user_agent;
};
