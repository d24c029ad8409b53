// The place grid: every place the geolocation service has resolved and one place per country,
// filed in 5-degree cells for the nearest-place search and by position text for exact lookups,
// and kept in "places.json" in the cache directory.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include "LatLong.h"
#include "Repeater.h"

struct PlaceRec {
    double latitude = 0;
    double longitude = 0;
    QString country_code;
    QString country_name;
    QString region;
    QString city;
    QString postal_code;

    // The key of a position: "%.4f,%.4f", latitude first.
    QString positionText() const;
    // Country, region, city and postal code joined with ", "; when all are empty, the country
    // name of the code from the country table.
    QString stringValue() const;
};

// A 5-degree cell that holds at least one place; latlong is its south-west corner.
struct PlaceRegion {
    LatLong latlong;
    double grid = 5.0;
};

class GeoGrid
{
public:
    static constexpr int GRID_SIZE = 5;
    static constexpr int ROWS = 180 / GRID_SIZE;
    static constexpr int COLS = 360 / GRID_SIZE;
    // The largest place file read back; anything bigger is not ours.
    static constexpr qint64 MAX_FILE_SIZE = 128 * 1024 * 1024;

    static constexpr double SAVE_INTERVAL = 30.0; // seconds between scheduled saves

    // The application's grid: the place file in the cache directory, the tables among the
    // resources.
    GeoGrid();
    // cacheDir holds "places.json" (empty: nothing is read or written); resourceDir holds the
    // country tables "country_iso.csv" and "country_latlon.csv".
    GeoGrid(QString cacheDir, QString resourceDir, double saveInterval = SAVE_INTERVAL);
    virtual ~GeoGrid();
    GeoGrid(const GeoGrid &) = delete;
    GeoGrid &operator=(const GeoGrid &) = delete;

    // Files a place; the first place at a position text wins. A place whose position is not
    // finite or out of range is refused (false).
    bool addPlace(const PlaceRec &place);
    std::optional<PlaceRec> findPlace(LatLong latlong) const;
    // The nearest place in the 3 x 3 cells around the position, else in the whole grid.
    std::optional<PlaceRec> findNearest(LatLong latlong) const;
    virtual QList<PlaceRegion> placeRegions() const;
    // Forgets every place, keeps the country places and rewrites the file at once.
    void clear();
    // The country name of an ISO code, or empty text.
    QString iso_country(const QString &code) const;
    int placeCount() const;
    // The scheduled save: queues a save on a "places" queue and returns.
    virtual void doSavePlaces();
    // Writes the place file now when something changed since the last save.
    void savePlacesNow();

    // The place file's text: pretty-printed, sorted by country code, greatest first.
    static QByteArray encodePlaces(std::vector<PlaceRec> places);
    // Reads a place file's text. An object without all seven keys of the right types, or with a
    // position not on the globe, is skipped (counted in *skipped); text that is not a JSON array
    // gives nothing.
    static std::vector<PlaceRec> decodePlaces(const QByteArray &text, int *skipped = nullptr);
    // The country table of the grid made last, for texts of places outside any grid.
    static std::shared_ptr<const QHash<QString, QString>> currentCountryTable();

    // The row and column of a valid position.
    static std::pair<int, int> indexes(double latitude, double longitude);

protected:
    // These run with m_mutex held.
    virtual void init();
    virtual void loadCountryCodes();
    virtual void savePlaces();
    virtual void loadPlaces();

private:
    // Lets queued saves reach the grid only while it exists: taken before m_mutex.
    struct SaveGate {
        std::mutex lock;
        GeoGrid *grid = nullptr;
    };

    bool doAddPlace(const PlaceRec &place);
    QString placesPath() const;

    const QString m_cacheDir;
    const QString m_resourceDir;
    // m_mutex guards every field below; the geolocation service takes its own lock first.
    mutable std::mutex m_mutex;
    // A cell keeps its places in the order they were added, with each place's point on the
    // unit sphere, so the nearest search only subtracts and multiplies.
    struct Cell {
        std::vector<PlaceRec> places;
        std::vector<std::array<double, 3>> points;
    };
    std::vector<Cell> m_grid; // ROWS * COLS cells, row-major
    QHash<QString, PlaceRec> m_placedb;
    bool m_cache_is_dirty = false;
    // Replaced whole, never changed in place, so iso_country reads it without m_mutex.
    std::shared_ptr<const QHash<QString, QString>> m_iso_country;
    mutable std::mutex m_isoLock; // guards the m_iso_country pointer only
    std::shared_ptr<SaveGate> m_gate;
    std::unique_ptr<Repeater> m_saveCache; // labelled "places"
};
