// Great-circle paths: segment interpolation on the unit sphere, and the destination point.
#include "GreatCircle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace
{

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
constexpr double kEarthRadiusKm = 6366.71;
constexpr double kSame = 0.00005; // degrees

// A position on the sphere: u longitude from the segment's start, v latitude, r radius.
struct polar_t {
    double u = 0;
    double v = 0;
    double r = 1;
};

bool close(double a, double b)
{
    return a == b || std::fabs(a - b) < kSame;
}

// y - x * trunc(y / x), moved into [0, x).
double special_mod(double y, double x)
{
    double m = std::fmod(y, x);
    if (m < 0)
        m += x;
    return m;
}

// `value` folded into [-half, half] by whole steps of 2 * half, in one remainder.
double fold(double value, double half)
{
    if (value >= -half && value <= half)
        return value;
    const double span = 2 * half;
    double m = std::fmod(value + half, span);
    if (m < 0)
        m += span;
    return m - half;
}

void copyAttributes(const Trajectory &from, Trajectory &to)
{
    to.m_color = from.m_color;
    to.m_idle = from.m_idle;
    to.m_packetrate = from.m_packetrate;
    to.m_bitrate = from.m_bitrate;
    to.m_src_accuracy = from.m_src_accuracy;
    to.m_dst_accuracy = from.m_dst_accuracy;
}

bool finite(const LatLong &p)
{
    return std::isfinite(p.m_lat) && std::isfinite(p.m_lng);
}

// n + 1 points from p1 to p2 (both included), spaced as the chord between them is.
std::vector<polar_t> greatcircle(int n, const polar_t &p1, const polar_t &p2)
{
    if (n <= 0)
        return {p1};
    const auto cartesian = [](const polar_t &p) {
        return std::array<double, 3>{p.r * std::cos(p.v) * std::cos(p.u),
                                     p.r * std::cos(p.v) * std::sin(p.u), p.r * std::sin(p.v)};
    };
    const auto a = cartesian(p1);
    const auto b = cartesian(p2);
    std::vector<polar_t> out;
    out.reserve(static_cast<size_t>(n) + 1);
    for (int i = 0; i <= n; ++i) {
        const double t = static_cast<double>(i) / n;
        double x = (1 - t) * a[0] + t * b[0];
        double y = (1 - t) * a[1] + t * b[1];
        double z = (1 - t) * a[2] + t * b[2];
        const double len = std::sqrt(x * x + y * y + z * z);
        x /= len;
        y /= len;
        z /= len;
        const double r = std::sqrt(x * x + y * y + z * z);
        const double v = std::asin(z / r);
        const double w = (x / r) / std::cos(v);
        const double u = std::fabs(w) <= 1 ? std::acos(w) : 0.0;
        out.push_back({u, v, r});
    }
    return out;
}

} // namespace

LatLong pointAtDistance(const LatLong &from, double kms, double angle_deg)
{
    const double lat1 = from.m_lat * kDeg;
    const double lon1 = from.m_lng * kDeg;
    const double d = kms / kEarthRadiusKm;
    const double tc = angle_deg * kDeg;
    const double lat = std::asin(std::sin(lat1) * std::cos(d) +
                                 std::cos(lat1) * std::sin(d) * std::cos(tc));
    const double lon =
        special_mod(lon1 -
                        std::atan2(std::sin(tc) * std::sin(d) * std::cos(lat1),
                                   std::cos(d) - std::sin(lat1) * std::sin(lat)) +
                        kPi,
                    2 * kPi) -
        kPi;
    return LatLong(lat / kDeg, lon / kDeg);
}

Trajectory sanitisepath(const Trajectory &path)
{
    if (path.m_points.size() < 2)
        return path;
    Trajectory out;
    out.m_points.reserve(path.m_points.size());
    out.m_points.append(path.m_points.first());
    for (qsizetype i = 1; i < path.m_points.size(); ++i) {
        const LatLong &p = path.m_points[i];
        const LatLong &prev = path.m_points[i - 1];
        if (close(p.m_lat, prev.m_lat) && close(p.m_lng, prev.m_lng))
            continue;
        out.m_points.append(p);
    }
    copyAttributes(path, out);
    return out;
}

Trajectory greatCircle(const Trajectory &path, int diameter)
{
    // Positions that are not finite cannot be placed on the sphere: they are left out.
    Trajectory finitePath = path;
    finitePath.m_points.removeIf([](const LatLong &p) { return !finite(p); });
    const Trajectory s = sanitisepath(finitePath);
    if (s.m_points.size() < 2)
        return s;
    diameter = std::clamp(diameter, 0, greatcircle_detail::kMaxDiameter);

    Trajectory out;
    copyAttributes(path, out);
    LatLong last(0, 0);
    for (qsizetype i = 1; i < s.m_points.size(); ++i) {
        const LatLong &a = s.m_points[i - 1];
        const LatLong &b = s.m_points[i];

        // A segment starts where the previous one ended, which may lie past +-180.
        double lng1 = a.m_lng * kDeg;
        const LatLong ln = last.normalised();
        const LatLong an = a.normalised();
        if (close(ln.m_lat, an.m_lat) && close(ln.m_lng, an.m_lng))
            lng1 = last.m_lng * kDeg;
        // B onto the turn of the globe nearest lng1: the shorter way round, |lng2 - lng1| <= pi.
        double lng2 = b.m_lng * kDeg;
        lng2 += 2 * kPi * std::nearbyint((lng1 - lng2) / (2 * kPi));
        const double delta = std::fabs(lng2 - lng1);

        const double lat1 = fold(a.m_lat * kDeg, kPi / 2);
        const double lat2 = fold(b.m_lat * kDeg, kPi / 2);

        const double c1[3] = {std::cos(lat1), 0, std::sin(lat1)};
        const double c2[3] = {std::cos(lat2) * std::cos(delta), std::cos(lat2) * std::sin(delta),
                              std::sin(lat2)};
        const double chord = std::sqrt((c1[0] - c2[0]) * (c1[0] - c2[0]) +
                                       (c1[1] - c2[1]) * (c1[1] - c2[1]) +
                                       (c1[2] - c2[2]) * (c1[2] - c2[2]));
        const double theta = 2 * std::asin(std::min(1.0, chord / 2));
        const double arc = theta * diameter / 2;
        const int steps = std::isfinite(arc) ? std::max(1, static_cast<int>(arc) / 4) : 1;

        const auto pts = greatcircle(steps, polar_t{0, lat1, 1}, polar_t{delta, lat2, 1});
        for (const polar_t &p : pts) {
            const double lat = fold(p.v / kDeg, 90);
            const double lng = (lng2 < lng1 ? lng1 - p.u : lng1 + p.u) / kDeg;
            const LatLong point(lat, lng);
            if (!finite(point))
                continue; // the centre of the sphere: antipodal ends have no direction there
            out.m_points.append(point);
            last = point;
        }
    }
    return sanitisepath(out);
}
