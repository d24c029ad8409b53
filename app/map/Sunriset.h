// Sunrise, sunset and day lengths for a date and a place, for the map's night and twilight
// shading. Angles in degrees (longitude east, latitude north), times in hours of Universal
// Time, the sun's distance in astronomical units. Pure functions, safe on any thread.
#pragma once

#include <cstdint>

// Result codes of sunrise and sunriset.
inline constexpr int kSunRisesAndSets = 0;
inline constexpr int kSunAlwaysAbove = 1;
inline constexpr int kSunAlwaysBelow = -1;

// Sunrise and sunset (upper limb at -35/60 degrees) on the packed date yyyymmdd. rise and set
// are not wrapped into 0...24. Code +1: above all day (rise and set 12 hours either side of the
// transit); -1: below all day (both the transit).
int sunrise(int32_t yyyymmdd, double lon, double lat, double *rise, double *set);

// The hours of the day for sunrise/sunset, civil, nautical and astronomical twilight, in that
// order (each 0 when the sun never gets that high, 24 when it never sinks that low).
void daylength(int32_t yyyymmdd, double lon, double lat, double out[4]);

// Rise and set for the altitude; upper_limb takes the sun's apparent radius off it.
int sunriset(int year, int month, int day, bool upper_limb, double lon, double lat,
             double altitude, double *rise, double *set);
// Hours (0...24) with the sun above the altitude.
double daylen(int year, int month, int day, bool upper_limb, double lon, double lat,
              double altitude);

// Days since 2000 January 0.0 UT.
double days_since_2000_Jan_0(int year, int month, int day);
// The sun's true longitude and distance.
void sunpos(double d, double *lon, double *r);
void sun_RA_dec(double d, double *ra, double *dec, double *r);
// x reduced to [0, 360) and to [-180, 180).
double revolution(double x);
double rev180(double x);
// Greenwich mean sidereal time at 0h UT, in degrees.
double GMST0(double d);
