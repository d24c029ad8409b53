// The projections against the generated world pictures and the Blue Marble earth they are made
// from: the same place shows the same colour, land and sea fall where they should, view points
// round-trip at several view sizes, and the calibration's edges and special latitudes.
#include "WorldMap.h"

#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

namespace
{

constexpr double kDeg = std::numbers::pi / 180.0;
const char *const kEarth = "/usr/share/xplanet/images/earth.jpg";

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// The mean colour of the 3 x 3 pixels round (x, y), y down.
Rgb around(const QImage &image, double x, double y)
{
    Rgb sum;
    int n = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int px = std::clamp(static_cast<int>(std::floor(x)) + dx, 0, image.width() - 1);
            const int py = std::clamp(static_cast<int>(std::floor(y)) + dy, 0, image.height() - 1);
            const QRgb c = image.pixel(px, py);
            sum.r += qRed(c);
            sum.g += qGreen(c);
            sum.b += qBlue(c);
            ++n;
        }
    return {sum.r / n, sum.g / n, sum.b / n};
}

class WorldMapTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "worldmap_test";
        static char *argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv); // image format plug-ins
        s_earth = QImage(QString::fromLatin1(kEarth));
        s_mercator = QImage(QStringLiteral(PATHLARK_TEST_SHARE "/world-map-mercator.jpg"));
        s_miller = QImage(QStringLiteral(PATHLARK_TEST_SHARE "/world-map-miller.jpg"));
    }

    static const QImage &picture(const WorldMap &map)
    {
        return dynamic_cast<const Mercator *>(&map) != nullptr ? s_mercator : s_miller;
    }

    // The picture's colour at a position, through the projection (y up turned into rows).
    static Rgb pictureAt(const WorldMap &map, LatLong where)
    {
        if (where.m_lng < map.latlng_1.m_lng - 5)
            where.m_lng += 360; // west of the picture's left edge: it shows at the right
        const QRectF rect(0, 0, map.width, map.height);
        const QPointF p = map.latlng_to_projection(where, rect);
        return around(picture(map), p.x(), map.height - p.y());
    }

    static Rgb earthAt(const LatLong &where)
    {
        return around(s_earth, (where.m_lng + 180) / 360 * s_earth.width(),
                      (90 - where.m_lat) / 180 * s_earth.height());
    }

    static inline QImage s_earth;
    static inline QImage s_mercator;
    static inline QImage s_miller;
};

TEST_F(WorldMapTest, PicturesHaveTheirCalibratedSizes)
{
    ASSERT_FALSE(s_earth.isNull()) << kEarth;
    const Mercator mercator;
    const Miller miller;
    for (const WorldMap *map : {static_cast<const WorldMap *>(&mercator),
                                static_cast<const WorldMap *>(&miller)}) {
        SCOPED_TRACE(map->image_file.toStdString());
        ASSERT_FALSE(picture(*map).isNull());
        EXPECT_EQ(picture(*map).width(), map->width);
        EXPECT_EQ(picture(*map).height(), map->height);
    }
}

TEST_F(WorldMapTest, SamePlaceSameColourAsTheEarthPicture)
{
    ASSERT_FALSE(s_earth.isNull() || s_mercator.isNull() || s_miller.isNull());
    const Mercator mercator;
    const Miller miller;
    const struct {
        const WorldMap *map;
        double south, north;
    } maps[] = {{&mercator, -55, 80}, {&miller, -85, 85}};
    for (const auto &m : maps) {
        SCOPED_TRACE(m.map->image_file.toStdString());
        int points = 0;
        int close = 0;
        double total = 0;
        for (double lat = m.south; lat <= m.north; lat += 5) {
            for (double lng = -180; lng < 180; lng += 7.5) {
                const Rgb a = pictureAt(*m.map, {lat, lng});
                const Rgb b = earthAt({lat, lng});
                const double diff = std::max(
                    {std::fabs(a.r - b.r), std::fabs(a.g - b.g), std::fabs(a.b - b.b)});
                total += diff;
                close += diff <= 24 ? 1 : 0;
                ++points;
            }
        }
        // Resampling and compression move single pixels on coasts and ice edges; a picture four
        // pixels off already fails both bounds.
        EXPECT_LT(total / points, 4.0) << close << " of " << points << " close";
        EXPECT_GE(close, points * 95 / 100);
    }
}

TEST_F(WorldMapTest, LandAndSeaWhereTheyBelong)
{
    ASSERT_FALSE(s_mercator.isNull() || s_miller.isNull());
    const struct {
        const char *place;
        LatLong where;
        bool land;
    } places[] = {
        {"Sahara", {23, 13}, true},          {"inland Australia", {-25, 133}, true},
        {"Arabian desert", {22, 47}, true},  {"mid-Pacific", {0, -150}, false},
        {"South Pacific", {-30, -120}, false}, {"North Pacific by the date line", {30, 179}, false},
        {"Indian Ocean", {-20, 80}, false},   {"mid-Atlantic", {10, -35}, false},
    };
    const Mercator mercator;
    const Miller miller;
    for (const WorldMap *map : {static_cast<const WorldMap *>(&mercator),
                                static_cast<const WorldMap *>(&miller)}) {
        for (const auto &p : places) {
            SCOPED_TRACE(map->image_file.toStdString() + ": " + p.place);
            const Rgb c = pictureAt(*map, p.where);
            if (p.land) {
                EXPECT_GT(c.r, c.b + 30); // sand and red earth
            } else {
                EXPECT_GT(c.b, c.r + 30); // deep blue
            }
        }
    }
}

TEST_F(WorldMapTest, ViewPointsRoundTripAtThreeSizes)
{
    const Mercator mercator;
    const Miller miller;
    const QRectF views[] = {QRectF(0, 0, 1600, 900), QRectF(0, 0, 331, 211),
                            QRectF(40, 70, 2048, 1307)};
    for (const WorldMap *map : {static_cast<const WorldMap *>(&mercator),
                                static_cast<const WorldMap *>(&miller)}) {
        for (const QRectF &view : views) {
            for (double fx = 0.01; fx < 1; fx += 0.07) {
                for (double fy = 0.01; fy < 1; fy += 0.07) {
                    const QPointF p(view.width() * fx, view.height() * fy);
                    const LatLong ll = map->projection_to_latlng(p, view);
                    ASSERT_TRUE(ll.isValid());
                    QPointF back = map->latlng_to_projection(ll, view);
                    // Right of 180 degrees the position comes back normalised near -180.
                    if (back.x() < p.x() - view.width() / 2)
                        back.rx() += map->transform_lng(std::numbers::pi, view) -
                                     map->transform_lng(-std::numbers::pi, view);
                    EXPECT_NEAR(back.x(), p.x(), 1e-6);
                    EXPECT_NEAR(back.y(), p.y(), 1e-6);
                }
            }
        }
    }
}

TEST_F(WorldMapTest, CalibrationEdgesAndSpecialLatitudes)
{
    const Mercator mercator;
    const Miller miller;
    const QRectF picture(0, 0, 2048, 1307);
    // Longitudes: no wrapping or clamping; 2048 pixels for 360 degrees.
    EXPECT_NEAR(mercator.transform_lng(std::numbers::pi, picture), 1982.6666667, 1e-6);
    EXPECT_NEAR(mercator.transform_lng(-std::numbers::pi, picture), 20 - 15 * 2048.0 / 360,
                1e-6);
    EXPECT_NEAR(mercator.transform_lng(0, picture), (168.515625) * 2048 / 360, 1e-6);
    EXPECT_NEAR(mercator.scale(), 2048 / (2 * std::numbers::pi), 1e-9);
    EXPECT_NEAR(miller.scale(), 2048 / (2 * std::numbers::pi), 1e-9);
    // Doubling the view's width doubles every x.
    EXPECT_NEAR(miller.transform_lng(1.0, QRectF(0, 0, 4096, 10)),
                2 * miller.transform_lng(1.0, QRectF(0, 0, 2048, 10)), 1e-9);
    // The equator row exactly, and the calibration points where the rows say.
    EXPECT_DOUBLE_EQ(mercator.transform_lat(mercator.projected_lat(0), picture), 392);
    EXPECT_DOUBLE_EQ(miller.transform_lat(miller.projected_lat(0), QRectF(0, 0, 2048, 1362)), 689);
    for (const WorldMap *map : {static_cast<const WorldMap *>(&mercator),
                                static_cast<const WorldMap *>(&miller)}) {
        const QRectF own(0, 0, map->width, map->height);
        for (const auto &[ll, pt] : {std::pair{map->latlng_1, map->pt_1},
                                     std::pair{map->latlng_2, map->pt_2}}) {
            const QPointF p = map->latlng_to_projection(ll, own);
            EXPECT_NEAR(p.x(), pt.x(), 1e-6);
            EXPECT_NEAR(p.y(), pt.y(), 1e-6);
        }
        // The picture's corners: both edges in the Pacific, the right one normalised.
        const LatLong bottomLeft = map->projection_to_latlng(QPointF(0, 0), own);
        const LatLong topRight = map->projection_to_latlng(QPointF(map->width, map->height), own);
        EXPECT_NEAR(bottomLeft.m_lng, -168.515625, 1e-9);
        EXPECT_NEAR(topRight.m_lng, -168.515625, 1e-9);
        EXPECT_LE(topRight.m_lng, 180);
    }
    EXPECT_NEAR(mercator.projection_to_latlng(QPointF(0, 0), picture).m_lat, -56.5595, 1e-3);
    EXPECT_NEAR(mercator.projection_to_latlng(QPointF(0, 1307), picture).m_lat, 83.0900, 1e-3);
    const QRectF millerPicture(0, 0, 2048, 1362);
    EXPECT_NEAR(miller.projection_to_latlng(QPointF(0, 0), millerPicture).m_lat, -86.3906, 1e-3);
    EXPECT_NEAR(miller.projection_to_latlng(QPointF(0, 1362), millerPicture).m_lat, 85.3693,
                1e-3);
    // Mercator has no pole; Miller's poles lie just off the picture.
    EXPECT_EQ(mercator.projected_lat(-90 * kDeg), -std::numeric_limits<double>::infinity());
    EXPECT_GT(mercator.transform_lat(mercator.projected_lat(90 * kDeg), picture), 1e4);
    const double northPole = miller.transform_lat(miller.projected_lat(90 * kDeg), millerPicture);
    const double southPole =
        miller.transform_lat(miller.projected_lat(-90 * kDeg), millerPicture);
    EXPECT_GT(northPole, 1362);
    EXPECT_LT(northPole, 1362 + 100);
    EXPECT_LT(southPole, 0);
    EXPECT_GT(southPole, -100);
}

} // namespace
