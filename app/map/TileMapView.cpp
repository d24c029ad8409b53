// The in-app tile map.
#include "TileMapView.h"

#include "GreatCircle.h"
#include "Path.h"

#include <QApplication>
#include <QFrame>
#include <QGeoCoordinate>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace
{
// Great-circle lines are interpolated once, for a map this many units across.
constexpr int kLineDiameter = 2048;
constexpr int kCirclePoints = 90;
// What a missing picture leaves: the sea.
const QColor kSea(28, 48, 82);

double clampLatitude(double lat)
{
    return std::clamp(lat, -TileMapView::MAX_LATITUDE, TileMapView::MAX_LATITUDE);
}

// The graticule spacing in degrees for a number of degrees per pixel: lines about 80 pixels
// or more apart.
double graticuleSpacing(double degreesPerPixel)
{
    static const double steps[] = {0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                   0.05,   0.1,    0.2,    0.5,   1,     2,     5,     10,
                                   15,     30};
    for (double s : steps)
        if (s / degreesPerPixel >= 80)
            return s;
    return 30;
}
} // namespace

TileMapView::TileMapView(QWidget *parent)
    : QWidget(parent), m_fetcher(new TileFetcher(this)), m_callout(new QFrame(this)),
      m_callout_title(new QLabel(m_callout)), m_callout_subtitle(new QLabel(m_callout)),
      m_callout_info(new QToolButton(m_callout))
{
    setMinimumSize(200, 150);
    setMouseTracking(false);
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(m_fetcher, &TileFetcher::tilesChanged, this, qOverload<>(&QWidget::update));

    // The callout: title, subtitle and, for pins that have more to show, an info button.
    m_callout->setObjectName(QStringLiteral("m_callout"));
    m_callout->setFrameShape(QFrame::StyledPanel);
    m_callout->setAutoFillBackground(true);
    QPalette pal = m_callout->palette();
    pal.setColor(QPalette::Window, QColor(252, 252, 250));
    pal.setColor(QPalette::WindowText, Qt::black);
    m_callout->setPalette(pal);
    m_callout_title->setTextFormat(Qt::PlainText);
    m_callout_subtitle->setTextFormat(Qt::PlainText);
    QFont bold = m_callout_title->font();
    bold.setBold(true);
    m_callout_title->setFont(bold);
    m_callout_info->setObjectName(QStringLiteral("m_callout_info"));
    m_callout_info->setAutoRaise(true);
    m_callout_info->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    m_callout_info->setToolTip(tr("Network Detail"));
    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(m_callout_title);
    text->addWidget(m_callout_subtitle);
    auto *row = new QHBoxLayout(m_callout);
    row->setContentsMargins(8, 6, 6, 6);
    row->addLayout(text);
    row->addWidget(m_callout_info, 0, Qt::AlignVCenter);
    m_callout->hide();
    connect(m_callout_info, &QToolButton::clicked, this, [this] {
        if (m_selected >= 0 && m_selected < m_annotations.size() && m_annotations[m_selected].info)
            m_annotations[m_selected].info();
    });
}

TileMapView::~TileMapView() = default;

// ---- Geometry

QPointF TileMapView::mapPoint(const LatLong &where)
{
    const double phi = clampLatitude(where.m_lat) * M_PI / 180.0;
    const double x = (where.m_lng + 180.0) / 360.0 * WORLD;
    const double y = (0.5 - std::log(std::tan(M_PI / 4 + phi / 2)) / (2 * M_PI)) * WORLD;
    return {x, y};
}

LatLong TileMapView::coordinate(const QPointF &point)
{
    const double lng = point.x() / WORLD * 360.0 - 180.0;
    const double lat = std::atan(std::sinh(M_PI * (1 - 2 * point.y() / WORLD))) * 180.0 / M_PI;
    return {clampLatitude(lat), lng};
}

namespace
{
QPolygonF circlePath(const TileMapView::Circle &circle)
{
    QPolygonF path;
    const LatLong c = circle.centre.normalised();
    const QGeoCoordinate centre(std::clamp(c.m_lat, -90.0, 90.0), c.m_lng);
    if (!centre.isValid() || !std::isfinite(circle.radius) || circle.radius <= 0)
        return path;
    for (int i = 0; i <= kCirclePoints; ++i) {
        const QGeoCoordinate at =
            centre.atDistanceAndAzimuth(circle.radius, 360.0 * i / kCirclePoints);
        double lng = at.longitude();
        // Continuous around the centre, so a circle on the date line stays one shape.
        while (lng - c.m_lng > 180)
            lng -= 360;
        while (lng - c.m_lng < -180)
            lng += 360;
        path << TileMapView::mapPoint(LatLong(at.latitude(), lng));
    }
    return path;
}
} // namespace

QRectF TileMapView::boundingMapRect(const Circle &circle)
{
    return circlePath(circle).boundingRect();
}

double TileMapView::scale() const
{
    return std::exp2(m_view.zoom - 20);
}

double TileMapView::minZoom() const
{
    return std::max(0.0, std::log2(std::max(height(), 1) / 256.0));
}

TileMapView::View TileMapView::clamped(View v) const
{
    if (!std::isfinite(v.cx) || !std::isfinite(v.cy) || !std::isfinite(v.zoom))
        return m_view;
    v.zoom = std::clamp(v.zoom, minZoom(), MAX_ZOOM);
    const double s = std::exp2(v.zoom - 20);
    const double hv = height() / s;
    v.cy = hv >= WORLD ? WORLD / 2 : std::clamp(v.cy, hv / 2, WORLD - hv / 2);
    // Whole turns east or west change nothing shown; keep the centre near the world.
    if (std::fabs(v.cx) > 4 * WORLD)
        v.cx = std::fmod(v.cx, WORLD);
    return v;
}

QPointF TileMapView::toView(const QPointF &mp) const
{
    const double s = scale();
    return {(mp.x() - m_view.cx) * s + width() / 2.0, (mp.y() - m_view.cy) * s + height() / 2.0};
}

QPointF TileMapView::convert(const LatLong &where) const
{
    QPointF mp = mapPoint(where);
    mp.rx() += std::round((m_view.cx - mp.x()) / WORLD) * WORLD;
    return toView(mp);
}

QRectF TileMapView::visibleMapRect() const
{
    const double s = scale();
    const double w = width() / s;
    const double h = height() / s;
    return {m_view.cx - w / 2, m_view.cy - h / 2, w, h};
}

QList<double> TileMapView::copiesOf(const QRectF &bounds, double marginPx) const
{
    QList<double> out;
    const QRectF v = visibleMapRect();
    const double m = marginPx / scale();
    const double kmin = std::ceil((v.left() - m - bounds.right()) / WORLD);
    const double kmax = std::floor((v.right() + m - bounds.left()) / WORLD);
    if (bounds.bottom() < v.top() - m || bounds.top() > v.bottom() + m)
        return out;
    for (double k = kmin; k <= kmax && out.size() < 16; ++k)
        out << k * WORLD;
    return out;
}

void TileMapView::moveTo(View target, bool animated)
{
    target = clamped(target);
    if (m_animation != nullptr)
        m_animation->stop();
    if (!animated || !isVisible()) {
        m_view = target;
        placeCallout();
        update();
        return;
    }
    if (m_animation == nullptr) {
        m_animation = new QVariantAnimation(this);
        m_animation->setStartValue(0.0);
        m_animation->setEndValue(1.0);
        m_animation->setDuration(ANIMATION_MS);
        m_animation->setEasingCurve(QEasingCurve::InOutQuad);
        connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            const double t = v.toDouble();
            m_view = clamped(View{m_from.cx + (m_to.cx - m_from.cx) * t,
                                  m_from.cy + (m_to.cy - m_from.cy) * t,
                                  m_from.zoom + (m_to.zoom - m_from.zoom) * t});
            placeCallout();
            update();
        });
        connect(m_animation, &QVariantAnimation::finished, this, [this] {
            m_view = clamped(m_to);
            placeCallout();
            update();
        });
    }
    m_from = m_view;
    m_to = target;
    m_animation->start();
}

bool TileMapView::isAnimating() const
{
    return m_animation != nullptr && m_animation->state() == QAbstractAnimation::Running;
}

TileMapView::View TileMapView::fitted(const QRectF &rect) const
{
    const double w = std::min(std::fabs(rect.width()), WORLD);
    const double h = std::min(std::fabs(rect.height()), WORLD);
    double zoom = m_view.zoom;
    double fit = -1;
    if (w > 0)
        fit = std::max(width(), 1) / w;
    if (h > 0)
        fit = fit < 0 ? std::max(height(), 1) / h : std::min(fit, std::max(height(), 1) / h);
    if (fit > 0)
        zoom = 20 + std::log2(fit);
    const QRectF r = rect.normalized();
    return View{r.center().x(), r.center().y(), zoom};
}

void TileMapView::setVisibleMapRect(const QRectF &rect, bool animated)
{
    if (!std::isfinite(rect.x()) || !std::isfinite(rect.y()) || !std::isfinite(rect.width()) ||
        !std::isfinite(rect.height()))
        return;
    m_fit = rect;
    moveTo(fitted(rect), animated);
}

void TileMapView::setRegion(const LatLong &centre, double latitudeSpan, double longitudeSpan,
                            bool animated)
{
    const QPointF c = mapPoint(centre);
    const double w = std::min(std::fabs(longitudeSpan), 360.0) / 360.0 * WORLD;
    const double top = mapPoint(LatLong(centre.m_lat + std::fabs(latitudeSpan) / 2, 0)).y();
    const double bottom = mapPoint(LatLong(centre.m_lat - std::fabs(latitudeSpan) / 2, 0)).y();
    const double h = bottom - top;
    setVisibleMapRect(QRectF(c.x() - w / 2, c.y() - h / 2, w, h), animated);
}

void TileMapView::setCenter(const LatLong &centre, bool animated)
{
    const QPointF c = mapPoint(centre);
    m_fit.reset();
    moveTo(View{c.x(), c.y(), m_view.zoom}, animated);
}

void TileMapView::showWorld()
{
    setVisibleMapRect(QRectF(0, 0, WORLD, WORLD));
}

LatLong TileMapView::centre() const
{
    return coordinate(QPointF(m_view.cx, m_view.cy));
}

void TileMapView::setZoom(double zoom)
{
    m_fit.reset();
    moveTo(View{m_view.cx, m_view.cy, zoom}, false);
}

void TileMapView::setMapType(MapType type)
{
    if (type == m_map_type)
        return;
    m_map_type = type;
    update();
}

// ---- Content

void TileMapView::addAnnotation(const Annotation &annotation)
{
    m_annotations << annotation;
    update();
}

void TileMapView::removeAnnotations()
{
    m_annotations.clear();
    selectAnnotation(-1);
    update();
}

void TileMapView::addCircle(const Circle &circle)
{
    m_circles << circle;
    update();
}

void TileMapView::addGeodesic(const Geodesic &line)
{
    Trajectory t;
    for (const LatLong &p : line.points)
        t.m_points << p.normalised();
    const Trajectory path = greatCircle(sanitisepath(t), kLineDiameter);
    Line l{line, {}, {}};
    for (const LatLong &p : path.m_points)
        l.path << mapPoint(p);
    if (l.path.size() < 2)
        return;
    l.bounds = l.path.boundingRect();
    m_lines << l;
    ++m_lines_generation;
    update();
}

void TileMapView::removeOverlays()
{
    m_circles.clear();
    m_lines.clear();
    ++m_lines_generation;
    update();
}

void TileMapView::selectAnnotation(int index)
{
    m_selected = index >= 0 && index < m_annotations.size() ? index : -1;
    if (m_selected >= 0) {
        const Annotation &a = m_annotations[m_selected];
        m_callout_title->setText(a.title);
        m_callout_subtitle->setText(a.subtitle);
        m_callout_subtitle->setVisible(!a.subtitle.isEmpty());
        m_callout_info->setVisible(static_cast<bool>(a.info));
    }
    placeCallout();
    update();
}

void TileMapView::placeCallout()
{
    if (m_selected < 0) {
        m_callout->hide();
        return;
    }
    m_callout->adjustSize();
    const QPointF pin = convert(m_annotations[m_selected].coordinate);
    m_callout->move(static_cast<int>(pin.x() - m_callout->width() / 2.0),
                    static_cast<int>(pin.y() - 28 - m_callout->height()));
    m_callout->show();
    m_callout->raise();
}

int TileMapView::annotationAt(const QPointF &point) const
{
    for (int i = static_cast<int>(m_annotations.size()) - 1; i >= 0; --i) {
        const QPointF pin = convert(m_annotations[i].coordinate);
        const QPointF head = pin - QPointF(0, 18);
        const QPointF d = point - head;
        if (d.x() * d.x() + d.y() * d.y() <= 81 ||
            QRectF(pin.x() - 3, pin.y() - 14, 6, 14).contains(point))
            return i;
    }
    return -1;
}

// ---- Texts

QList<TileLayer> TileMapView::shownLayers() const
{
    switch (m_map_type) {
    case MapType::standard:
        return {TileLayer::map};
    case MapType::satellite:
        return {TileLayer::satellite};
    case MapType::hybrid:
        return {TileLayer::satellite, TileLayer::labels};
    }
    return {TileLayer::map};
}

QString TileMapView::statusText() const
{
    for (TileLayer layer : shownLayers()) {
        const QString p = m_fetcher->problem(layer);
        if (!p.isEmpty())
            return p;
    }
    return {};
}

QString TileMapView::scaleText() const
{
    const double lat = centre().m_lat * M_PI / 180.0;
    const double mpp = 40075016.686 * std::cos(lat) / (256.0 * std::exp2(m_view.zoom));
    const double longest = 120 * mpp;
    double d = std::pow(10.0, std::floor(std::log10(longest)));
    if (5 * d <= longest)
        d *= 5;
    else if (2 * d <= longest)
        d *= 2;
    return d >= 1000 ? tr("%1 km").arg(d / 1000) : tr("%1 m").arg(d);
}

QString TileMapView::attributionText() const
{
    QStringList parts;
    for (TileLayer layer : shownLayers()) {
        const TileSource &s = TileSources::current().layer(layer);
        if (!s.address.isEmpty() && !s.attribution.trimmed().isEmpty() &&
            !parts.contains(s.attribution.trimmed()))
            parts << s.attribution.trimmed();
    }
    return parts.join(QStringLiteral(" | "));
}

// ---- Drawing

const QImage &TileMapView::worldPicture()
{
    static const QImage picture = [] {
        QImage image;
        if (const std::optional<QString> path =
                Path::resource(QStringLiteral("world-map-webmercator"), QStringLiteral("jpg")))
            image.load(*path);
        return image.isNull() ? image : image.convertToFormat(QImage::Format_RGB32);
    }();
    return picture;
}

void TileMapView::drawPicture(QPainter &p, const QRectF &target, int level, int x, int y) const
{
    const QImage &picture = worldPicture();
    if (picture.isNull()) {
        p.fillRect(target, kSea);
        return;
    }
    const double n = std::exp2(level);
    const double side = picture.width() / n;
    const QRectF source(x * side, y * side, side, side);
    if (side < 1) {
        // Closer than the picture's own pixels: the colour of the pixel underneath.
        const int px = std::clamp(static_cast<int>(source.center().x()), 0, picture.width() - 1);
        const int py = std::clamp(static_cast<int>(source.center().y()), 0, picture.height() - 1);
        p.fillRect(target, picture.pixelColor(px, py));
        return;
    }
    p.drawImage(target, picture, source);
}

void TileMapView::drawTiles(QPainter &p)
{
    const QList<TileLayer> layers = shownLayers();
    const int level = std::clamp(static_cast<int>(std::lround(m_view.zoom)), 0, MAX_TILE_LEVEL);
    const int n = 1 << level;
    const double t = WORLD / n;
    const double s = scale();
    const QRectF v = visibleMapRect();
    const long long x0 = static_cast<long long>(std::floor(v.left() / t));
    const long long x1 = static_cast<long long>(std::floor(v.right() / t));
    const int y0 = std::max(0, static_cast<int>(std::floor(v.top() / t)));
    const int y1 = std::min(n - 1, static_cast<int>(std::floor(v.bottom() / t)));

    struct Cell {
        long long tx;
        int ty;
        double distance;
    };
    QList<Cell> cells;
    for (long long tx = x0; tx <= x1 && cells.size() < 2000; ++tx)
        for (int ty = y0; ty <= y1; ++ty) {
            const double dx = (tx + 0.5) * t - m_view.cx;
            const double dy = (ty + 0.5) * t - m_view.cy;
            cells << Cell{tx, ty, dx * dx + dy * dy};
        }
    std::sort(cells.begin(), cells.end(),
              [](const Cell &a, const Cell &b) { return a.distance < b.distance; });

    QList<TileKey> wanted;
    bool base_missing = false;
    const bool base_set = !TileSources::current().layer(layers.first()).address.isEmpty();
    for (const Cell &c : cells) {
        const int x = static_cast<int>(((c.tx % n) + n) % n);
        const double left = std::round((c.tx * t - m_view.cx) * s + width() / 2.0);
        const double right = std::round(((c.tx + 1) * t - m_view.cx) * s + width() / 2.0);
        const double top = std::round((c.ty * t - m_view.cy) * s + height() / 2.0);
        const double bottom = std::round(((c.ty + 1) * t - m_view.cy) * s + height() / 2.0);
        const QRectF target(left, top, right - left, bottom - top);
        bool first = true;
        for (TileLayer layer : layers) {
            const TileKey key{layer, level, x, c.ty};
            if (!TileSources::current().layer(layer).address.isEmpty())
                wanted << key;
            if (std::optional<QImage> image = m_fetcher->tile(key)) {
                p.drawImage(target, *image);
            } else if (first) {
                drawPicture(p, target, level, x, c.ty);
                base_missing = true;
            }
            first = false;
        }
    }
    m_fetcher->want(wanted);
    if (!base_set || (base_missing && !m_fetcher->problem(layers.first()).isEmpty()))
        drawGraticule(p);
}

void TileMapView::drawGraticule(QPainter &p)
{
    const QRectF v = visibleMapRect();
    const double degreesPerPixel = 360.0 / (256.0 * std::exp2(m_view.zoom));
    const double step = graticuleSpacing(degreesPerPixel);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(QColor(255, 255, 255, 90), 1));
    const double west = v.left() / WORLD * 360.0 - 180.0;
    const double east = v.right() / WORLD * 360.0 - 180.0;
    int count = 0;
    for (double lng = std::ceil(west / step) * step; lng <= east && count < 400;
         lng += step, ++count) {
        const double x = toView(mapPoint(LatLong(0, lng))).x();
        p.drawLine(QPointF(x, 0), QPointF(x, height()));
    }
    const double south = coordinate(QPointF(0, std::min(v.bottom(), WORLD))).m_lat;
    const double north = coordinate(QPointF(0, std::max(v.top(), 0.0))).m_lat;
    count = 0;
    for (double lat = std::ceil(south / step) * step; lat <= north && count < 400;
         lat += step, ++count) {
        const double y = toView(mapPoint(LatLong(lat, 0))).y();
        p.drawLine(QPointF(0, y), QPointF(width(), y));
    }
    p.restore();
}

void TileMapView::drawOverlays(QPainter &p)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    const double s = scale();
    const auto transformed = [&](const QPolygonF &path, double offset) {
        QPolygonF out(path.size());
        const double ox = (offset - m_view.cx) * s + width() / 2.0;
        const double oy = -m_view.cy * s + height() / 2.0;
        for (qsizetype i = 0; i < path.size(); ++i)
            out[i] = QPointF(path[i].x() * s + ox, path[i].y() * s + oy);
        return out;
    };
    for (const Circle &c : std::as_const(m_circles)) {
        const QPolygonF path = circlePath(c);
        if (path.isEmpty())
            continue;
        const Style st = circleRenderer ? circleRenderer(c) : Style{Qt::darkGray, Qt::NoBrush, 1};
        p.setPen(QPen(st.stroke, st.width));
        p.setBrush(st.fill.isValid() ? QBrush(st.fill) : QBrush(Qt::NoBrush));
        for (double off : copiesOf(path.boundingRect(), st.width))
            p.drawPolygon(transformed(path, off));
    }
    p.setBrush(Qt::NoBrush);
    if (m_lines.isEmpty())
        return;
    // Smooth lines cost several times more: while the map moves they are drawn plain, and
    // smooth again in the frame after it stops, into a picture that later frames of the same
    // view (tiles arriving, a callout opening) reuse.
    if (m_dragged || isAnimating()) {
        drawLines(p, false);
        return;
    }
    const LineLayerKey key{m_view.cx, m_view.cy, m_view.zoom, size(), m_lines_generation};
    if (!(key == m_line_layer_key) || m_line_layer.isNull()) {
        const qreal dpr = devicePixelRatioF();
        m_line_layer = QImage(size() * dpr, QImage::Format_ARGB32_Premultiplied);
        m_line_layer.setDevicePixelRatio(dpr);
        m_line_layer.fill(Qt::transparent);
        QPainter lp(&m_line_layer);
        drawLines(lp, true);
        m_line_layer_key = key;
    }
    p.drawImage(QPointF(0, 0), m_line_layer);
}

void TileMapView::drawLines(QPainter &p, bool smooth)
{
    const double s = scale();
    p.setRenderHint(QPainter::Antialiasing, smooth);
    // Lines are long (hundreds of great-circle points): only the stretches over the view are
    // stroked, and points closer than a pixel to the last one kept are skipped.
    const QRectF area = QRectF(rect()).adjusted(-8, -8, 8, 8);
    QPolygonF run;
    for (const Line &l : std::as_const(m_lines)) {
        const Style st = lineRenderer ? lineRenderer(l.line) : Style{l.line.color, {}, 1.5};
        p.setPen(QPen(st.stroke, st.width, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
        for (double off : copiesOf(l.bounds, st.width)) {
            const double ox = (off - m_view.cx) * s + width() / 2.0;
            const double oy = -m_view.cy * s + height() / 2.0;
            run.clear();
            QPointF last(l.path[0].x() * s + ox, l.path[0].y() * s + oy);
            for (qsizetype i = 1; i < l.path.size(); ++i) {
                const QPointF next(l.path[i].x() * s + ox, l.path[i].y() * s + oy);
                const bool shown =
                    area.intersects(QRectF(last, next).normalized().adjusted(-1, -1, 1, 1));
                if (!shown) {
                    if (run.size() > 1)
                        p.drawPolyline(run);
                    run.clear();
                    last = next;
                    continue;
                }
                if (run.isEmpty())
                    run << last;
                const QPointF d = next - run.last();
                if (std::fabs(d.x()) + std::fabs(d.y()) >= 1.0 || i + 1 == l.path.size())
                    run << next;
                // Short pieces: the rasteriser's work follows a stroke's bounding box, which for
                // a long line is most of the view.
                if (run.size() >= 8) {
                    p.drawPolyline(run);
                    run.remove(0, run.size() - 1);
                }
                last = next;
            }
            if (run.size() > 1)
                p.drawPolyline(run);
        }
    }
}

void TileMapView::drawPins(QPainter &p)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    for (int i = 0; i < m_annotations.size(); ++i) {
        const QPointF mp = mapPoint(m_annotations[i].coordinate);
        const QColor head = i == m_selected ? QColor(150, 20, 20) : QColor(220, 40, 40);
        for (double off : copiesOf(QRectF(mp, QSizeF(0, 0)), 30)) {
            const QPointF pin = toView(QPointF(mp.x() + off, mp.y()));
            p.setPen(QPen(QColor(60, 60, 60), 2));
            p.drawLine(pin, pin - QPointF(0, 13));
            p.setPen(QPen(QColor(90, 10, 10), 1));
            p.setBrush(head);
            p.drawEllipse(pin - QPointF(0, 18), 6, 6);
        }
    }
    p.setBrush(Qt::NoBrush);
}

void TileMapView::drawDecorations(QPainter &p)
{
    p.setRenderHint(QPainter::Antialiasing, false);
    const QFontMetrics fm(font());
    // Scale bar, bottom left.
    {
        const QString text = scaleText();
        const double lat = centre().m_lat * M_PI / 180.0;
        const double mpp = 40075016.686 * std::cos(lat) / (256.0 * std::exp2(m_view.zoom));
        const double metres = text.endsWith(QLatin1String(" km"))
                                  ? text.chopped(3).toDouble() * 1000
                                  : text.chopped(2).toDouble();
        const int bar = std::max(1, static_cast<int>(std::lround(metres / mpp)));
        const QRect box(8, height() - 8 - fm.height() - 14, std::max(bar, fm.horizontalAdvance(text)) + 12,
                        fm.height() + 14);
        p.fillRect(box, QColor(255, 255, 255, 190));
        p.setPen(Qt::black);
        p.drawText(box.adjusted(6, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop, text);
        const int y = box.bottom() - 5;
        p.drawLine(box.left() + 6, y, box.left() + 6 + bar, y);
        p.drawLine(box.left() + 6, y - 4, box.left() + 6, y);
        p.drawLine(box.left() + 6 + bar, y - 4, box.left() + 6 + bar, y);
    }
    // Attribution, bottom right.
    if (const QString text = attributionText(); !text.isEmpty()) {
        const QRect r(0, 0, fm.horizontalAdvance(text) + 10, fm.height() + 4);
        const QRect box = r.translated(width() - r.width(), height() - r.height());
        p.fillRect(box, QColor(255, 255, 255, 200));
        p.setPen(QColor(30, 30, 30));
        p.drawText(box, Qt::AlignCenter, text);
    }
    // Why tiles do not show, across the top.
    if (const QString text = statusText(); !text.isEmpty()) {
        const QRect box(0, 0, width(), fm.height() + 10);
        p.fillRect(box, QColor(40, 40, 40, 200));
        p.setPen(Qt::white);
        p.drawText(box.adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter,
                   fm.elidedText(text, Qt::ElideRight, box.width() - 16));
    }
}

void TileMapView::paintEvent(QPaintEvent *)
{
    if (width() <= 0 || height() <= 0)
        return;
    QPainter p(this);
    p.fillRect(rect(), kSea);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    drawTiles(p);
    drawOverlays(p);
    drawPins(p);
    drawDecorations(p);
}

void TileMapView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_fit && !isAnimating())
        m_view = clamped(fitted(*m_fit));
    else
        m_view = clamped(m_view);
    placeCallout();
}

// ---- Mouse

void TileMapView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    if (m_animation != nullptr)
        m_animation->stop();
    m_pressed = true;
    m_dragged = false;
    m_press_pos = event->position();
    m_press_view = m_view;
}

void TileMapView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed)
        return;
    const QPointF d = event->position() - m_press_pos;
    if (!m_dragged && std::hypot(d.x(), d.y()) < QApplication::startDragDistance())
        return;
    m_dragged = true;
    m_fit.reset();
    const double s = scale();
    m_view = clamped(View{m_press_view.cx - d.x() / s, m_press_view.cy - d.y() / s, m_view.zoom});
    placeCallout();
    update();
}

void TileMapView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed)
        return QWidget::mouseReleaseEvent(event);
    m_pressed = false;
    if (!m_dragged)
        selectAnnotation(annotationAt(event->position()));
    m_dragged = false;
    update();
}

void TileMapView::wheelEvent(QWheelEvent *event)
{
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    const QPointF at = event->position();
    const double s = scale();
    const QPointF under(m_view.cx + (at.x() - width() / 2.0) / s,
                        m_view.cy + (at.y() - height() / 2.0) / s);
    const double zoom = std::clamp(m_view.zoom + steps / 2, minZoom(), MAX_ZOOM);
    const double s2 = std::exp2(zoom - 20);
    m_fit.reset();
    moveTo(View{under.x() - (at.x() - width() / 2.0) / s2, under.y() - (at.y() - height() / 2.0) / s2,
                zoom},
           false);
    event->accept();
}
