// Fetching, caching and retrying the tiles of a tile map view.
#include "TileFetcher.h"

#include "GetUrl.h"
#include "Logger.h"
#include "Path.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace
{
// Tiles kept in memory, in kilobytes (a 256 x 256 tile takes 256 kB).
constexpr int kMemoryKB = 192 * 1024;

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
    m_names.insert(address, cacheName(key));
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
        if (m_in_flight.contains(key) || m_memory.contains(key))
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
        m_in_flight.insert(key, reply);
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, key] { finished(reply, key); });
    }
    if (next_retry >= 0) {
        const int wait = static_cast<int>(std::max<qint64>(1, next_retry - now));
        if (!m_retry_timer.isActive() || m_retry_timer.remainingTime() > wait)
            m_retry_timer.start(wait);
    }
}

void TileFetcher::finished(QNetworkReply *reply, const TileKey &key)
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
        QImage image;
        if (!image.loadFromData(reply->readAll())) {
            // Not a picture: never keep it, on disk either.
            if (m_disk != nullptr)
                m_disk->remove(reply->url());
            failed(key, tr("the server sent something that is not a picture"));
        } else {
            if (image.format() != QImage::Format_ARGB32_Premultiplied &&
                image.format() != QImage::Format_RGB32)
                image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            const int kb = std::max<int>(1, static_cast<int>(image.sizeInBytes() / 1024));
            m_memory.insert(key, new QImage(std::move(image)), kb);
            m_problem[static_cast<size_t>(key.layer)].clear();
        }
    }
    startRequests();
    emit tilesChanged();
}

void TileFetcher::failed(const TileKey &key, const QString &why)
{
    m_failed_at.insert(key, m_clock.elapsed());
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
    m_memory.clear();
    m_failed_at.clear();
    for (QString &p : m_problem)
        p.clear();
    matchCacheToSources();
    emit tilesChanged();
}
