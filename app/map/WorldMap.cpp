// Mercator and Miller projections, calibrated for the pictures made from the Blue Marble
// equirectangular earth at its own resolution (2048 pixels for 360 degrees).
#include "WorldMap.h"

#include <cmath>
#include <numbers>

namespace
{
constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
} // namespace

WorldMap::WorldMap(QString file, double w, double h, double eq, LatLong ll1, QPointF p1,
                   LatLong ll2, QPointF p2)
    : image_file(std::move(file)), width(w), height(h), equator(eq), latlng_1(ll1), pt_1(p1),
      latlng_2(ll2), pt_2(p2)
{
}

double WorldMap::scale() const
{
    return (pt_2.x() - pt_1.x()) / ((latlng_2.m_lng - latlng_1.m_lng) * kDeg);
}

double WorldMap::transform_lng(double lng, const QRectF &rect) const
{
    const double x = pt_1.x() + scale() * (lng - latlng_1.m_lng * kDeg);
    return rect.width() * x / width;
}

double WorldMap::transform_lat(double y, const QRectF &rect) const
{
    return rect.height() * (equator + scale() * y) / height;
}

QPointF WorldMap::latlng_to_projection(const LatLong &where, const QRectF &rect) const
{
    return {transform_lng(where.m_lng * kDeg, rect),
            transform_lat(projected_lat(where.m_lat * kDeg), rect)};
}

double WorldMap::longitudeAt(const QPointF &point, const QRectF &rect) const
{
    const double x = point.x() * width / rect.width();
    return latlng_1.m_lng +
           (x - pt_1.x()) * (latlng_1.m_lng - latlng_2.m_lng) / (pt_1.x() - pt_2.x());
}

double WorldMap::projectedAt(const QPointF &point, const QRectF &rect) const
{
    const double y = point.y() * height / rect.height();
    return (y - equator) / scale();
}

// Calibration rows: picture size, equator row, and two reference points measured in the
// picture as the generator makes it (left edge at -168.515625 degrees, 2048 / 360 pixels per
// degree, rows from the projection at 2048 / 2pi pixels per radian).
Mercator::Mercator()
    : WorldMap(QStringLiteral("world-map-mercator"), 2048, 1307, 392, LatLong(75, -165),
               QPointF(20, 1052.891400274594), LatLong(-45, 180),
               QPointF(1982.6666666666667, 104.71687560233977))
{
}

double Mercator::projected_lat(double phi) const
{
    return std::log(std::fabs(std::tan(0.5 * phi + kPi / 4)));
}

LatLong Mercator::projection_to_latlng(const QPointF &point, const QRectF &rect) const
{
    const double v = projectedAt(point, rect);
    const double lat = (2 * std::atan(std::exp(v)) - kPi / 2) / kDeg;
    return LatLong(lat, longitudeAt(point, rect)).normalised();
}

Miller::Miller()
    : WorldMap(QStringLiteral("world-map-miller"), 2048, 1362, 689, LatLong(75, -165),
               QPointF(20, 1225.576919397098), LatLong(-75, 180),
               QPointF(1982.6666666666667, 152.42308060290202))
{
}

double Miller::projected_lat(double phi) const
{
    return 1.25 * std::asinh(std::tan(0.8 * phi));
}

LatLong Miller::projection_to_latlng(const QPointF &point, const QRectF &rect) const
{
    const double v = projectedAt(point, rect);
    const double lat = 1.25 * std::atan(std::sinh(0.8 * v)) / kDeg;
    return LatLong(lat, longitudeAt(point, rect)).normalised();
}
