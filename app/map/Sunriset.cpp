// Solar position from the mean orbital elements (one step of Kepler's equation), good to about
// a minute for sunrise and sunset.
#include "Sunriset.h"

#include <cmath>
#include <numbers>

namespace
{

constexpr double kRadeg = 180.0 / std::numbers::pi;
constexpr double kDegrad = std::numbers::pi / 180.0;
constexpr double kInv360 = 1.0 / 360.0;
// The altitude of the upper limb at sunrise: refraction at the horizon.
constexpr double kRiseAltitude = -35.0 / 60.0;

double sind(double x)
{
    return std::sin(x * kDegrad);
}
double cosd(double x)
{
    return std::cos(x * kDegrad);
}
double atan2d(double y, double x)
{
    return kRadeg * std::atan2(y, x);
}
double acosd(double x)
{
    return kRadeg * std::acos(x);
}

void unpack(int32_t v, int &year, int &month, int &day)
{
    year = v / 10000;
    month = (v / 100) % 100;
    day = v % 100;
}

// The hour angle's cosine for the altitude, the sun's declination and the latitude.
double cosHourAngle(double altitude, double lat, double sdec, double cdec)
{
    return (sind(altitude) - sind(lat) * sdec) / (cosd(lat) * cdec);
}

} // namespace

double days_since_2000_Jan_0(int y, int m, int d)
{
    const long long yy = y;
    const long long mm = m;
    return static_cast<double>(367LL * yy - (7LL * (yy + (mm + 9) / 12)) / 4 + (275LL * mm) / 9 +
                               d - 730530LL);
}

double revolution(double x)
{
    return x - 360.0 * std::floor(x * kInv360);
}

double rev180(double x)
{
    return x - 360.0 * std::floor(x * kInv360 + 0.5);
}

double GMST0(double d)
{
    return revolution((180.0 + 356.0470 + 282.9404) + (0.9856002585 + 4.70935E-5) * d);
}

void sunpos(double d, double *lon, double *r)
{
    const double M = revolution(356.0470 + 0.9856002585 * d);
    const double w = 282.9404 + 4.70935E-5 * d;
    const double e = 0.016709 - 1.151E-9 * d;
    const double E = M + e * kRadeg * sind(M) * (1.0 + e * cosd(M));
    const double x = cosd(E) - e;
    const double y = std::sqrt(1.0 - e * e) * sind(E);
    *r = std::sqrt(x * x + y * y);
    const double v = atan2d(y, x);
    *lon = v + w;
    if (*lon >= 360.0)
        *lon -= 360.0;
}

void sun_RA_dec(double d, double *ra, double *dec, double *r)
{
    double lon = 0;
    sunpos(d, &lon, r);
    double x = *r * cosd(lon);
    double y = *r * sind(lon);
    const double obl_ecl = 23.4393 - 3.563E-7 * d;
    const double z = y * sind(obl_ecl);
    y = y * cosd(obl_ecl);
    *ra = atan2d(y, x);
    *dec = atan2d(z, std::sqrt(x * x + y * y));
}

int sunriset(int year, int month, int day, bool upper_limb, double lon, double lat,
             double altitude, double *rise, double *set)
{
    const double d = days_since_2000_Jan_0(year, month, day) + 0.5 - lon / 360.0;
    const double sidtime = revolution(GMST0(d) + 180.0 + lon);
    double sRA = 0;
    double sdec = 0;
    double sr = 0;
    sun_RA_dec(d, &sRA, &sdec, &sr);
    const double tsouth = 12.0 - rev180(sidtime - sRA) / 15.0;
    if (upper_limb)
        altitude -= 0.2666 / sr;

    const double cost = cosHourAngle(altitude, lat, sind(sdec), cosd(sdec));
    int rc = kSunRisesAndSets;
    double t = 0;
    if (cost >= 1.0) {
        rc = kSunAlwaysBelow;
        t = 0.0;
    } else if (cost <= -1.0) {
        rc = kSunAlwaysAbove;
        t = 12.0;
    } else {
        t = acosd(cost) / 15.0;
    }
    *rise = tsouth - t;
    *set = tsouth + t;
    return rc;
}

double daylen(int year, int month, int day, bool upper_limb, double lon, double lat,
              double altitude)
{
    const double d = days_since_2000_Jan_0(year, month, day) + 0.5 - lon / 360.0;
    const double obl_ecl = 23.4393 - 3.563E-7 * d;
    double slon = 0;
    double sr = 0;
    sunpos(d, &slon, &sr);
    const double sin_sdecl = sind(obl_ecl) * sind(slon);
    const double cos_sdecl = std::sqrt(1.0 - sin_sdecl * sin_sdecl);
    if (upper_limb)
        altitude -= 0.2666 / sr;

    const double cost = cosHourAngle(altitude, lat, sin_sdecl, cos_sdecl);
    if (cost >= 1.0)
        return 0.0;
    if (cost <= -1.0)
        return 24.0;
    return (2.0 / 15.0) * acosd(cost);
}

int sunrise(int32_t yyyymmdd, double lon, double lat, double *rise, double *set)
{
    int y = 0;
    int m = 0;
    int d = 0;
    unpack(yyyymmdd, y, m, d);
    return sunriset(y, m, d, true, lon, lat, kRiseAltitude, rise, set);
}

void daylength(int32_t yyyymmdd, double lon, double lat, double out[4])
{
    int y = 0;
    int m = 0;
    int d = 0;
    unpack(yyyymmdd, y, m, d);
    out[0] = daylen(y, m, d, true, lon, lat, kRiseAltitude);
    out[1] = daylen(y, m, d, false, lon, lat, -6.0);
    out[2] = daylen(y, m, d, false, lon, lat, -12.0);
    out[3] = daylen(y, m, d, false, lon, lat, -18.0);
}
