// Fetching, caching and retrying the tiles of a tile map view.
#include "TileFetcher.h"

#include "GetUrl.h"
#include "Logger.h"
#include "MainThread.h"
#include "Path.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace
{
// Tiles kept in memory, in kilobytes (a 256 x 256 tile takes 256 kB).
constexpr int kMemoryKB = 192 * 1024;

// What Qt's network thread reads ahead of this thread.
constexpr qint64 kReadAhead = 64 * 1024;

// Set on a reply once it is cut off: later signals of it change nothing.
constexpr char kRefusedProperty[] = "pathlark_tile_refused";

// The decoder's own allocation bound, in megabytes: room for the largest tile the header check
// lets through (512 x 512 x 4 bytes is one), so a header that lies about its size still cannot
// make the decoder allocate more.
constexpr int kDecodeAllocationMB = 4;

QString tileText(const TileKey &key)
{
    return QStringLiteral("%1 tile %2/%3/%4")
        .arg(tileLayerName(key.layer))
        .arg(key.z)
        .arg(key.x)
        .arg(key.y);
}
} // namespace

size_t qHash(const TileKey &key, size_t seed)
{
    return qHashMulti(seed, static_cast<int>(key.layer), key.z, key.x, key.y);
}

// ---- Disk cache

TileDiskCache::TileDiskCache(const QString &directory, QObject *parent)
    : QAbstractNetworkCache(parent), m_disk(new QNetworkDiskCache(this))
{
    m_disk->setCacheDirectory(directory);
    m_disk->setMaximumCacheSize(MAX_SIZE);
}

QUrl TileDiskCache::cacheName(const TileKey &key)
{
    return QUrl(QStringLiteral("http://tiles.invalid/%1/%2/%3/%4")
                    .arg(static_cast<int>(key.layer))
                    .arg(key.z)
                    .arg(key.x)
                    .arg(key.y));
}

void TileDiskCache::name(const QUrl &address, const TileKey &key)
{
    if (m_names.contains(address))
        m_named_order.erase(std::find(m_named_order.begin(), m_named_order.end(), address));
    m_names.insert(address, cacheName(key));
    m_named_order.push_back(address);
    while (m_named_order.size() > MAX_NAMES) {
        m_names.remove(m_named_order.front());
        m_named_order.pop_front();
    }
}

std::optional<QUrl> TileDiskCache::named(const QUrl &address) const
{
    const auto it = m_names.constFind(address);
    if (it == m_names.cend())
        return std::nullopt;
    return *it;
}

QNetworkCacheMetaData TileDiskCache::metaData(const QUrl &url)
{
    const std::optional<QUrl> n = named(url);
    if (!n)
        return {};
    QNetworkCacheMetaData md = m_disk->metaData(*n);
    if (md.isValid())
        md.setUrl(url);
    return md;
}

void TileDiskCache::updateMetaData(const QNetworkCacheMetaData &metaData)
{
    const std::optional<QUrl> n = named(metaData.url());
    if (!n)
        return;
    QNetworkCacheMetaData md = metaData;
    md.setUrl(*n);
    m_disk->updateMetaData(md);
}

QIODevice *TileDiskCache::data(const QUrl &url)
{
    const std::optional<QUrl> n = named(url);
    return n ? m_disk->data(*n) : nullptr;
}

bool TileDiskCache::remove(const QUrl &url)
{
    const std::optional<QUrl> n = named(url);
    return n ? m_disk->remove(*n) : false;
}

qint64 TileDiskCache::cacheSize() const
{
    return m_disk->cacheSize();
}

QIODevice *TileDiskCache::prepare(const QNetworkCacheMetaData &metaData)
{
    const std::optional<QUrl> n = named(metaData.url());
    if (!n)
        return nullptr;
    QNetworkCacheMetaData md = metaData;
    md.setUrl(*n);
    return m_disk->prepare(md);
}

void TileDiskCache::insert(QIODevice *device)
{
    m_disk->insert(device);
}

void TileDiskCache::clear()
{
    m_disk->clear();
}

// ---- Fetcher

TileFetcher::TileFetcher(QObject *parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_memory(kMemoryKB)
{
    m_clock.start();
    if (const std::optional<QString> cache = Path::cache()) {
        m_disk_dir = *cache + QStringLiteral("/tiles");
        QDir().mkpath(m_disk_dir);
        m_disk = new TileDiskCache(m_disk_dir, this);
        m_manager->setCache(m_disk);
        matchCacheToSources();
    }
    // The tile servers' usage rules ask a desktop program to say who it is.
    const QString version = QCoreApplication::applicationVersion();
    m_user_agent = QStringLiteral("Pathlark/%1 (network diagnostics map)")
                       .arg(version.isEmpty() ? QStringLiteral("0") : version)
                       .toUtf8();
    m_retry_timer.setSingleShot(true);
    connect(&m_retry_timer, &QTimer::timeout, this, &TileFetcher::tilesChanged);
    connect(&TileSourcesNotifier::shared(), &TileSourcesNotifier::changed, this,
            &TileFetcher::forget);
}

TileFetcher::~TileFetcher()
{
    for (const QPointer<QNetworkReply> &reply : std::as_const(m_in_flight))
        abortReply(reply);
}

std::optional<QImage> TileFetcher::tile(const TileKey &key)
{
    if (const QImage *image = m_memory.object(key))
        return *image;
    return std::nullopt;
}

void TileFetcher::want(const QList<TileKey> &keys)
{
    m_wanted = keys;
    // Tiles that left the view are not worth the wait.
    for (auto it = m_in_flight.begin(); it != m_in_flight.end();) {
        if (!keys.contains(it.key())) {
            QPointer<QNetworkReply> reply = it.value();
            it = m_in_flight.erase(it);
            if (reply) {
                reply->disconnect(this);
                abortReply(reply);
                reply->deleteLater();
            }
        } else {
            ++it;
        }
    }
    startRequests();
}

void TileFetcher::startRequests()
{
    const qint64 now = m_clock.elapsed();
    qint64 next_retry = -1;
    for (const TileKey &key : std::as_const(m_wanted)) {
        if (m_in_flight.size() >= MAX_IN_FLIGHT)
            break;
        if (m_in_flight.contains(key) || m_decoding.contains(key) || m_memory.contains(key))
            continue;
        if (auto r = m_failed_at.constFind(key); r != m_failed_at.cend()) {
            const qint64 due = *r + m_retry_ms;
            if (due > now) {
                next_retry = next_retry < 0 ? due : std::min(next_retry, due);
                continue;
            }
            m_failed_at.erase(r);
        }
        const QUrl url = TileSources::tileUrl(TileSources::current().layer(key.layer).address,
                                              key.z, key.x, key.y);
        if (url.isEmpty())
            continue;
        if (m_disk != nullptr)
            m_disk->name(url, key);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::UserAgentHeader, m_user_agent);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::PreferNetwork);
        request.setTransferTimeout(m_timeout_ms);
        QNetworkReply *reply = m_manager->get(request);
        // With no bound Qt's network thread reads whatever the server sends, as fast as it comes:
        // from a server that never stops it never returns to take the abort below. Bounded, it
        // reads on only as this thread takes the body, which it does as it arrives, counting it
        // (readyRead rather than downloadProgress: Qt holds progress back for a while).
        reply->setReadBufferSize(kReadAhead);
        m_in_flight.insert(key, reply);
        const auto body = std::make_shared<QByteArray>();
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, key, body] { finished(reply, key, *body); });
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { check(reply, 0); });
        connect(reply, &QNetworkReply::readyRead, this, [this, reply, body] {
            if (reply->property(kRefusedProperty).isValid())
                return;
            body->append(reply->readAll());
            check(reply, body->size());
        });
    }
    if (next_retry >= 0) {
        const int wait = static_cast<int>(std::max<qint64>(1, next_retry - now));
        if (!m_retry_timer.isActive() || m_retry_timer.remainingTime() > wait)
            m_retry_timer.start(wait);
    }
}

void TileFetcher::check(QNetworkReply *reply, qint64 received)
{
    if (!reply->isRunning() || reply->property(kRefusedProperty).isValid())
        return;
    QString why;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    // No type at all is left to the decoder; a tile's must be a picture (an error page's is
    // whatever it is: its status says what went wrong).
    if (status / 100 == 2 && !type.isEmpty() &&
        !type.trimmed().startsWith(QLatin1String("image/"), Qt::CaseInsensitive))
        why = tr("the server sent something that is not a picture");
    else if (length > MAX_TILE_BYTES || received > MAX_TILE_BYTES)
        why = tooLarge();
    if (why.isEmpty())
        return;
    // Cut off here and now: an answer aborted before its end closes its connection (the rest of
    // it is never read), and the tile counts as failed. The manager's connection cache is left
    // alone: clearing it would wait here for Qt's network thread.
    reply->setProperty(kRefusedProperty, why);
    reply->disconnect(this);
    abortReply(reply);
    reply->deleteLater();
    for (auto it = m_in_flight.begin(); it != m_in_flight.end(); ++it) {
        if (it.value() == reply) {
            const TileKey key = it.key();
            m_in_flight.erase(it);
            if (m_disk != nullptr)
                m_disk->remove(reply->url());
            failed(key, why);
            break;
        }
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            startRequests();
            emit tilesChanged();
        },
        Qt::QueuedConnection);
}

QString TileFetcher::tooLarge()
{
    return tr("the server sent a tile larger than %1 kB").arg(MAX_TILE_BYTES / 1024);
}

void TileFetcher::finished(QNetworkReply *reply, const TileKey &key, QByteArray body)
{
    reply->deleteLater();
    const auto it = m_in_flight.constFind(key);
    if (it == m_in_flight.cend() || it.value() != reply)
        return; // cancelled
    m_in_flight.erase(it);

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        if (status > 0)
            failed(key, tr("the server answered %1").arg(status));
        else if (reply->error() == QNetworkReply::OperationCanceledError ||
                 reply->error() == QNetworkReply::TimeoutError)
            failed(key, tr("the server does not answer"));
        else
            failed(key, tr("the server cannot be reached"));
    } else {
        // Within the limit (the checks above cut longer answers off).
        if (body.size() <= MAX_TILE_BYTES)
            body.append(reply->read(MAX_TILE_BYTES + 1 - body.size()));
        if (body.size() > MAX_TILE_BYTES) {
            if (m_disk != nullptr)
                m_disk->remove(reply->url());
            failed(key, tooLarge());
        } else {
            // The tile counts as under way until its picture is back.
            m_decoding.insert(key);
            m_decoder.async([self = QPointer<TileFetcher>(this), key, url = reply->url(),
                             generation = m_generation, body = std::move(body)] {
                Decoded result = decode(body);
                main_async([self, key, url, generation, result = std::move(result)] {
                    if (self)
                        self->decoded(key, url, generation, result);
                });
            });
        }
    }
    startRequests();
    emit tilesChanged();
}

TileFetcher::Decoded TileFetcher::decode(const QByteArray &body)
{
    const QString notAPicture = tr("the server sent something that is not a picture");
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kDecodeAllocationMB);
    // The header alone says how large the picture is: one larger than a tile is never decoded.
    const QSize size = reader.size();
    if (!size.isValid())
        return {{}, notAPicture};
    if (size.width() > MAX_TILE_SIDE || size.height() > MAX_TILE_SIDE)
        return {{},
                tr("the server sent a picture of %1 × %2 pixels, larger than a tile can be")
                    .arg(size.width())
                    .arg(size.height())};
    QImage image;
    if (!reader.read(&image) || image.width() > MAX_TILE_SIDE || image.height() > MAX_TILE_SIDE)
        return {{}, notAPicture};
    if (image.format() != QImage::Format_ARGB32_Premultiplied &&
        image.format() != QImage::Format_RGB32)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return {std::move(image), {}};
}

void TileFetcher::decoded(const TileKey &key, const QUrl &url, quint64 generation,
                          const Decoded &result)
{
    // Decoded for servers that have been changed since: forget() dropped it already.
    if (generation != m_generation)
        return;
    m_decoding.remove(key);
    if (result.image.isNull()) {
        // No tile: never keep it, on disk either.
        if (m_disk != nullptr)
            m_disk->remove(url);
        failed(key, result.why);
    } else {
        const int kb = std::max<int>(1, static_cast<int>(result.image.sizeInBytes() / 1024));
        m_memory.insert(key, new QImage(result.image), kb);
        m_problem[static_cast<size_t>(key.layer)].clear();
    }
    startRequests();
    emit tilesChanged();
}

void TileFetcher::failed(const TileKey &key, const QString &why)
{
    // Only tiles still within their wait are worth remembering; past the bound the oldest go
    // (and are merely asked again sooner).
    const qint64 now = m_clock.elapsed();
    m_failed_at.removeIf([&](const auto &entry) { return now - entry.value() >= m_retry_ms; });
    while (m_failed_at.size() >= MAX_FAILED) {
        auto oldest = m_failed_at.begin();
        for (auto e = m_failed_at.begin(); e != m_failed_at.end(); ++e)
            if (e.value() < oldest.value())
                oldest = e;
        m_failed_at.erase(oldest);
    }
    m_failed_at.insert(key, now);
    QString &problem = m_problem[static_cast<size_t>(key.layer)];
    // Logs name the layer and tile, never the address: a template may carry a key.
    if (problem != why)
        log(QStringLiteral("Map tiles: %1: %2").arg(tileText(key), why));
    problem = why;
}

QString TileFetcher::problem(TileLayer layer) const
{
    if (TileSources::current().layer(layer).address.isEmpty())
        return tr("No tile server is set for the %1 tiles: set one in Settings, Trace and Ping.")
            .arg(tileLayerName(layer));
    const QString &why = m_problem[static_cast<size_t>(layer)];
    if (why.isEmpty())
        return {};
    return tr("The %1 tiles cannot be loaded: %2.").arg(tileLayerName(layer), why);
}

void TileFetcher::matchCacheToSources()
{
    if (m_disk == nullptr)
        return;
    // The cache's names hold no address, so it records which servers its tiles came from, as a
    // digest (a template may carry a key).
    QByteArray servers;
    for (const TileSource &s : TileSources::current().layers)
        servers += s.address.toUtf8() + '\n';
    const QByteArray digest = QCryptographicHash::hash(servers, QCryptographicHash::Sha256).toHex();
    QFile file(m_disk_dir + QStringLiteral("/servers"));
    if (file.open(QIODevice::ReadOnly) && file.readAll().trimmed() == digest)
        return;
    file.close();
    m_disk->clear();
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(digest + '\n');
}

void TileFetcher::forget()
{
    want({});
    ++m_generation;
    m_decoding.clear();
    m_memory.clear();
    m_failed_at.clear();
    for (QString &p : m_problem)
        p.clear();
    matchCacheToSources();
    emit tilesChanged();
}
