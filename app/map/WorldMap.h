// The world pictures and their projections. A WorldMap ties one picture to its projection and
// converts positions into points of any view the picture is stretched over, and back. Points
// are y-up (from the bottom of the view); a view converts to Qt's y-down in one place.
// Immutable once built: safe to share between threads.
#pragma once

#include "LatLong.h"

#include <QPointF>
#include <QRectF>
#include <QString>

class WorldMap
{
public:
    virtual ~WorldMap() = default;

    const QString image_file; // resource name of the picture
    const double width;       // picture size in pixels
    const double height;
    const double equator; // picture row of the equator, up from the bottom edge
    const LatLong latlng_1;
    const QPointF pt_1; // where latlng_1 lies in the picture (y up)
    const LatLong latlng_2;
    const QPointF pt_2;

    // View x of a longitude in radians; no wrapping or clamping.
    virtual double transform_lng(double lng, const QRectF &rect) const;
    // View y (up) of a projected latitude (projected_lat), not of an angle.
    virtual double transform_lat(double y, const QRectF &rect) const;

    // The projection's latitude term for a latitude in radians.
    virtual double projected_lat(double phi) const = 0;
    // The position (degrees, normalised) at a view point.
    virtual LatLong projection_to_latlng(const QPointF &point, const QRectF &rect) const = 0;

    // The view point of a position in degrees (through transform_lng and transform_lat).
    QPointF latlng_to_projection(const LatLong &where, const QRectF &rect) const;
    // Picture pixels per radian of longitude (and of projected latitude).
    double scale() const;

protected:
    WorldMap(QString image_file, double width, double height, double equator, LatLong latlng_1,
             QPointF pt_1, LatLong latlng_2, QPointF pt_2);
    // The view point's picture row above the equator, in radians of projected latitude.
    double projectedAt(const QPointF &point, const QRectF &rect) const;
    double longitudeAt(const QPointF &point, const QRectF &rect) const;
};

// The Mercator picture "world-map-mercator": 2048 pixels for 360 degrees from -168.52 (both
// edges in the Pacific), latitudes -56.56 to 83.09.
class Mercator final : public WorldMap
{
public:
    Mercator();
    double projected_lat(double phi) const override;
    LatLong projection_to_latlng(const QPointF &point, const QRectF &rect) const override;
};

// The Miller cylindrical picture "world-map-miller": the same span across, latitudes -86.39 to
// 85.37.
class Miller final : public WorldMap
{
public:
    Miller();
    double projected_lat(double phi) const override;
    LatLong projection_to_latlng(const QPointF &point, const QRectF &rect) const override;
};
