// Solar position: sunrise and sunset of a mid-latitude city against almanac figures, the polar
// codes, and the order of the four day lengths.
#include "Sunriset.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

double minutes(double hoursUT)
{
    return hoursUT * 60;
}

// London (51.5072 N, 0.1276 W), 2024, times in UT as the almanac tables give them
// (Greenwich sunrise and sunset, upper limb, standard refraction).
TEST(SunrisetTest, LondonAgainstTheAlmanac)
{
    struct Case {
        int32_t date;
        int riseMin; // minutes after 00:00 UT
        int setMin;
    };
    const Case cases[] = {
        {20240320, 6 * 60 + 3, 18 * 60 + 13},  // equinox
        {20240620, 3 * 60 + 43, 20 * 60 + 21}, // summer solstice
        {20241221, 8 * 60 + 4, 15 * 60 + 54},  // winter solstice
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.date);
        double rise = 0;
        double set = 0;
        EXPECT_EQ(sunrise(c.date, -0.1276, 51.5072, &rise, &set), kSunRisesAndSets);
        EXPECT_NEAR(minutes(rise), c.riseMin, 2.0);
        EXPECT_NEAR(minutes(set), c.setMin, 2.0);
    }
}

TEST(SunrisetTest, PolarCodes)
{
    struct Case {
        int32_t date;
        double lat;
        int code;
    };
    const Case cases[] = {
        {20240621, 90, kSunAlwaysAbove},  {20241221, 90, kSunAlwaysBelow},
        {20240621, -90, kSunAlwaysBelow}, {20241221, -90, kSunAlwaysAbove},
        {20240621, 69.65, kSunAlwaysAbove}, // Tromso: midnight sun
        {20241221, 69.65, kSunAlwaysBelow}, // polar night
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.date << " at " << c.lat);
        double rise = 0;
        double set = 0;
        ASSERT_EQ(sunrise(c.date, 18.96, c.lat, &rise, &set), c.code);
        const double transit = (rise + set) / 2;
        EXPECT_NEAR(set - rise, c.code == kSunAlwaysAbove ? 24 : 0, 1e-9);
        // The transit lies near local noon (12 h less the longitude's hours).
        EXPECT_NEAR(transit, 12 - 18.96 / 15, 0.3);
        double len[4];
        daylength(c.date, 18.96, c.lat, len);
        EXPECT_EQ(len[0], c.code == kSunAlwaysAbove ? 24 : 0);
    }
}

TEST(SunrisetTest, DayLengthsGrowWithTwilightDepth)
{
    const struct {
        int32_t date;
        double lon, lat;
    } places[] = {{20240320, -0.13, 51.5}, {20241221, 151.2, -33.9}, {20240620, 2.35, 48.85},
                  {20240101, -74.0, 40.7}, {20240923, 0, 0}};
    for (const auto &p : places) {
        double len[4];
        daylength(p.date, p.lon, p.lat, len);
        EXPECT_GT(len[0], 0);
        EXPECT_LT(len[0], len[1]);
        EXPECT_LT(len[1], len[2]);
        EXPECT_LT(len[2], len[3]);
        EXPECT_LE(len[3], 24);
        // The day length agrees with the rise and set times.
        double rise = 0;
        double set = 0;
        sunrise(p.date, p.lon, p.lat, &rise, &set);
        EXPECT_NEAR(set - rise, len[0], 0.05);
    }
}

TEST(SunrisetTest, DayNumbersAndReductions)
{
    EXPECT_EQ(days_since_2000_Jan_0(2000, 1, 1), 1);
    EXPECT_EQ(days_since_2000_Jan_0(2000, 3, 1), 61); // a leap year
    EXPECT_EQ(days_since_2000_Jan_0(1999, 12, 31), 0);
    const double reductions[][3] = {{370, 10, 10}, {-10, 350, -10}, {180, 180, -180},
                                    {720, 0, 0},   {-540, 180, -180}};
    for (const auto &r : reductions) {
        EXPECT_DOUBLE_EQ(revolution(r[0]), r[1]);
        EXPECT_DOUBLE_EQ(rev180(r[0]), r[2]);
    }
    // Nothing is outside 0...24, whatever the latitude.
    for (double lat = -90; lat <= 90; lat += 7.5) {
        double len[4];
        daylength(20240505, 10, lat, len);
        for (double l : len) {
            EXPECT_GE(l, 0);
            EXPECT_LE(l, 24);
        }
    }
}

} // namespace
