// The in-app tile map against a loopback tile server whose tiles are made at test time, each
// filled with a colour that encodes its layer, zoom and numbers: tiles under pins at three
// zooms, the satellite and hybrid templates, the disk cache, failing servers and the offline
// picture, pictures larger than a tile, and the templates refused.
#include "../app/AppTestEnv.h"
#include "HttpServer.h"

#include "Logger.h"
#include "Path.h"
#include "PreferencesTracePing.h"
#include "TileFetcher.h"
#include "TileMapView.h"
#include "TileSources.h"

#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>

#include <QBuffer>
#include <QImage>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

namespace
{

// The colour of a test tile: layer and zoom in red, x in green, y in blue (low bytes).
QColor tileColour(int layer, int z, int x, int y)
{
    return QColor((z * 12 + layer * 70) & 0xff, x & 0xff, y & 0xff);
}

std::string png(const QColor &colour)
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// A grey PNG of any size, built by hand so that a huge one costs the test nothing: its rows are
// all zero and compress to a few kilobytes. `whole` false cuts the picture data short after its
// first bytes (the header is whole, the picture cannot be decoded).
std::string greyPng(quint32 width, quint32 height, bool whole = true)
{
    const auto crc32 = [](const QByteArray &bytes) {
        quint32 crc = 0xffffffffu;
        for (const char c : bytes) {
            crc ^= static_cast<quint8>(c);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    const auto be32 = [](quint32 v) {
        QByteArray b(4, 0);
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<char>(v >> (24 - 8 * i));
        return b;
    };
    const auto chunk = [&](const char *type, const QByteArray &data) {
        const QByteArray typed = QByteArray(type) + data;
        return be32(static_cast<quint32>(data.size())) + typed + be32(crc32(typed));
    };
    // 8-bit grey, deflate, no interlace.
    const QByteArray header = be32(width) + be32(height) + QByteArray("\x08\x00\x00\x00\x00", 5);
    QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header);
    // Each row: filter byte 0 and the grey values; qCompress's four length bytes are not part of
    // the zlib stream.
    const QByteArray rows(whole ? static_cast<qsizetype>(height) * (width + 1) : 64, '\0');
    const QByteArray data = qCompress(rows, 9).mid(4);
    png += chunk("IDAT", whole ? data : data.left(8));
    png += chunk("IEND", {});
    return png.toStdString();
}

// Serves /map/, /sat/ and /lbl/ tiles with a day's cache lifetime; other paths are not found.
class TileServer
{
public:
    TileServer()
    {
        m_http.setHandler([](const std::string &path) -> std::optional<HttpServer::Answer> {
            static const char *const layers[] = {"/map/", "/sat/", "/lbl/"};
            for (int layer = 0; layer < 3; ++layer) {
                if (path.rfind(layers[layer], 0) != 0)
                    continue;
                int z = 0, x = 0, y = 0;
                if (std::sscanf(path.c_str() + 5, "%d/%d/%d.png", &z, &x, &y) != 3)
                    return std::nullopt;
                HttpServer::Answer a{200, png(tileColour(layer, z, x, y)), 0, "image/png",
                                     "Cache-Control: max-age=86400\r\n"};
                return a;
            }
            return std::nullopt;
        });
    }
    QString templ(const char *layer) const
    {
        return QString::fromStdString(m_http.base()) + QLatin1Char('/') +
               QLatin1String(layer) + QStringLiteral("/{z}/{x}/{y}.png");
    }
    // Points the map at this server (and the other layers at nothing, unless given).
    void use(bool satellite = false)
    {
        TileSources s;
        s.layer(TileLayer::map) = TileSource{templ("map"), QStringLiteral("Test tiles")};
        if (satellite) {
            s.layer(TileLayer::satellite) = TileSource{templ("sat"), QStringLiteral("Test sky")};
            s.layer(TileLayer::labels) = TileSource{templ("lbl"), QString()};
        }
        TileSources::setCurrent(s);
    }
    HttpServer m_http;
};

// A shown view of a fixed size.
struct ShownView {
    QWidget window;
    TileMapView *view;
    ShownView()
    {
        window.resize(800, 600);
        view = new TileMapView(&window);
        view->setGeometry(0, 0, 800, 600);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QImage grab()
    {
        view->repaint();
        return view->grab().toImage();
    }
    // Paints until no tile request is out and returns the picture.
    QImage settled()
    {
        for (int i = 0; i < 4; ++i) {
            grab();
            apptest::waitFor([&] { return view->fetcher().requestsInFlight() == 0; }, 10000);
        }
        return grab();
    }
};

struct TileNumbers {
    int level, x, y;
};
TileNumbers tileOf(const LatLong &where, int level)
{
    const QPointF mp = TileMapView::mapPoint(where);
    const double n = std::exp2(level);
    return {level, static_cast<int>(std::floor(mp.x() / TileMapView::WORLD * n)),
            static_cast<int>(std::floor(mp.y() / TileMapView::WORLD * n))};
}

} // namespace

TEST(TileSourcesTest, RefusesWhatIsNotAnHttpTemplate)
{
    const struct {
        const char *address;
        bool refused;
    } cases[] = {
        {"", false},
        {"http://127.0.0.1:1/{z}/{x}/{y}.png", false},
        {"https://tiles.example/{z}/{x}/{y}.png?key=abc", false},
        {"file:///tmp/{z}/{x}/{y}.png", true},
        {"ftp://127.0.0.1/{z}/{x}/{y}.png", true},
        {"http://127.0.0.1/{x}/{y}.png", true},
        {"http://127.0.0.1/{z}/{y}.png", true},
        {"http://127.0.0.1/{z}/{x}.png", true},
        {"127.0.0.1/{z}/{x}/{y}.png", true},
        {"http:///{z}/{x}/{y}", true},
    };
    for (const auto &c : cases) {
        const std::optional<QString> why = TileSources::refusal(QString::fromLatin1(c.address));
        EXPECT_EQ(why.has_value(), c.refused) << c.address;
        if (why)
            EXPECT_FALSE(why->isEmpty());
    }
    EXPECT_TRUE(TileSources::refusal(QStringLiteral("ftp://h/{z}/{x}/{y}"))->contains("ftp:"));

    // A refused template is published as no server.
    TileSources s;
    s.layer(TileLayer::map).address = QStringLiteral("file:///{z}/{x}/{y}");
    s.layer(TileLayer::satellite).address = QStringLiteral("http://127.0.0.1:1/{z}/{x}/{y}");
    TileSources::setCurrent(s);
    EXPECT_TRUE(TileSources::current().layer(TileLayer::map).address.isEmpty());
    EXPECT_FALSE(TileSources::current().layer(TileLayer::satellite).address.isEmpty());
    EXPECT_EQ(TileSources::tileUrl(QStringLiteral("http://h/{z}/{x}/{y}.png"), 3, 4, 5),
              QUrl(QStringLiteral("http://h/3/4/5.png")));
}

// The pixel just below a pin is the colour of the tile the place lies in, at zoom 3, 12 and 20
// (level 19 scaled).
TEST(TileMapTest, PinLiesOnItsTile)
{
    TileServer server;
    server.use();
    ShownView shown;
    const LatLong where(48.8566, 2.3522);
    shown.view->addAnnotation({where, QStringLiteral("Paris"), {}, {}});
    for (const double zoom : {3.0, 12.0, 20.0}) {
        shown.view->setCenter(where);
        shown.view->setZoom(zoom);
        const int level = std::min(static_cast<int>(zoom), TileMapView::MAX_TILE_LEVEL);
        const TileNumbers t = tileOf(where, level);
        const QImage image = shown.settled();
        const QPointF pin = shown.view->convert(where);
        EXPECT_NEAR(pin.x(), 400, 1) << zoom;
        // Well inside the tile, so the pixel beside the pin's foot is on it.
        const QPointF sample = pin + QPointF(4, 2);
        const TileNumbers s = tileOf(TileMapView::coordinate(
                                         shown.view->visibleMapRect().topLeft() +
                                         sample / std::exp2(zoom - 20)),
                                     level);
        ASSERT_EQ(s.x, t.x) << zoom;
        ASSERT_EQ(s.y, t.y) << zoom;
        EXPECT_EQ(image.pixelColor(sample.toPoint()), tileColour(0, level, t.x, t.y)) << zoom;
        EXPECT_TRUE(shown.view->statusText().isEmpty()) << shown.view->statusText().toStdString();
    }
    EXPECT_EQ(shown.view->attributionText(), QStringLiteral("Test tiles"));
}

TEST(TileMapTest, SatelliteAndHybridAskTheirOwnServers)
{
    TileServer server;
    server.use(true);
    ShownView shown;
    shown.view->setCenter(LatLong(10, 10));
    shown.view->setZoom(4);
    shown.settled();
    const int map_requests = server.m_http.total();
    EXPECT_GT(map_requests, 0);

    shown.view->setMapType(TileMapView::MapType::satellite);
    QImage image = shown.settled();
    const TileNumbers t = tileOf(shown.view->centre(), 4);
    EXPECT_EQ(image.pixelColor(404, 304), tileColour(1, 4, t.x, t.y));
    const int satellite_requests = server.m_http.total() - map_requests;
    EXPECT_GT(satellite_requests, 0);
    EXPECT_EQ(shown.view->attributionText(), QStringLiteral("Test sky"));

    // Hybrid: the satellite tiles are in memory, only the labels are asked for.
    shown.view->setMapType(TileMapView::MapType::hybrid);
    image = shown.settled();
    const int label_requests = server.m_http.total() - map_requests - satellite_requests;
    EXPECT_EQ(label_requests, satellite_requests);
    // The test labels are opaque, so they are what shows.
    EXPECT_EQ(image.pixelColor(404, 304), tileColour(2, 4, t.x, t.y));
}

// The cache's files carry no address: the template's key stays out of them.
TEST(TileMapTest, ReopenedViewDrawsFromTheDiskCache)
{
    TileServer server;
    TileSources keyed;
    keyed.layer(TileLayer::map).address = server.templ("map") + QStringLiteral("?key=SECRET123");
    TileSources::setCurrent(keyed);
    const LatLong where(-33.86, 151.21);
    {
        ShownView shown;
        shown.settled(); // the first view's tiles too: the next view paints it once
        shown.view->setCenter(where);
        shown.view->setZoom(6);
        shown.settled();
    }
    const std::map<std::string, int> asked = server.m_http.counts();
    ASSERT_FALSE(asked.empty());
    ShownView again;
    again.view->setCenter(where);
    again.view->setZoom(6);
    const QImage image = again.settled();
    // No tile the first view was given is asked for again.
    const std::map<std::string, int> now = server.m_http.counts();
    int shown = 0;
    for (const auto &[path, count] : asked)
        if (path.find("/map/6/") != std::string::npos) {
            ++shown;
            EXPECT_EQ(now.at(path), count) << path;
        }
    EXPECT_GT(shown, 4);
    const TileNumbers t = tileOf(again.view->centre(), 6);
    EXPECT_EQ(image.pixelColor(404, 304), tileColour(0, 6, t.x, t.y));

    int files = 0;
    QDirIterator it(*Path::cache() + QStringLiteral("/tiles"), QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains("SECRET123")) << it.filePath().toStdString();
        ++files;
    }
    EXPECT_GT(files, 4);
}

// A missing tile, a body that is not a picture and a server that never answers all leave the
// offline picture, say the tiles cannot be loaded, and are asked again after the wait.
TEST(TileMapTest, FailedTilesShowTheWorldPictureAndAreAskedAgain)
{
    const struct {
        const char *name;
        HttpServer::Answer answer;
    } cases[] = {
        {"missing", {404, "no such tile", 0}},
        {"not a picture", {200, "<html>hello</html>", 0, "image/png",
                           "Cache-Control: max-age=86400\r\n"}},
        {"no answer", {200, "", 1500}},
        // A picture the server calls something else is cut off unread.
        {"not an image type", {200, png(Qt::red), 0, "text/html"}},
    };
    ASSERT_FALSE(TileMapView::worldPicture().isNull());
    for (const auto &c : cases) {
        HttpServer http;
        http.setHandler([&](const std::string &) { return c.answer; });
        TileSources s;
        s.layer(TileLayer::map).address = QString::fromStdString(http.base()) +
                                          QStringLiteral("/{z}/{x}/{y}.png?key=SECRET123");
        TileSources::setCurrent(s);
        ShownView shown;
        shown.view->fetcher().m_retry_ms = 600000;
        shown.view->fetcher().m_timeout_ms = 300;
        shown.view->setCenter(LatLong(0, 20)); // Africa, in the picture's sharp levels
        shown.view->setZoom(3);
        const QImage image = shown.settled();
        const std::map<std::string, int> asked = http.counts();
        const int first = http.total();
        EXPECT_GT(first, 0) << c.name;
        EXPECT_TRUE(shown.view->statusText().contains(QStringLiteral("cannot be loaded")))
            << c.name << " " << shown.view->statusText().toStdString();
        // The picture shows: land, not the plain sea colour and not a tile colour.
        const QColor px = image.pixelColor(404, 304);
        EXPECT_NE(px, QColor(28, 48, 82)) << c.name;
        // Painting again within the wait asks no tile that failed again (on a loaded machine the
        // first paints may not have asked for every tile yet: one asked only now is no fault).
        shown.settled();
        const std::map<std::string, int> again = http.counts();
        for (const auto &[path, n] : asked)
            EXPECT_EQ(again.at(path), n) << c.name << " " << path;
        // After the wait the tiles are asked again.
        shown.view->fetcher().m_retry_ms = 200;
        ASSERT_TRUE(apptest::waitFor(
            [&] {
                shown.grab();
                return http.total() >= 2 * first;
            },
            20000))
            << c.name;
    }
    // The log names the layer and the tile, never the address.
    QFile logFile(Logger::directory() + QLatin1Char('/') + Logger::TMP_LOG);
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    const QByteArray logged = logFile.readAll();
    EXPECT_TRUE(logged.contains("Map tiles: map tile 3/")) << logged.toStdString();
    EXPECT_FALSE(logged.contains("SECRET123"));
    EXPECT_FALSE(logged.contains("127.0.0.1"));
}

// Tiles that fail one after another, far more than a view shows: what the fetcher remembers of
// them (their retry waits, their cache names) stays within its bounds.
TEST(TileMapTest, BookkeepingOfManyFailedTilesStaysBounded)
{
    HttpServer http;
    http.setHandler([](const std::string &) { return HttpServer::Answer{404, "no such tile", 0}; });
    TileSources s;
    s.layer(TileLayer::map).address =
        QString::fromStdString(http.base()) + QStringLiteral("/{z}/{x}/{y}.png");
    TileSources::setCurrent(s);
    TileFetcher fetcher;
    const int tiles = TileFetcher::MAX_FAILED + 100;
    for (int first = 0; first < tiles; first += TileFetcher::MAX_IN_FLIGHT) {
        QList<TileKey> keys;
        for (int x = first; x < first + TileFetcher::MAX_IN_FLIGHT; ++x)
            keys.append(TileKey{TileLayer::map, 12, x, 7});
        fetcher.want(keys);
        ASSERT_TRUE(apptest::waitFor([&] { return fetcher.requestsInFlight() == 0; }, 10000));
    }
    EXPECT_GE(http.total(), tiles);
    EXPECT_EQ(fetcher.failedCount(), TileFetcher::MAX_FAILED);
    EXPECT_LE(fetcher.namedCount(), TileDiskCache::MAX_NAMES);
    EXPECT_GT(fetcher.namedCount(), 0); // the disk cache is in use
}

// A server that streams a tile without end, or announces one far too large, is cut off at the
// limit: the tile fails saying why, and the server sees its connection closed (a connection
// left open would go on filling the reader's buffers).
TEST(TileMapTest, AnEndlessTileIsCutOffAtTheLimit)
{
    const std::string chunk = png(Qt::green) + std::string(60000, '\0');
    const struct {
        const char *name;
        std::string headers;
    } cases[] = {
        {"no length", ""},
        {"a length beyond the limit", "Content-Length: 50000000\r\n"},
    };
    for (const auto &c : cases) {
        HttpServer http;
        http.setHandler([&](const std::string &) {
            return HttpServer::Answer{200, chunk, 0, "image/png", c.headers, true};
        });
        TileSources s;
        s.layer(TileLayer::map).address =
            QString::fromStdString(http.base()) + QStringLiteral("/{z}/{x}/{y}.png");
        TileSources::setCurrent(s);
        TileFetcher fetcher;
        fetcher.want({TileKey{TileLayer::map, 4, 8, 5}});
        ASSERT_TRUE(apptest::waitFor([&] { return fetcher.requestsInFlight() == 0; }, 60000))
            << c.name;
        EXPECT_FALSE(fetcher.tile(TileKey{TileLayer::map, 4, 8, 5}));
        EXPECT_TRUE(fetcher.problem(TileLayer::map).contains(QStringLiteral("larger than 1024 kB")))
            << c.name << ": " << fetcher.problem(TileLayer::map).toStdString();
        EXPECT_TRUE(apptest::waitFor([&] { return http.clientClosed() == 1; }, 60000)) << c.name;
        // What it sent is the limit and what the sockets' buffers hold, not whatever a reader
        // that kept going would have taken.
        EXPECT_LT(http.endlessBytes(), 64LL * 1024 * 1024) << c.name;
        EXPECT_EQ(http.total(), 1) << c.name;
    }
}

// A small answer that holds a huge picture is refused by the size its header gives, undecoded
// (a header with no picture data after it fails the same way), and the tile fails saying so;
// pictures up to a high-density tile's size show.
TEST(TileMapTest, APictureLargerThanATileIsRefusedByItsHeader)
{
    const struct {
        const char *name;
        quint32 width, height;
        bool whole;
        const char *problem; // none: the tile shows
    } cases[] = {
        {"a tile", 256, 256, true, nullptr},
        {"a high-density tile", 512, 512, true, nullptr},
        {"one pixel too wide", 513, 16, true, "a picture of 513 × 16 pixels"},
        {"one pixel too tall", 16, 513, true, "a picture of 16 × 513 pixels"},
        {"a huge picture", 5700, 5700, true, "a picture of 5700 × 5700 pixels"},
        {"a huge header alone", 20000, 20000, false, "a picture of 20000 × 20000 pixels"},
        {"a tile's header alone", 256, 256, false, "not a picture"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = greyPng(c.width, c.height, c.whole);
        HttpServer http;
        http.setHandler([&](const std::string &) {
            return HttpServer::Answer{200, body, 0, "image/png"};
        });
        TileSources s;
        s.layer(TileLayer::map).address =
            QString::fromStdString(http.base()) + QStringLiteral("/{z}/{x}/{y}.png");
        TileSources::setCurrent(s);
        TileFetcher fetcher;
        const TileKey key{TileLayer::map, 5, 17, 11};
        fetcher.want({key});
        ASSERT_TRUE(apptest::waitFor([&] { return fetcher.requestsInFlight() == 0; }, 60000));
        EXPECT_EQ(http.total(), 1);
        const std::optional<QImage> tile = fetcher.tile(key);
        const QString problem = fetcher.problem(TileLayer::map);
        if (c.problem == nullptr) {
            ASSERT_TRUE(tile) << problem.toStdString();
            EXPECT_EQ(tile->size(), QSize(int(c.width), int(c.height)));
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        } else {
            EXPECT_FALSE(tile);
            EXPECT_TRUE(problem.contains(QString::fromUtf8(c.problem))) << problem.toStdString();
        }
    }
}

// The settings pane: a refused template gets a line saying why and reaches no view; a good
// one is published with its attribution.
TEST(TileMapTest, SettingsPanePublishesUsableTemplates)
{
    PreferencesTracePing pane;
    pane.m_tile_url[0]->setText(QStringLiteral("ftp://127.0.0.1/{z}/{x}/{y}.png"));
    emit pane.m_tile_url[0]->editingFinished();
    EXPECT_FALSE(pane.m_tile_problem->isHidden());
    EXPECT_TRUE(pane.m_tile_problem->text().contains(QStringLiteral("Map tiles")));
    EXPECT_TRUE(TileSources::current().layer(TileLayer::map).address.isEmpty());
    pane.m_tile_url[0]->setText(QStringLiteral("http://127.0.0.1:1/{z}/{x}/{y}.png"));
    pane.m_tile_attribution[0]->setText(QStringLiteral("Local tiles"));
    emit pane.m_tile_attribution[0]->editingFinished();
    EXPECT_TRUE(pane.m_tile_problem->isHidden());
    EXPECT_EQ(TileSources::current().layer(TileLayer::map).address,
              QStringLiteral("http://127.0.0.1:1/{z}/{x}/{y}.png"));
    EXPECT_EQ(TileSources::current().layer(TileLayer::map).attribution, QStringLiteral("Local tiles"));
    // The satellite and label tiles start with no server.
    EXPECT_TRUE(pane.m_tile_url[1]->text().isEmpty());
    EXPECT_TRUE(pane.m_tile_url[2]->text().isEmpty());
    TileSources::setCurrent(TileSources{});
}

TEST(TileMapTest, NoServerShowsTheWorldPictureAndSaysSo)
{
    TileSources::setCurrent(TileSources{});
    ShownView shown;
    shown.view->showWorld();
    const QImage image = shown.grab();
    EXPECT_TRUE(shown.view->statusText().startsWith(QStringLiteral("No tile server is set")))
        << shown.view->statusText().toStdString();
    EXPECT_TRUE(shown.view->attributionText().isEmpty());
    // The whole world fits the view's height; Africa is near the middle.
    EXPECT_NEAR(shown.view->zoom(), std::log2(600.0 / 256.0), 1e-6);
    EXPECT_NE(image.pixelColor(400, 300), QColor(28, 48, 82));
    EXPECT_EQ(shown.view->fetcher().requestsInFlight(), 0);
    EXPECT_FALSE(shown.view->scaleText().isEmpty());
}

TEST(TileMapTest, ConversionsAndCopiesAcrossTheDateLine)
{
    const QPointF west = TileMapView::mapPoint(LatLong(0, -190));
    EXPECT_LT(west.x(), 0);
    EXPECT_NEAR(TileMapView::mapPoint(LatLong(0, 0)).x(), TileMapView::WORLD / 2, 1e-6);
    EXPECT_NEAR(TileMapView::mapPoint(LatLong(90, 0)).y(), 0, 1); // clamped at 85.05
    const LatLong back = TileMapView::coordinate(TileMapView::mapPoint(LatLong(51.5, -0.12)));
    EXPECT_NEAR(back.m_lat, 51.5, 1e-9);
    EXPECT_NEAR(back.m_lng, -0.12, 1e-9);

    // A pin at 179 E shows east of a centre at 179 W's west side, whichever copy is nearer.
    TileSources::setCurrent(TileSources{});
    ShownView shown;
    shown.view->setCenter(LatLong(0, -179.5));
    shown.view->setZoom(6);
    const QPointF p = shown.view->convert(LatLong(0, 179.5));
    EXPECT_LT(p.x(), 400);
    EXPECT_GT(p.x(), 0);
}

PATHLARK_APP_TEST_MAIN()
