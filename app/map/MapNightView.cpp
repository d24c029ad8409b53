// The night and twilight overlay.
#include "MapNightView.h"

#include "Sunriset.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
constexpr double kDeg = std::numbers::pi / 180.0;

// A longitudinal extent from hours of day above an altitude.
double nightWidth(double dayHours)
{
    return (24 - dayHours) * 360 / 24;
}
} // namespace

MapNightView::MapNightView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

void MapNightView::calcNightregion()
{
    calcNightregionAt(QDateTime::currentDateTimeUtc());
}

void MapNightView::calcNightregionAt(const QDateTime &when)
{
    if (!m_show_nightregion) {
        if (!m_nightregion.isEmpty())
            m_nightregion.clear();
        return;
    }
    const std::shared_ptr<const WorldMap> map = m_map.lock();
    if (!map)
        return;
    const QDateTime utc = when.toUTC();
    const QDate day = utc.date();
    const QTime time = utc.time();
    const int32_t date = day.year() * 10000 + day.month() * 100 + day.day();
    const double ut = time.hour() + time.minute() / 60.0 + time.second() / 3600.0;

    const QRectF bounds(QPointF(0, 0), QSizeF(size()));
    const double frameHeight = height();
    QList<nightRegion> bands;
    double y = 0;
    double lat = map->projection_to_latlng(QPointF(0, y), bounds).m_lat;
    while (y < frameHeight) {
        const double step = std::fabs(lat) > 45 ? 0.25 : 0.5;
        const double yNext = std::min(y + step, frameHeight);
        const double latNext = map->projection_to_latlng(QPointF(0, yNext), bounds).m_lat;
        double rise = 0;
        double set = 0;
        const int rc = sunrise(date, 0.0, lat, &rise, &set);
        double d[4] = {0, 0, 0, 0};
        daylength(date, 0.0, lat, d);
        if (rc > 0) {
            if (lat > 45)
                break; // polar day from here northwards
        } else {
            double setlng = (set - ut) * 360 / 24;
            while (setlng < -180)
                setlng += 360;
            while (setlng > 180)
                setlng -= 360;
            nightRegion band;
            band.llrect.origin = LatLong(lat, setlng);
            band.llrect.width = nightWidth(d[0]);
            band.llrect.height = latNext - lat;
            band.llrect = band.llrect.normalise();
            band.civil = nightWidth(d[1]);
            band.nautical = nightWidth(d[2]);
            band.astronomical = nightWidth(d[3]);
            bands.append(band);
        }
        y = yNext;
        lat = latNext;
    }
    m_nightregion = bands;
    invalidateImage();
}

void MapNightView::invalidateImage()
{
    m_image = QImage();
    update();
}

QRectF MapNightView::viewRect(const WorldMap &map, const LLRect &r) const
{
    const QRectF bounds(QPointF(0, 0), QSizeF(size()));
    const double x0 = map.transform_lng(r.origin.m_lng * kDeg, bounds);
    const double x1 = map.transform_lng((r.origin.m_lng + r.width) * kDeg, bounds);
    const double y0 = map.transform_lat(map.projected_lat(r.origin.m_lat * kDeg), bounds);
    const double y1 =
        map.transform_lat(map.projected_lat((r.origin.m_lat + r.height) * kDeg), bounds);
    return QRectF(x0, y0, x1 - x0, y1 - y0);
}

QImage MapNightView::makeNightzones() const
{
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const std::shared_ptr<const WorldMap> map = m_map.lock();
    if (!map || image.isNull())
        return image;
    const double w = width();
    auto wrapped = [&](QRectF r) {
        while (r.right() < 0)
            r.translate(w, 0);
        while (r.left() > w)
            r.translate(-w, 0);
        return r.normalized();
    };
    QPainterPath night, civil, nautical, astronomical;
    for (QPainterPath *path : {&night, &civil, &nautical, &astronomical})
        path->setFillRule(Qt::WindingFill);
    for (const nightRegion &band : m_nightregion) {
        night.addRect(wrapped(viewRect(*map, band.llrect.normalise())));
        if (!m_show_twilight)
            continue;
        const double total = band.llrect.width;
        const std::pair<QPainterPath *, double> twilights[] = {
            {&civil, band.civil}, {&nautical, band.nautical}, {&astronomical, band.astronomical}};
        for (const auto &[path, extent] : twilights) {
            if (!(extent > 0))
                continue;
            LLRect r;
            r.origin =
                LatLong(band.llrect.origin.m_lat, band.llrect.origin.m_lng + (total - extent) / 2);
            r.width = extent;
            r.height = band.llrect.height;
            path->addRect(wrapped(viewRect(*map, r.normalise())));
        }
    }
    // The part west of the left edge shows again at the right.
    const double world = map->scale() * 2 * std::numbers::pi * w / map->width;
    for (QPainterPath *path : {&night, &civil, &nautical, &astronomical}) {
        QPainterPath copy = path->translated(world, 0);
        path->addPath(copy);
    }

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    // The bands are y up; the image is y down.
    p.translate(0, height());
    p.scale(1, -1);
    auto fill = [&](const QPainterPath &path, double alpha) {
        QColor c = m_night_color;
        c.setAlphaF(float(std::clamp(alpha, 0.0, 1.0)));
        p.fillPath(path, c);
    };
    fill(night, m_night_alpha);
    if (m_show_twilight) {
        fill(civil, m_night_alpha / 2);
        fill(nautical, m_night_alpha / 4);
        fill(astronomical, m_night_alpha / 8);
    }
    return image;
}

void MapNightView::paintEvent(QPaintEvent *)
{
    if (m_nightregion.isEmpty() || m_map.expired() || !m_show_nightregion)
        return;
    if (m_image.size() != size())
        m_image = makeNightzones();
    QPainter p(this);
    p.drawImage(0, 0, m_image);
}

bool MapNightView::nightCovers(const QRectF &text) const
{
    if (m_image.size() != size() || m_image.isNull())
        return false;
    const std::shared_ptr<const WorldMap> map = m_map.lock();
    double covered = 0;
    const double cw = text.width();
    const double ch = text.height();
    if (m_show_nightregion && map) {
        const QRectF bounds(QPointF(0, 0), QSizeF(size()));
        const double h = height();
        // y up: the text's bottom edge is h - its Qt bottom.
        const LatLong ll0 =
            map->projection_to_latlng(QPointF(text.left(), h - text.bottom()), bounds);
        const LatLong ll1 =
            map->projection_to_latlng(QPointF(text.right(), h - text.bottom()), bounds);
        const LatLong llTop =
            map->projection_to_latlng(QPointF(text.left(), h - text.top()), bounds);
        double span = ll1.m_lng - ll0.m_lng;
        while (span < 0)
            span += 360;
        LLRect t;
        t.origin = ll0;
        t.width = span;
        t.height = llTop.m_lat - ll0.m_lat;
        t = t.normalise();
        for (auto it = m_nightregion.crbegin(); it != m_nightregion.crend(); ++it) {
            const LLRect b = it->llrect.normalise();
            const double left = std::max(t.origin.m_lng, b.origin.m_lng);
            const double right = std::min(t.origin.m_lng + t.width, b.origin.m_lng + b.width);
            const double bottom = std::max(t.origin.m_lat, b.origin.m_lat);
            const double top = std::min(t.origin.m_lat + t.height, b.origin.m_lat + b.height);
            if (right > left && top > bottom) {
                LLRect overlap;
                overlap.origin = LatLong(bottom, left);
                overlap.width = right - left;
                overlap.height = top - bottom;
                const QRectF v = viewRect(*map, overlap.normalise());
                covered += std::fabs(v.width() * v.height());
            } else if (b.origin.m_lat + b.height <= t.origin.m_lat) {
                break; // every band further on lies south of the text
            }
        }
    }
    return 2 * covered > cw * ch;
}

void MapNightView::adjustTextColor(QLabel *field)
{
    if (field == nullptr || m_image.size() != size())
        return;
    // The text sits at the top right of the label; its rectangle in this view's points.
    const QSize text = field->sizeHint();
    const QRect frame = field->geometry();
    const QPoint topRight =
        field->parentWidget() != nullptr && field->parentWidget() != this
            ? mapFromGlobal(field->parentWidget()->mapToGlobal(frame.topRight()))
            : frame.topRight();
    const QRectF r(topRight.x() - text.width(), topRight.y(), text.width(), text.height());
    QPalette p = field->palette();
    p.setColor(QPalette::WindowText, nightCovers(r) ? Qt::white : Qt::black);
    field->setPalette(p);
}
