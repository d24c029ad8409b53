// Where the in-app map gets its tiles: one address template per tile layer (the map, the
// satellite pictures, the labels drawn over them for the hybrid map), each with the attribution
// its server asks for. The Trace and Ping settings pane publishes them; the tile map views read
// them on the GUI thread and hear when they change.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

enum class TileLayer : int { map = 0, satellite = 1, labels = 2 };
inline constexpr int kTileLayerCount = 3;

struct TileSource {
    QString address;     // template with {z}, {x} and {y}; empty when no server is set
    QString attribution; // drawn in the map's corner while the layer shows
    bool operator==(const TileSource &) const = default;
};

struct TileSources {
    std::array<TileSource, kTileLayerCount> layers;

    // OpenStreetMap's standard tiles for the map; no satellite or label server.
    static TileSources defaults();
    static const QString OSM_TEMPLATE;
    static const QString OSM_ATTRIBUTION;

    const TileSource &layer(TileLayer l) const { return layers[static_cast<size_t>(l)]; }
    TileSource &layer(TileLayer l) { return layers[static_cast<size_t>(l)]; }
    bool operator==(const TileSources &) const = default;

    // Why an address template cannot be used, or none when it can (an empty one can: it sets
    // no server). Only http and https, and each of {z}, {x} and {y} must appear.
    static std::optional<QString> refusal(const QString &address);
    // The address of one tile, or an empty URL when the template is empty or refused.
    static QUrl tileUrl(const QString &address, int z, int x, int y);

    // The sources the views use (GUI thread). Refused templates are published as empty.
    static const TileSources &current();
    static void setCurrent(const TileSources &sources);
};

// Announces a change of the current sources (GUI thread).
class TileSourcesNotifier : public QObject
{
    Q_OBJECT
public:
    static TileSourcesNotifier &shared();
signals:
    void changed();
};

// The name of a layer in the window's texts ("map", "satellite", "labels").
QString tileLayerName(TileLayer layer);
