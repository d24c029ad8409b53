// The input: a 32-bit drawing width, then doubles taken as latitude and longitude pairs.
#include "GreatCircle.h"
#include "Sunriset.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(int32_t))
        return 0;
    int32_t diameter = 0;
    std::memcpy(&diameter, data, sizeof diameter);
    data += sizeof diameter;
    size -= sizeof diameter;
    Trajectory path;
    const size_t pairs = std::min<size_t>(size / (2 * sizeof(double)), 64);
    for (size_t i = 0; i < pairs; ++i) {
        double ll[2];
        std::memcpy(ll, data + i * sizeof ll, sizeof ll);
        path.m_points.append(LatLong(ll[0], ll[1]));
    }
    const Trajectory out = greatCircle(path, diameter);
    // One point per 4 drawing units of a half circle at the widest drawing, per segment.
    const qsizetype bound =
        path.m_points.size() * (greatcircle_detail::kMaxDiameter * 4 / 10 + 2) + 1;
    if (out.m_points.size() > bound)
        std::abort();
    // A path of one point comes back as it was given; interpolated points are on the sphere.
    for (const LatLong &p : out.m_points)
        if (!std::isfinite(p.m_lat) || !std::isfinite(p.m_lng) ||
            (out.m_points.size() > 1 && std::fabs(p.m_lat) > 90))
            std::abort();
    if (!path.m_points.isEmpty()) {
        const LatLong &first = path.m_points.first();
        pointAtDistance(first, first.m_lat, first.m_lng);
        double rise = 0;
        double set = 0;
        sunrise(diameter, first.m_lng, first.m_lat, &rise, &set);
        double len[4];
        daylength(diameter, first.m_lng, first.m_lat, len);
    }
    return 0;
}
