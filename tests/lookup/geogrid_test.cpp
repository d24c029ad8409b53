// The place grid: cells, the nearest-place search with its wrap and fallback, the country tables
// and the place file.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <limits>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "GeoGrid.h"

namespace
{

PlaceRec place(double lat, double lng, QString code = {}, QString city = {})
{
    PlaceRec p;
    p.latitude = lat;
    p.longitude = lng;
    p.country_code = std::move(code);
    p.city = std::move(city);
    return p;
}

void write_file(const QString &path, const QByteArray &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text);
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class GeoGridTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_cache = m_dir.filePath("cache");
        m_res = m_dir.filePath("res");
        QDir().mkpath(m_res);
    }
    QString placesFile() const { return m_cache + "/places.json"; }

    QTemporaryDir m_dir;
    QString m_cache, m_res;
};

TEST(GeoGridCells, Indexes)
{
    struct {
        double lat, lng;
        int row, col;
    } cases[] = {
        {90, 0, 0, 36},          {-90, -180, 0, 0}, {-0.5, 0, 18, 36}, {4.9, 0, 18, 36},
        {5.0, 0, 19, 36},        {-1.0, 0, 17, 36}, {-5.9, 0, 17, 36}, {-6.0, 0, 16, 36},
        {0, 180, 18, 0},         {0, -0.5, 18, 36}, {0, -1, 18, 35},   {89.99, 179.99, 35, 71},
        {-89.99, -179.99, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::asprintf("(%g, %g)", c.lat, c.lng).toStdString());
        const auto [row, col] = GeoGrid::indexes(c.lat, c.lng);
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(col, c.col);
    }
}

TEST_F(GeoGridTest, FirstPlaceAtAPositionWins)
{
    GeoGrid grid(m_cache, m_res);
    EXPECT_TRUE(grid.addPlace(place(48.85659, 2.35219, "FR", "Paris")));
    EXPECT_FALSE(grid.addPlace(place(48.85661, 2.35221, "FR", "Elsewhere")));
    EXPECT_EQ(grid.placeCount(), 1);
    auto found = grid.findPlace(LatLong(48.8566, 2.3522));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->city, "Paris");
}

TEST_F(GeoGridTest, SameTextAcrossACellBorder)
{
    // Both print as 5.0000,10.0000 but lie in rows 18 and 19: both are filed, the table keeps
    // the second, and only the second reaches the file.
    GeoGrid grid(m_cache, m_res);
    EXPECT_TRUE(grid.addPlace(place(4.99996, 10, "AA")));
    EXPECT_TRUE(grid.addPlace(place(5.00001, 10, "BB")));
    EXPECT_EQ(grid.placeCount(), 1);
    EXPECT_EQ(grid.findPlace(LatLong(5, 10))->country_code, "BB");
    EXPECT_EQ(grid.placeRegions().size(), 2);
    grid.savePlacesNow();
    const auto saved = GeoGrid::decodePlaces(read_file(placesFile()));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].country_code, "BB");
}

TEST_F(GeoGridTest, PositionsOffTheGlobeAreRefused)
{
    GeoGrid grid(m_cache, m_res);
    const double nan_ = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (auto p : {place(nan_, 0), place(0, inf), place(91, 0), place(0, -180.5), place(1e300, 0)})
        EXPECT_FALSE(grid.addPlace(p));
    EXPECT_EQ(grid.placeCount(), 0);
    EXPECT_FALSE(grid.findNearest(LatLong(nan_, 0)));
    EXPECT_FALSE(grid.findPlace(LatLong(nan_, 0)));

    grid.addPlace(place(10, 20, "XX"));
    EXPECT_FALSE(grid.findNearest(LatLong(0, -inf)));
    // A finite position out of range is searched where it wraps to.
    auto wrapped = grid.findNearest(LatLong(10, 380));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->country_code, "XX");
}

TEST_F(GeoGridTest, NearestStaysInTheBlockWhenItHoldsAPlace)
{
    GeoGrid grid(m_cache, m_res);
    grid.addPlace(place(10.0, 0, "N"));
    grid.addPlace(place(-5.9, 0, "S"));
    // (10, 0) is nearer, but row 20 lies outside the block of rows 17 to 19.
    EXPECT_EQ(grid.findNearest(LatLong(4.99, 0))->country_code, "S");
}

TEST_F(GeoGridTest, NearestWrapsAcrossTheMeridianAndThePoles)
{
    GeoGrid grid(m_cache, m_res);
    // Column 0 neighbours column 71: the wrapped block holds W, so the nearer E (column 1,
    // outside the block) is not considered; without the wrap the block would be empty and
    // the whole-grid search would answer E.
    grid.addPlace(place(19.9, -179.9, "W"));
    grid.addPlace(place(10, -174.5, "E"));
    EXPECT_EQ(grid.findNearest(LatLong(10, 179.9))->country_code, "W");

    // Row 35 neighbours row 0.
    GeoGrid poles(m_cache + "2", m_res);
    poles.addPlace(place(-89, 0, "SOUTH"));
    poles.addPlace(place(70, 0, "NORTH"));
    EXPECT_EQ(poles.findNearest(LatLong(89, 0))->country_code, "SOUTH");
}

TEST_F(GeoGridTest, NearestFallsBackToTheWholeGrid)
{
    GeoGrid grid(m_cache, m_res);
    EXPECT_FALSE(grid.findNearest(LatLong(0, 0)));
    grid.addPlace(place(-40, 170, "FAR"));
    grid.addPlace(place(60, -100, "FARTHER"));
    EXPECT_EQ(grid.findNearest(LatLong(-30, 120))->country_code, "FAR");
    EXPECT_EQ(grid.findNearest(LatLong(50, -60))->country_code, "FARTHER");
}

TEST_F(GeoGridTest, NearestTakesTheFirstOfEquallyDistantPlaces)
{
    // Mirror images of each other, so the distances are equal to the last bit.
    GeoGrid cells(m_cache, m_res);
    cells.addPlace(place(0, 1, "EAST"));  // column 36
    cells.addPlace(place(0, -1, "WEST")); // column 35, gathered first
    EXPECT_EQ(cells.findNearest(LatLong(0, 0))->country_code, "WEST");

    GeoGrid cell(m_cache + "2", m_res);
    cell.addPlace(place(0.5, 0, "NORTH")); // one cell: the place added first wins
    cell.addPlace(place(-0.5, 0, "SOUTH"));
    EXPECT_EQ(cell.findNearest(LatLong(0, 0))->country_code, "NORTH");
}

TEST_F(GeoGridTest, PlaceRegionsListsOccupiedCells)
{
    GeoGrid grid(m_cache, m_res);
    grid.addPlace(place(48.8, 2.3));
    grid.addPlace(place(48.1, 4.9));
    grid.addPlace(place(-33.9, 151.2));
    const QList<PlaceRegion> regions = grid.placeRegions();
    ASSERT_EQ(regions.size(), 2);
    EXPECT_EQ(regions[0].latlong, LatLong(-35, 150));
    EXPECT_EQ(regions[1].latlong, LatLong(45, 0));
    EXPECT_EQ(regions[1].grid, 5.0);
}

TEST_F(GeoGridTest, CountryTablesAreReadLineByLine)
{
    write_file(m_res + "/country_iso.csv", "code,name\n"
                                           "FR,\"France\"\n"
                                           "DE , Germany \n"
                                           "broken\n"
                                           "FR,\"République française\"\r\n");
    write_file(m_res + "/country_latlon.csv", "code,latitude,longitude\n"
                                              "FR,48.8667,2.3333\n"
                                              "DE,52.5,13.3667\n"
                                              "XX,north,east\n"
                                              "YY,1\n"
                                              "ZZ,95,200\n");
    GeoGrid grid(m_cache, m_res);
    EXPECT_EQ(grid.iso_country("FR"), "République française");
    EXPECT_EQ(grid.iso_country("DE"), "Germany");
    EXPECT_EQ(grid.iso_country("code"), "");
    EXPECT_EQ(grid.iso_country("XX"), "");
    EXPECT_EQ(grid.placeCount(), 3);
    EXPECT_EQ(grid.findPlace(LatLong(-85, -160))->country_code, "ZZ"); // normalised
    EXPECT_EQ(grid.findNearest(LatLong(48, 3))->country_code, "FR");
    EXPECT_EQ(grid.findNearest(LatLong(48, 3))->stringValue(), "République française");
}

TEST_F(GeoGridTest, GeneratedCountryTables)
{
    GeoGrid grid(m_cache, PATHLARK_TEST_SHARE);
    EXPECT_EQ(grid.iso_country("FR"), "France");
    EXPECT_EQ(grid.iso_country("VG"), "British Virgin Islands");
    EXPECT_EQ(grid.iso_country("KR"), "South Korea");
    EXPECT_GT(grid.placeCount(), 200);
    EXPECT_EQ(grid.findNearest(LatLong(48.5, 2.5))->country_code, "FR");
    EXPECT_EQ(grid.findNearest(LatLong(-41.3, 174.8))->country_code, "NZ");
    EXPECT_EQ(grid.findNearest(LatLong(35.7, 139.7))->stringValue(), "Japan");
}

TEST_F(GeoGridTest, PlaceFileRoundTrip)
{
    write_file(m_res + "/country_iso.csv", "code,name\nFR,\"France\"\n");
    PlaceRec paris = place(48.8566, 2.3522, "FR", "Paris");
    paris.country_name = "France";
    paris.region = "Île-de-France";
    paris.postal_code = "75001";
    {
        GeoGrid grid(m_cache, m_res);
        grid.addPlace(paris);
        grid.addPlace(place(-41.2866, 174.7756, "NZ", "Wellington"));
        grid.addPlace(place(47.3769, 8.5417, "CH", "Zürich"));
        grid.addPlace(place(45.0, 5.0, "FR")); // no name: the file gets it from the table
        grid.savePlacesNow();
        auto noName = grid.findPlace(LatLong(45, 5));
        ASSERT_TRUE(noName);
        EXPECT_EQ(noName->country_name, "");
        EXPECT_EQ(noName->stringValue(), "France");
    }
    const QByteArray text = read_file(placesFile());
    const QJsonArray array = QJsonDocument::fromJson(text).array();
    ASSERT_EQ(array.size(), 4);
    QStringList codes;
    for (const auto &v : array) {
        codes << v.toObject().value("country_code").toString();
        EXPECT_EQ(v.toObject().keys().size(), 7);
    }
    EXPECT_EQ(codes, (QStringList{"NZ", "FR", "FR", "CH"}));
    // Nothing else is left in the directory: the write went through a renamed temporary.
    EXPECT_EQ(QDir(m_cache).entryList(QDir::Files | QDir::Hidden), QStringList{"places.json"});

    GeoGrid again(m_cache, m_res);
    EXPECT_EQ(again.placeCount(), 4);
    auto found = again.findPlace(LatLong(48.8566, 2.3522));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stringValue(), "France, Île-de-France, Paris, 75001");
    EXPECT_EQ(found->latitude, 48.8566);
    EXPECT_EQ(found->longitude, 2.3522);
    EXPECT_EQ(again.findPlace(LatLong(45, 5))->country_name, "France");
}

TEST_F(GeoGridTest, BadObjectIsKeptOut)
{
    QDir().mkpath(m_cache);
    write_file(placesFile(), R"([
      {"latitude": 48.8566, "longitude": 2.3522, "country_code": "FR", "country_name": "France",
       "region": "", "city": "Paris", "postal_code": "75001", "extra": 1},
      {"latitude": 52.52, "longitude": 13.405, "country_code": "DE", "country_name": "Germany",
       "region": "", "city": "Berlin"},
      {"latitude": "40.7", "longitude": -74.0, "country_code": "US", "country_name": "",
       "region": "", "city": "New York", "postal_code": ""},
      {"latitude": 91.5, "longitude": 0, "country_code": "XX", "country_name": "",
       "region": "", "city": "", "postal_code": ""},
      {"latitude": 1, "longitude": 2, "country_code": 7, "country_name": "",
       "region": "", "city": "", "postal_code": ""},
      [1, 2, 3],
      {"latitude": -33.8688, "longitude": 151.2093, "country_code": "AU",
       "country_name": "Australia", "region": "NSW", "city": "Sydney", "postal_code": "2000"}
    ])");
    int skipped = 0;
    EXPECT_EQ(GeoGrid::decodePlaces(read_file(placesFile()), &skipped).size(), 2u);
    EXPECT_EQ(skipped, 5);

    GeoGrid grid(m_cache, m_res);
    EXPECT_EQ(grid.placeCount(), 2);
    EXPECT_TRUE(grid.findPlace(LatLong(48.8566, 2.3522)));
    EXPECT_TRUE(grid.findPlace(LatLong(-33.8688, 151.2093)));
    EXPECT_FALSE(grid.findPlace(LatLong(52.52, 13.405)));
}

TEST_F(GeoGridTest, FileThatIsNoArrayLoadsNothing)
{
    QDir().mkpath(m_cache);
    for (const QByteArray &text :
         {QByteArray("{\"latitude\": 1}"), QByteArray("[{\"latitude\": 1,"),
          QByteArray("\x00\xff", 2), QByteArray()}) {
        write_file(placesFile(), text);
        int skipped = -1;
        EXPECT_TRUE(GeoGrid::decodePlaces(text, &skipped).empty());
        EXPECT_EQ(skipped, 0);
        GeoGrid grid(m_cache, m_res);
        EXPECT_EQ(grid.placeCount(), 0);
    }
}

TEST_F(GeoGridTest, ClearKeepsOnlyTheCountryPlacesAndRewritesTheFile)
{
    write_file(m_res + "/country_latlon.csv", "FR,48.8667,2.3333\nDE,52.5,13.3667\n");
    GeoGrid grid(m_cache, m_res);
    grid.addPlace(place(40.7, -74.0, "US", "New York"));
    grid.savePlacesNow();
    EXPECT_EQ(GeoGrid::decodePlaces(read_file(placesFile())).size(), 3u);
    grid.clear();
    EXPECT_EQ(grid.placeCount(), 2);
    EXPECT_FALSE(grid.findPlace(LatLong(40.7, -74.0)));
    const auto saved = GeoGrid::decodePlaces(read_file(placesFile()));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].country_code, "FR");
    EXPECT_EQ(saved[1].country_code, "DE");
}

TEST_F(GeoGridTest, FileOnlyWrittenWhenSomethingChanged)
{
    GeoGrid grid(m_cache, m_res);
    grid.savePlacesNow(); // a fresh grid with no tables and no file has nothing to write
    EXPECT_FALSE(QFile::exists(placesFile()));
    grid.addPlace(place(1, 1, "AA"));
    grid.savePlacesNow();
    ASSERT_TRUE(QFile::exists(placesFile()));
    QFile::remove(placesFile());
    grid.savePlacesNow();
    EXPECT_FALSE(QFile::exists(placesFile()));
}

// The timer's save runs on a "places" queue; a grid destroyed with saves still queued or
// running neither crashes nor writes afterwards.
TEST_F(GeoGridTest, ScheduledSaveWritesTheFile)
{
    {
        GeoGrid grid(m_cache, m_res, 0.05);
        grid.addPlace(place(1, 2, "AA"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!QFile::exists(placesFile()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(QFile::exists(placesFile()));
        EXPECT_EQ(GeoGrid::decodePlaces(read_file(placesFile())).size(), 1u);
    }
    for (int i = 0; i < 20; ++i) {
        GeoGrid grid(m_cache, m_res, 0.001);
        grid.addPlace(place(i, i, "BB"));
        grid.doSavePlaces();
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
    }
    QFile::remove(placesFile());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(QFile::exists(placesFile()));
}

TEST(PlaceRecText, StringValue)
{
    PlaceRec p;
    EXPECT_EQ(p.stringValue(), "");
    p.country_name = "France";
    EXPECT_EQ(p.stringValue(), "France");
    p.city = "Paris";
    EXPECT_EQ(p.stringValue(), "France, Paris");
    p.country_name.clear();
    EXPECT_EQ(p.stringValue(), ", Paris");
}

} // namespace
