// Vendor lookups, one at a time on the "oui" queue, and the XML property-list cache file.
#include "MACVendor.h"

#include "Defaults.h"
#include "GetUrl.h"
#include "Path.h"

#include <QFile>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cstdio>

const QString MACVENDOR_URL = QStringLiteral("MACVENDOR_URL");
const QString DEFAULT_URL_MACVENDOR = QStringLiteral("https://api.macvendors.com/");

namespace
{
constexpr int kLookupTimeoutMs = 30000;
// A vendor name is short; a body beyond this is not one (and would bloat the cache file).
constexpr qint64 kMaxVendorBytes = 4096;
constexpr qint64 kMaxCacheFile = 16 * 1024 * 1024;

// Characters XML 1.0 can carry; a text with others cannot be written to the file.
bool xmlSafe(const QString &s)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s.at(i).unicode();
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
        if (c == 0xfffe || c == 0xffff)
            return false;
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= s.size() || !QChar::isLowSurrogate(s.at(i + 1).unicode()))
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return false;
        }
    }
    return true;
}

void skipElement(QXmlStreamReader &xml)
{
    xml.skipCurrentElement();
}
} // namespace

MACVendor &MACVendor::shared()
{
    static const std::shared_ptr<MACVendor> instance = [] {
        const std::optional<QString> dir = Path::cache();
        return create(dir ? *dir + QStringLiteral("/macvendors.plist") : QString());
    }();
    return *instance;
}

std::shared_ptr<MACVendor> MACVendor::create(const QString &cacheFile, const QString &baseURL)
{
    std::shared_ptr<MACVendor> v(new MACVendor(cacheFile, baseURL));
    v->loadCache();
    return v;
}

MACVendor::MACVendor(const QString &cacheFile, const QString &baseURL)
    : m_queue(QStringLiteral("oui")), m_file(cacheFile), m_baseURL(baseURL)
{
}

QString MACVendor::baseURL() const
{
    QString base = m_baseURL;
    if (base.isEmpty())
        base = Defaults::shared().loadString(MACVENDOR_URL, DEFAULT_URL_MACVENDOR);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base;
}

QString MACVendor::vendor(const MACAddress &mac)
{
    bool queue = false;
    QString answer = m_mutex.acquire_block([&] {
        const auto it = m_cache.constFind(mac);
        if (it != m_cache.cend())
            return *it;
        if (!m_lookups.contains(mac)) {
            m_lookups.insert(mac);
            queue = true;
        }
        return QString();
    });
    if (queue) {
        const std::weak_ptr<MACVendor> weak = weak_from_this();
        m_queue.async([weak, mac] {
            if (const auto self = weak.lock())
                self->lookup(mac);
        });
    }
    return answer;
}

void MACVendor::lookup(const MACAddress &mac)
{
    const QUrl url(baseURL() + mac.toString());
    int status = 0;
    const std::optional<QByteArray> body = geturl(url, kLookupTimeoutMs, kMaxVendorBytes, &status);
    bool stored = false;
    m_mutex.acquire_block([&] {
        if (body && status == 200) {
            m_cache.insert(mac, QString::fromUtf8(*body));
            ++m_generation;
            stored = true;
        }
        m_lookups.remove(mac);
    });
    if (stored)
        saveCache();
}

void MACVendor::clear()
{
    m_mutex.acquire_block([&] {
        m_cache.clear();
        m_lookups.clear();
        ++m_generation;
    });
    saveCache();
}

int MACVendor::pendingLookups()
{
    return m_mutex.acquire_block([&] { return static_cast<int>(m_lookups.size()); });
}

void MACVendor::loadCache()
{
    if (m_file.isEmpty())
        return;
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxCacheFile)
        return;
    const std::optional<QHash<MACAddress, QString>> cache = parseCache(file.readAll());
    if (!cache)
        return;
    m_mutex.acquire_block([&] {
        m_cache = *cache;
        ++m_generation;
    });
}

void MACVendor::saveCache()
{
    if (m_file.isEmpty())
        return;
    QHash<MACAddress, QString> copy;
    uint64_t generation = 0;
    m_mutex.acquire_block([&] {
        copy = m_cache;
        generation = m_generation;
    });
    std::lock_guard<Mutex> hold(m_fileMutex);
    if (generation < m_written)
        return; // a newer copy is on disk already
    QSaveFile out(m_file);
    if (!out.open(QIODevice::WriteOnly) || out.write(serialiseCache(copy)) < 0 || !out.commit()) {
        std::printf("macvendors: cannot write %s: %s\n", qPrintable(m_file),
                    qPrintable(out.errorString()));
        return;
    }
    m_written = generation;
}

QByteArray MACVendor::serialiseCache(const QHash<MACAddress, QString> &cache)
{
    // Sorted keys make the file stable from one save to the next.
    QList<MACAddress> keys = cache.keys();
    std::sort(keys.begin(), keys.end());
    QByteArray data;
    QXmlStreamWriter xml(&data);
    xml.setAutoFormatting(true);
    xml.writeStartDocument(QStringLiteral("1.0"));
    xml.writeDTD(QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
    xml.writeStartElement(QStringLiteral("plist"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    xml.writeStartElement(QStringLiteral("dict"));
    for (const MACAddress &mac : keys) {
        const QString &text = cache[mac];
        if (!xmlSafe(text))
            continue; // XML cannot hold it; the memory cache keeps it for this run
        xml.writeTextElement(QStringLiteral("key"), mac.toString());
        xml.writeTextElement(QStringLiteral("string"), text);
    }
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return data;
}

std::optional<QHash<MACAddress, QString>> MACVendor::parseCache(const QByteArray &data)
{
    QXmlStreamReader xml(data);
    // <plist> (any version attribute) holding exactly one top-level <dict>.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
        return std::nullopt;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict"))
        return std::nullopt;
    QHash<MACAddress, QString> out;
    std::optional<QString> key;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("key")) {
            key = xml.readElementText();
            continue;
        }
        if (!key) {
            skipElement(xml); // a value without a key: not a dictionary
            return std::nullopt;
        }
        if (xml.name() == QLatin1String("string")) {
            const QString value = xml.readElementText();
            if (const auto bytes = MACAddress::macFromString(*key))
                out.insert(MACAddress(*bytes), value);
        } else {
            skipElement(xml); // another value type: skipped with its content
        }
        key.reset();
    }
    if (xml.hasError() || key)
        return std::nullopt;
    return out;
}
