// The appcast update check.
#include "Updater.h"

#include "Defaults.h"
#include "GetUrl.h"
#include "Logger.h"
#include "MainThread.h"
#include "WrapDispatchQueue.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVersionNumber>
#include <QXmlStreamReader>

const QString Updater::kFeedKey = QStringLiteral("UPDATE_FeedURL");
const QString Updater::kLastCheckKey = QStringLiteral("UPDATE_LastCheck");
const QString Updater::kDefaultFeed = QStringLiteral("https://www.pathlark.org/appcast.xml");

namespace
{
constexpr qint64 kMaxFeedBytes = 4 * 1024 * 1024; // an appcast is a few kilobytes
} // namespace

Updater::Updater(QObject *parent) : QObject(parent) {}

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
    WrapDispatchQueue(QStringLiteral("update.check"))
        .async([self = QPointer<Updater>(this), url, deadline = m_deadline_ms,
                running = runningVersion()] {
            int status = 0;
            QString error;
            const std::optional<QByteArray> feed =
                geturl(url, deadline, kMaxFeedBytes, &status, &error);
            Result r;
            if (feed)
                r = evaluate(*feed, running);
            else if (status != 0 && (status < 200 || status > 299))
                r.error = QStringLiteral("the server answered %1").arg(status);
            else
                r.error = error;
            main_async([self, r] {
                if (self)
                    self->done(r);
            });
        });
}

void Updater::done(const Result &result)
{
    m_checking = false;
    if (result.outcome == Outcome::Failed)
        log(QStringLiteral("update check failed: ") + result.error);
    Defaults::shared().saveString(kLastCheckKey,
                                  QDateTime::currentDateTime().toString(Qt::ISODate));
    emit finished(result);
}
