// The place grid: 36 x 72 cells of 5 degrees, the position-text table, the country tables and
// the place file.
#include "GeoGrid.h"

#include <algorithm>
#include <cmath>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "LineReader.h"
#include "Path.h"
#include "WrapDispatchQueue.h"

namespace
{

const char *const k_keys[] = {"latitude", "longitude", "country_code", "country_name",
                              "region",   "city",      "postal_code"};

std::mutex s_currentLock;
std::shared_ptr<const QHash<QString, QString>> s_current; // guarded by s_currentLock

// Fields of one table line: split at "," and trimmed of blanks.
QStringList fields_of(const QString &line)
{
    QString text = line;
    while (text.endsWith(u'\n') || text.endsWith(u'\r'))
        text.chop(1);
    QStringList fields = text.split(u',');
    for (QString &f : fields) {
        qsizetype b = 0, e = f.size();
        while (b < e && (f[b] == u' ' || f[b] == u'\t'))
            ++b;
        while (e > b && (f[e - 1] == u' ' || f[e - 1] == u'\t'))
            --e;
        f = f.mid(b, e - b);
    }
    return fields;
}

QString trim_quotes(QString s)
{
    while (s.startsWith(u'"'))
        s.remove(0, 1);
    while (s.endsWith(u'"'))
        s.chop(1);
    return s;
}

// Calls each(line) for every line of a table file; a missing file is skipped.
template <typename F> void read_lines(const QString &path, F each)
{
    LineReader reader(path);
    while (auto line = reader.readline())
        each(*line);
}

std::array<double, 3> unit_point(double latitude, double longitude)
{
    const double phi = latitude * M_PI / 180, lambda = longitude * M_PI / 180;
    return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

} // namespace

QString PlaceRec::positionText() const
{
    return LatLong(latitude, longitude).pairText();
}

QString PlaceRec::stringValue() const
{
    QString text = country_name;
    for (const QString *f : {&region, &city, &postal_code}) {
        if (!f->isEmpty())
            text += ", " + *f;
    }
    if (text.isEmpty()) {
        auto table = GeoGrid::currentCountryTable();
        if (table && !country_code.isEmpty())
            return table->value(country_code);
    }
    return text;
}

GeoGrid::GeoGrid() : GeoGrid(Path::cache().value_or(QString()), Path::resourceDir()) {}

GeoGrid::GeoGrid(QString cacheDir, QString resourceDir, double saveInterval)
    : m_cacheDir(std::move(cacheDir)), m_resourceDir(std::move(resourceDir)),
      m_iso_country(std::make_shared<const QHash<QString, QString>>()),
      m_gate(std::make_shared<SaveGate>()), m_saveCache(std::make_unique<Repeater>("places"))
{
    {
        std::lock_guard lock(m_mutex);
        GeoGrid::init();
    }
    m_gate->grid = this;
    m_saveCache->start(saveInterval, [this] { doSavePlaces(); });
}

GeoGrid::~GeoGrid()
{
    // No pass of the timer after this, and a save already queued finds the gate closed.
    m_saveCache->stop();
    std::lock_guard lock(m_gate->lock);
    m_gate->grid = nullptr;
}

void GeoGrid::init()
{
    m_grid.assign(ROWS * COLS, {});
    loadCountryCodes();
    loadPlaces();
}

std::pair<int, int> GeoGrid::indexes(double latitude, double longitude)
{
    const int lat = static_cast<int>(std::trunc(latitude));
    const int lng = static_cast<int>(std::trunc(longitude));
    return {((lat + 90) % 180) / GRID_SIZE, ((lng + 180) % 360) / GRID_SIZE};
}

bool GeoGrid::doAddPlace(const PlaceRec &place)
{
    if (!LatLong(place.latitude, place.longitude).isValid())
        return false;
    const auto [row, col] = indexes(place.latitude, place.longitude);
    Cell &cell = m_grid[row * COLS + col];
    const QString key = place.positionText();
    for (const PlaceRec &p : cell.places) {
        if (p.positionText() == key)
            return false;
    }
    cell.places.push_back(place);
    cell.points.push_back(unit_point(place.latitude, place.longitude));
    m_placedb.insert(key, place);
    m_cache_is_dirty = true;
    return true;
}

bool GeoGrid::addPlace(const PlaceRec &place)
{
    std::lock_guard lock(m_mutex);
    return doAddPlace(place);
}

std::optional<PlaceRec> GeoGrid::findPlace(LatLong latlong) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_placedb.constFind(latlong.pairText());
    if (it == m_placedb.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<PlaceRec> GeoGrid::findNearest(LatLong latlong) const
{
    if (!std::isfinite(latlong.m_lat) || !std::isfinite(latlong.m_lng))
        return std::nullopt;
    const LatLong at = latlong.normalised();
    const std::array<double, 3> here = unit_point(at.m_lat, at.m_lng);
    const double x = here[0], y = here[1], z = here[2];

    std::lock_guard lock(m_mutex);
    const PlaceRec *best = nullptr;
    double bestDistance = 1e80; // squared chord: the order of chords, without the roots
    auto consider = [&](const Cell &cell) {
        for (size_t i = 0; i < cell.points.size(); ++i) {
            const auto &pt = cell.points[i];
            const double dx = pt[0] - x, dy = pt[1] - y, dz = pt[2] - z;
            const double d = dx * dx + dy * dy + dz * dz;
            if (d < bestDistance) {
                bestDistance = d;
                best = &cell.places[i];
            }
        }
    };
    const auto [r, c] = indexes(at.m_lat, at.m_lng);
    for (int dr = -1; dr <= 1; ++dr) {
        const int row = (r + dr + ROWS) % ROWS;
        for (int dc = -1; dc <= 1; ++dc)
            consider(m_grid[row * COLS + (c + dc + COLS) % COLS]);
    }
    if (!best) {
        for (const auto &cell : m_grid)
            consider(cell);
    }
    if (!best)
        return std::nullopt;
    return *best;
}

QList<PlaceRegion> GeoGrid::placeRegions() const
{
    std::lock_guard lock(m_mutex);
    QList<PlaceRegion> regions;
    for (int row = 0; row < ROWS; ++row) {
        for (int col = 0; col < COLS; ++col) {
            if (!m_grid[row * COLS + col].places.empty())
                regions.push_back(PlaceRegion{
                    LatLong(row * GRID_SIZE - 90.0, col * GRID_SIZE - 180.0), double(GRID_SIZE)});
        }
    }
    return regions;
}

void GeoGrid::clear()
{
    std::lock_guard lock(m_mutex);
    m_grid.assign(ROWS * COLS, {});
    m_placedb.clear();
    loadCountryCodes();
    m_cache_is_dirty = true;
    savePlaces();
}

QString GeoGrid::iso_country(const QString &code) const
{
    std::shared_ptr<const QHash<QString, QString>> table;
    {
        std::lock_guard lock(m_isoLock);
        table = m_iso_country;
    }
    return table->value(code);
}

int GeoGrid::placeCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_placedb.size());
}

std::shared_ptr<const QHash<QString, QString>> GeoGrid::currentCountryTable()
{
    std::lock_guard lock(s_currentLock);
    return s_current;
}

void GeoGrid::loadCountryCodes()
{
    auto iso = std::make_shared<QHash<QString, QString>>();
    bool header = true;
    read_lines(m_resourceDir + "/country_iso.csv", [&](const QString &line) {
        if (std::exchange(header, false))
            return;
        const QStringList f = fields_of(line);
        if (f.size() >= 2)
            iso->insert(f[0], trim_quotes(f[1]));
    });
    {
        std::lock_guard lock(m_isoLock);
        m_iso_country = iso;
    }
    {
        std::lock_guard lock(s_currentLock);
        s_current = iso;
    }

    read_lines(m_resourceDir + "/country_latlon.csv", [&](const QString &line) {
        const QStringList f = fields_of(line);
        if (f.size() < 3)
            return;
        bool okLat = false, okLng = false;
        const double lat = f[1].toDouble(&okLat), lng = f[2].toDouble(&okLng);
        if (!okLat || !okLng || !std::isfinite(lat) || !std::isfinite(lng))
            return;
        const LatLong at = LatLong(lat, lng).normalised();
        PlaceRec place;
        place.latitude = at.m_lat;
        place.longitude = at.m_lng;
        place.country_code = f[0];
        doAddPlace(place);
    });
}

QString GeoGrid::placesPath() const
{
    return m_cacheDir.isEmpty() ? QString() : m_cacheDir + "/places.json";
}

std::vector<PlaceRec> GeoGrid::decodePlaces(const QByteArray &text, int *skipped)
{
    std::vector<PlaceRec> places;
    int bad = 0;
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (doc.isArray()) {
        const QJsonArray array = doc.array();
        places.reserve(array.size());
        for (const QJsonValue &v : array) {
            const QJsonObject o = v.toObject();
            const bool shaped = v.isObject() && o.value("latitude").isDouble() &&
                                o.value("longitude").isDouble() &&
                                std::all_of(std::begin(k_keys) + 2, std::end(k_keys),
                                            [&](const char *k) { return o.value(k).isString(); });
            PlaceRec p;
            if (shaped) {
                p.latitude = o.value("latitude").toDouble();
                p.longitude = o.value("longitude").toDouble();
                p.country_code = o.value("country_code").toString();
                p.country_name = o.value("country_name").toString();
                p.region = o.value("region").toString();
                p.city = o.value("city").toString();
                p.postal_code = o.value("postal_code").toString();
            }
            if (!shaped || !LatLong(p.latitude, p.longitude).isValid()) {
                ++bad;
                continue;
            }
            places.push_back(std::move(p));
        }
    }
    if (skipped)
        *skipped = bad;
    return places;
}

QByteArray GeoGrid::encodePlaces(std::vector<PlaceRec> places)
{
    std::stable_sort(places.begin(), places.end(), [](const PlaceRec &a, const PlaceRec &b) {
        return a.country_code > b.country_code;
    });
    QJsonArray array;
    for (const PlaceRec &p : places) {
        array.append(QJsonObject{{"latitude", p.latitude},
                                 {"longitude", p.longitude},
                                 {"country_code", p.country_code},
                                 {"country_name", p.country_name},
                                 {"region", p.region},
                                 {"city", p.city},
                                 {"postal_code", p.postal_code}});
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

void GeoGrid::loadPlaces()
{
    const QString path = placesPath();
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MAX_FILE_SIZE)
        return;
    for (const PlaceRec &p : decodePlaces(file.readAll()))
        doAddPlace(p);
}

void GeoGrid::savePlaces()
{
    if (!m_cache_is_dirty)
        return;
    std::vector<PlaceRec> copies;
    copies.reserve(m_placedb.size());
    for (const PlaceRec &p : std::as_const(m_placedb)) {
        PlaceRec c = p;
        if (c.country_name.isEmpty() && !c.country_code.isEmpty())
            c.country_name = iso_country(c.country_code);
        copies.push_back(std::move(c));
    }
    const QByteArray text = encodePlaces(std::move(copies));
    const QString path = placesPath();
    if (!path.isEmpty() && QDir().mkpath(m_cacheDir)) {
        // QSaveFile writes beside the file and renames over it: a crash or a full disk never
        // leaves a half-written place file.
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size())
            file.commit();
    }
    m_cache_is_dirty = false;
}

void GeoGrid::savePlacesNow()
{
    std::lock_guard lock(m_mutex);
    savePlaces();
}

void GeoGrid::doSavePlaces()
{
    std::weak_ptr<SaveGate> weak = m_gate;
    WrapDispatchQueue("places").async([weak] {
        if (auto gate = weak.lock()) {
            std::lock_guard lock(gate->lock);
            if (gate->grid)
                gate->grid->savePlacesNow();
        }
    });
}
