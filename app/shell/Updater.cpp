// The appcast update check.
#include "Updater.h"

#include "Defaults.h"
#include "GetUrl.h"
#include "Logger.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QVersionNumber>
#include <QXmlStreamReader>

const QString Updater::kFeedKey = QStringLiteral("UPDATE_FeedURL");
const QString Updater::kLastCheckKey = QStringLiteral("UPDATE_LastCheck");
const QString Updater::kDefaultFeed = QStringLiteral("https://www.pathlark.org/appcast.xml");

namespace
{
constexpr int kTimeoutMs = 15000;
constexpr qint64 kMaxFeedBytes = 4 * 1024 * 1024; // an appcast is a few kilobytes
// Set on a reply that its deadline ended.
constexpr char kDeadlineProperty[] = "pathlark_update_deadline";
} // namespace

Updater::Updater(QObject *parent) : QObject(parent), m_network(new QNetworkAccessManager(this)) {}

QUrl Updater::feedURL() const
{
    return QUrl(Defaults::shared().loadString(kFeedKey, kDefaultFeed));
}

void Updater::setFeedURL(const QUrl &url)
{
    Defaults::shared().saveString(kFeedKey, url.toString());
}

QDateTime Updater::lastUpdateCheckDate() const
{
    const QString text = Defaults::shared().loadString(kLastCheckKey, QString());
    return text.isEmpty() ? QDateTime() : QDateTime::fromString(text, Qt::ISODate);
}

QString Updater::runningVersion()
{
    const QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral(PATHLARK_VERSION) : v;
}

std::optional<Updater::Item> Updater::newestItem(const QByteArray &xml, QString *error)
{
    QXmlStreamReader r(xml);
    std::optional<Item> best;
    Item item;
    bool inItem = false;
    auto consider = [&] {
        const QVersionNumber v = QVersionNumber::fromString(item.version);
        if (v.isNull())
            return;
        if (!best || QVersionNumber::compare(v, QVersionNumber::fromString(best->version)) > 0)
            best = item;
    };
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            const QStringView name = r.name();
            if (name == QLatin1String("item")) {
                inItem = true;
                item = Item{};
            } else if (inItem && name == QLatin1String("enclosure")) {
                const auto attrs = r.attributes();
                for (const auto &a : attrs) {
                    if (a.name() == QLatin1String("shortVersionString") ||
                        (a.name() == QLatin1String("version") && item.version.isEmpty()))
                        item.version = a.value().toString().trimmed();
                    else if (a.name() == QLatin1String("url") && item.page.isEmpty())
                        item.page = QUrl(a.value().toString().trimmed());
                }
            } else if (inItem && name == QLatin1String("shortVersionString")) {
                item.version = r.readElementText().trimmed();
            } else if (inItem && name == QLatin1String("version") && item.version.isEmpty()) {
                item.version = r.readElementText().trimmed();
            } else if (inItem && name == QLatin1String("link")) {
                // The item's page is preferred over the enclosure's file.
                const QUrl page(r.readElementText().trimmed());
                if (page.isValid() && !page.isEmpty())
                    item.page = page;
            }
        } else if (r.isEndElement() && r.name() == QLatin1String("item")) {
            inItem = false;
            consider();
        }
    }
    if (r.hasError()) {
        if (error != nullptr)
            *error = QStringLiteral("malformed feed: ") + r.errorString();
        return std::nullopt;
    }
    if (!best && error != nullptr)
        *error = QStringLiteral("the feed lists no version");
    // Only web pages are offered to the browser.
    if (best && best->page.scheme() != QLatin1String("https") &&
        best->page.scheme() != QLatin1String("http"))
        best->page = QUrl();
    return best;
}

Updater::Result Updater::evaluate(const QByteArray &xml, const QString &running)
{
    Result result;
    QString error;
    const auto item = newestItem(xml, &error);
    if (!item) {
        result.error = error;
        return result;
    }
    result.version = item->version;
    result.page = item->page;
    const int cmp = QVersionNumber::compare(QVersionNumber::fromString(item->version),
                                            QVersionNumber::fromString(running));
    result.outcome = cmp > 0 ? Outcome::Newer : Outcome::Same;
    return result;
}

void Updater::checkForUpdates()
{
    if (m_checking)
        return;
    const QUrl url = feedURL();
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        Result r;
        r.error = QStringLiteral("the feed address is not a web address: ") + url.toString();
        Defaults::shared().saveString(kLastCheckKey,
                                      QDateTime::currentDateTime().toString(Qt::ISODate));
        emit finished(r);
        return;
    }
    m_checking = true;
    QNetworkRequest request(url);
    request.setTransferTimeout(kTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = m_network->get(request);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxFeedBytes)
            abortReply(reply);
    });
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply] {
        reply->setProperty(kDeadlineProperty, true);
        abortReply(reply);
    });
    deadline->start(m_deadline_ms);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        m_checking = false;
        Result r;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->property(kDeadlineProperty).isValid()) {
            r.error = QStringLiteral("timed out after %1 ms").arg(m_deadline_ms);
        } else if (status != 0 && (status < 200 || status > 299)) {
            r.error = QStringLiteral("the server answered %1").arg(status);
        } else if (reply->error() != QNetworkReply::NoError) {
            r.error = reply->errorString();
        } else if (status < 200 || status > 299) {
            r.error = QStringLiteral("the server answered %1").arg(status);
        } else {
            r = evaluate(reply->readAll(), runningVersion());
        }
        if (r.outcome == Outcome::Failed)
            log(QStringLiteral("update check failed: ") + r.error);
        Defaults::shared().saveString(kLastCheckKey,
                                      QDateTime::currentDateTime().toString(Qt::ISODate));
        emit finished(r);
    });
}
