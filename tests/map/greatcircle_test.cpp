// Great-circle paths: point counts, the date line, junctions, repeated points, the destination
// point, and inputs that are not finite or far out of range.
#include "GreatCircle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <limits>

namespace
{

Trajectory path(std::initializer_list<LatLong> points)
{
    Trajectory t;
    for (const LatLong &p : points)
        t.m_points.append(p);
    t.m_color = Qt::red;
    t.m_bitrate = 12;
    t.m_src_accuracy = 5;
    return t;
}

TEST(GreatCircleTest, SegmentsTable)
{
    struct Case {
        const char *what;
        Trajectory in;
        int diameter;
        qsizetype points;
        LatLong last;
    };
    const Case cases[] = {
        // theta = pi/2, arc 314.159, 314 / 4 = 78 steps.
        {"quarter of the equator", path({{0, 0}, {0, 90}}), 400, 79, {0, 90}},
        {"across the date line east", path({{0, 170}, {0, -170}}), 1600, 0, {0, 190}},
        {"on past the date line", path({{0, 170}, {0, -170}, {0, -160}}), 1600, 0, {0, 200}},
        {"across the date line west", path({{10, -175}, {10, 175}}), 800, 0, {10, -185}},
        {"very short segment: its two ends", path({{1, 1}, {1, 1.001}}), 400, 2, {1, 1.001}},
        {"one point", path({{12, 34}}), 400, 1, {12, 34}},
        {"near-duplicates collapse", path({{12, 34}, {12.00001, 34.00002}, {12.00003, 34}}), 400,
         1, {12, 34}},
        {"no drawing width: one step", path({{0, 0}, {0, 90}}), 0, 2, {0, 90}},
        {"negative drawing width: one step", path({{0, 0}, {0, 90}}), -5, 2, {0, 90}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Trajectory out = greatCircle(c.in, c.diameter);
        if (c.points > 0) {
            EXPECT_EQ(out.m_points.size(), c.points);
        }
        ASSERT_FALSE(out.m_points.isEmpty());
        EXPECT_EQ(out.m_points.last(), c.last);
        EXPECT_EQ(out.m_points.first(), c.in.m_points.first());
        EXPECT_EQ(out.m_color, QColor(Qt::red));
        EXPECT_EQ(out.m_bitrate, 12);
        EXPECT_EQ(out.m_src_accuracy, 5);
        for (qsizetype i = 1; i < out.m_points.size() && c.diameter >= 400; ++i) {
            // Continuous: no jump of a world width between neighbours.
            EXPECT_LT(std::fabs(out.m_points[i].m_lng - out.m_points[i - 1].m_lng), 20);
            EXPECT_NE(out.m_points[i], out.m_points[i - 1]);
        }
    }
}

TEST(GreatCircleTest, EquatorStaysOnTheEquatorAndCrossesThroughOneEighty)
{
    const Trajectory out = greatCircle(path({{0, 170}, {0, -170}}), 1600);
    bool through180 = false;
    for (const LatLong &p : out.m_points) {
        EXPECT_NEAR(p.m_lat, 0, 1e-9);
        EXPECT_GE(p.m_lng, 170 - 1e-9);
        EXPECT_LE(p.m_lng, 190 + 1e-9);
        through180 = through180 || std::fabs(p.m_lng - 180) < 0.5;
    }
    EXPECT_TRUE(through180);
}

TEST(GreatCircleTest, JunctionsShareOnePoint)
{
    const LatLong a(51.5, -0.1), b(40.7, -74), c(35.7, 139.7), d(-33.9, 151.2);
    const int diameter = 1600;
    const qsizetype ab = greatCircle(path({a, b}), diameter).m_points.size();
    const qsizetype bc = greatCircle(path({b, c}), diameter).m_points.size();
    const qsizetype cd = greatCircle(path({c, d}), diameter).m_points.size();
    EXPECT_EQ(greatCircle(path({a, b, c, d}), diameter).m_points.size(), ab + bc + cd - 2);
}

TEST(GreatCircleTest, ArcBulgesTowardThePole)
{
    // London to New York: the great circle runs north of both ends.
    const Trajectory out = greatCircle(path({{51.5, -0.1}, {40.7, -74}}), 1600);
    double highest = -90;
    for (const LatLong &p : out.m_points)
        highest = std::max(highest, p.m_lat);
    EXPECT_GT(highest, 52);
    EXPECT_LT(highest, 54);
}

TEST(GreatCircleTest, BadInputsReturnAtOnce)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *what;
        Trajectory in;
        int diameter;
        qsizetype maxPoints;
    };
    const Case cases[] = {
        {"NaN point left out", path({{0, 0}, {nan, 10}, {0, 20}}), 400, 40},
        {"infinite point left out", path({{0, 0}, {0, inf}, {0, 20}}), 400, 40},
        {"only non-finite points", path({{nan, nan}, {inf, -inf}}), 400, 0},
        {"antipodal ends", path({{0, 0}, {0, 180}}), 1600, 700},
        {"huge coordinates", path({{1e300, -1e300}, {-1e300, 1e300}, {3e200, 7e250}}), 1600,
         1400},
        {"huge drawing width is capped", path({{0, 0}, {0, 179}}), INT_MAX,
         greatcircle_detail::kMaxDiameter},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const Trajectory out = greatCircle(c.in, c.diameter);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_LE(out.m_points.size(), c.maxPoints);
        for (const LatLong &p : out.m_points) {
            EXPECT_TRUE(std::isfinite(p.m_lat) && std::isfinite(p.m_lng));
            EXPECT_LE(std::fabs(p.m_lat), 90);
        }
    }
}

TEST(GreatCircleTest, PointAtDistanceTable)
{
    struct Case {
        LatLong from;
        double kms;
        double angle;
        LatLong expect;
        double tolerance;
    };
    const Case cases[] = {
        {{0, 0}, 100, 90, {0, -0.8999}, 1e-4},  // 90 degrees is west
        {{0, 0}, 100, 270, {0, 0.8999}, 1e-4},  // 270 east
        {{0, 0}, 100, 0, {0.8999, 0}, 1e-4},    // 0 north
        {{0, 179.9}, 100, 270, {0, -179.2}, 1e-3}, // wraps into -180...180
        {{10, 20}, 0, 45, {10, 20}, 1e-9},
    };
    for (const Case &c : cases) {
        const LatLong p = pointAtDistance(c.from, c.kms, c.angle);
        EXPECT_NEAR(p.m_lat, c.expect.m_lat, c.tolerance);
        EXPECT_NEAR(p.m_lng, c.expect.m_lng, c.tolerance);
    }
}

} // namespace
