// Build-time generator of the world pictures: fills each picture by inverting the projection
// objects the map draws with, sampling the equirectangular earth picture, so picture and
// calibration cannot disagree. The third picture is the tile map's offline world: the whole
// Web-Mercator square (latitudes to +-85.0511), as sharp as the tiles of zoom 3.
// Usage: make_world_pictures EARTH.jpg OUTDIR
#include "WorldMap.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace
{

// The source colour at a position, bilinear between pixel centres, wrapping east-west.
QRgb sample(const QImage &earth, const LatLong &where)
{
    const int w = earth.width();
    const int h = earth.height();
    const double sx = (where.m_lng + 180.0) / 360.0 * w - 0.5;
    const double sy = std::clamp((90.0 - where.m_lat) / 180.0 * h - 0.5, 0.0, h - 1.0);
    const double fx = std::floor(sx);
    const double fy = std::floor(sy);
    const double ax = sx - fx;
    const double ay = sy - fy;
    const int x0 = ((static_cast<int>(fx) % w) + w) % w;
    const int x1 = (x0 + 1) % w;
    const int y0 = static_cast<int>(fy);
    const int y1 = std::min(y0 + 1, h - 1);
    const auto *r0 = reinterpret_cast<const QRgb *>(earth.constScanLine(y0));
    const auto *r1 = reinterpret_cast<const QRgb *>(earth.constScanLine(y1));
    const auto mix = [&](int shift) {
        const auto channel = [shift](QRgb c) { return static_cast<double>((c >> shift) & 0xff); };
        const double top = channel(r0[x0]) * (1 - ax) + channel(r0[x1]) * ax;
        const double bottom = channel(r1[x0]) * (1 - ax) + channel(r1[x1]) * ax;
        return static_cast<int>(std::lround(top * (1 - ay) + bottom * ay));
    };
    return qRgb(mix(16), mix(8), mix(0));
}

bool make(const QImage &earth, const WorldMap &map, const QString &dir)
{
    const int w = static_cast<int>(map.width);
    const int h = static_cast<int>(map.height);
    QImage out(w, h, QImage::Format_RGB32);
    const QRectF rect(0, 0, map.width, map.height);
    for (int row = 0; row < h; ++row) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(row));
        // Picture rows run down, the projection's y runs up from the bottom edge.
        const double y = map.height - (row + 0.5);
        for (int col = 0; col < w; ++col)
            line[col] = sample(earth, map.projection_to_latlng(QPointF(col + 0.5, y), rect));
    }
    const QString path = dir + QLatin1Char('/') + map.image_file + QStringLiteral(".jpg");
    if (!out.save(path, "JPG", 92)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// The Web-Mercator square, side pixels across, row by row from the north.
bool makeWebMercator(const QImage &earth, int side, const QString &dir)
{
    QImage out(side, side, QImage::Format_RGB32);
    for (int row = 0; row < side; ++row) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(row));
        const double y = (row + 0.5) / side;
        const double lat = std::atan(std::sinh(M_PI * (1 - 2 * y))) * 180.0 / M_PI;
        for (int col = 0; col < side; ++col)
            line[col] = sample(earth, LatLong(lat, (col + 0.5) / side * 360.0 - 180.0));
    }
    const QString path = dir + QStringLiteral("/world-map-webmercator.jpg");
    if (!out.save(path, "JPG", 90)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv); // image format plug-ins
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s EARTH.jpg OUTDIR\n", argv[0]);
        return 2;
    }
    QImage earth(QString::fromLocal8Bit(argv[1]));
    if (earth.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    earth = earth.convertToFormat(QImage::Format_RGB32);
    const QString dir = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(dir);
    const bool ok = make(earth, Mercator(), dir) && make(earth, Miller(), dir) &&
                    makeWebMercator(earth, 2048, dir);
    return ok ? 0 : 1;
}
