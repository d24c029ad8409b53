// The tile servers of the in-app map.
#include "TileSources.h"

#include <QCoreApplication>

const QString TileSources::OSM_TEMPLATE =
    QStringLiteral("https://tile.openstreetmap.org/{z}/{x}/{y}.png");
const QString TileSources::OSM_ATTRIBUTION = QStringLiteral("© OpenStreetMap contributors");

namespace
{
// Until the settings pane publishes the user's choice no server is set, so nothing is fetched
// by a view made before the settings are loaded.
TileSources &current_sources()
{
    static TileSources sources;
    return sources;
}
} // namespace

TileSources TileSources::defaults()
{
    TileSources s;
    s.layer(TileLayer::map) = TileSource{OSM_TEMPLATE, OSM_ATTRIBUTION};
    return s;
}

std::optional<QString> TileSources::refusal(const QString &address)
{
    const QString text = address.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    for (const char *field : {"{z}", "{x}", "{y}"})
        if (!text.contains(QLatin1String(field)))
            return QCoreApplication::translate("TileSources",
                                               "The tile address needs {z}, {x} and {y}.");
    const QUrl url = tileUrl(text, 0, 0, 0);
    const int colon = text.indexOf(QLatin1Char(':'));
    const QString scheme = colon > 0 ? text.left(colon) : QString();
    if (!text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return QCoreApplication::translate("TileSources",
                                           "Tiles are fetched over http or https only, not %1.")
            .arg(scheme.isEmpty() ? QCoreApplication::translate("TileSources", "this address")
                                  : scheme + QLatin1Char(':'));
    if (!url.isValid() || url.host().isEmpty())
        return QCoreApplication::translate("TileSources", "The tile address is not a valid URL.");
    return std::nullopt;
}

QUrl TileSources::tileUrl(const QString &address, int z, int x, int y)
{
    QString text = address.trimmed();
    if (text.isEmpty())
        return {};
    text.replace(QLatin1String("{z}"), QString::number(z));
    text.replace(QLatin1String("{x}"), QString::number(x));
    text.replace(QLatin1String("{y}"), QString::number(y));
    QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};
    return url;
}

const TileSources &TileSources::current()
{
    return current_sources();
}

void TileSources::setCurrent(const TileSources &sources)
{
    TileSources checked = sources;
    for (TileSource &s : checked.layers) {
        s.address = s.address.trimmed();
        if (refusal(s.address))
            s.address.clear();
    }
    if (checked == current_sources())
        return;
    current_sources() = checked;
    emit TileSourcesNotifier::shared().changed();
}

TileSourcesNotifier &TileSourcesNotifier::shared()
{
    static TileSourcesNotifier notifier;
    return notifier;
}

QString tileLayerName(TileLayer layer)
{
    switch (layer) {
    case TileLayer::map:
        return QCoreApplication::translate("TileSources", "map");
    case TileLayer::satellite:
        return QCoreApplication::translate("TileSources", "satellite");
    case TileLayer::labels:
        return QCoreApplication::translate("TileSources", "labels");
    }
    return {};
}
