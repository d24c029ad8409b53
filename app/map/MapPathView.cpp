// The world map's route, flow and selection layer.
#include "MapPathView.h"

#include "Bogons.h"
#include "Bus.h"
#include "Colours.h"
#include "DoubleSlider.h"
#include "GreatCircle.h"
#include "MainThread.h"
#include "MapDetail.h"
#include "SettingsSnapshot.h"
#include "Timeval.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace
{
constexpr double kPi = std::numbers::pi;
constexpr double kEarthRadius = 6366.71; // km, as the great-circle routines use

void appendOnce(QList<LocationRec> &list, const LocationRec &rec)
{
    if (!list.contains(rec))
        list.append(rec);
}

// The source or destination network of a flow, masked to the location prefix of its family and
// located; none when it cannot be named, is a bogon or has no location (yet).
std::optional<LocationRec> locateEnd(const nadr &address, const SettingsSnapshot &s)
{
    const int m = address.family == AF_INET ? s.ipv4Mask : s.ipv6Mask;
    const nadr masked = ip_mask(m, address);
    char buffer[1026];
    if (address_to_string(buffer, sizeof buffer, masked) == nullptr)
        return std::nullopt;
    if (isbogon(masked))
        return std::nullopt;
    return GeoLocation::shared().locate(masked, m, s.dnsTimeout);
}
} // namespace

MapPathView::MapPathView(QWidget *parent)
    : QWidget(parent), m_layer(std::make_shared<Layer>()),
      m_queue(QStringLiteral("org.pathlark.MapFlows"))
{
    // Transparent over the night overlay and the world picture.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    QWidget::setMouseTracking(true);
}

MapPathView::~MapPathView()
{
    shutdown();
    // The list belongs to this layer; the popover only shows it (in its frame or its window).
    delete m_location_view.data();
}

void MapPathView::shutdown()
{
    if (m_shut_down)
        return;
    m_shut_down = true;
    // Queued lists find their layer gone; the list in work keeps it until it has swapped.
    m_layer = std::make_shared<Layer>();
    m_queue.sync([] {});
}

// ---- Routes and flows

void MapPathView::updateRouteTrajectories(const QList<Trajectory> &trajectories,
                                          const QList<LocationRec> &locations)
{
    const int diameter = main_sync([this] { return width(); });
    QList<Trajectory> routes;
    routes.reserve(trajectories.size());
    for (const Trajectory &t : trajectories)
        routes.append(greatCircle(t, diameter));
    std::shared_ptr<Layer> layer = m_layer;
    layer->m_mutex.acquire_block([&] {
        layer->m_routes = std::move(routes);
        layer->m_route_locations = locations;
        ++layer->m_generation;
    });
    postUpdate();
}

void MapPathView::addFlows(const QList<Flow> &flows, const QList<netmask_t> &local)
{
    if (flows.isEmpty()) {
        updateFlowTrajectories(*m_layer, {}, {});
        postUpdate();
        return;
    }
    if (m_shut_down)
        return;
    const int diameter = width();
    std::weak_ptr<Layer> layer = m_layer;
    const uint64_t ticket = ++m_layer->m_latest_flows;
    const MapSettingsView *settings = m_settings.data();
    QPointer<MapPathView> owner(this);
    m_queue.async([layer, ticket, flows, local, diameter, settings, owner] {
        if (const std::shared_ptr<Layer> l = layer.lock(); !l || l->m_latest_flows != ticket)
            return;
        doAddFlows(layer, flows, local, diameter, settings);
        main_async([owner] {
            if (owner)
                owner->postUpdate();
        });
    });
}

void MapPathView::doAddFlows(const std::weak_ptr<Layer> &layer, const QList<Flow> &flows,
                             const QList<netmask_t> &local, int diameter,
                             const MapSettingsView *settings)
{
    const std::shared_ptr<const SettingsSnapshot> snapshot = SettingsSnapshot::current();
    QList<Trajectory> trajectories;
    QList<LocationRec> locations;
    for (const Flow &flow : flows) {
        // A window closing meanwhile ends the work at the next flow.
        if (layer.expired())
            return;
        const Flow f = flow.fixExternalIP(local);
        const std::optional<LocationRec> src = locateEnd(f.m_flow.hdr.src_ip, *snapshot);
        if (!src)
            continue;
        const std::optional<LocationRec> dst = locateEnd(f.m_flow.hdr.dst_ip, *snapshot);
        if (!dst)
            continue;
        appendOnce(locations, *src);
        appendOnce(locations, *dst);

        Trajectory t;
        t.m_color = settings != nullptr ? settings->flowColor(f.m_flow)
                                        : MapSettingsView::defaultProtocolColor(f.m_flow.hdr.prot);
        t.m_idle = double(Timeval(f.m_flow.ts_end).elapsed()) / 1000000.0;
        const double active = double(Timeval(f.m_flow.ts_start).elapsed()) / 1000000.0;
        const double packets = double(f.m_flow.packets_in) + double(f.m_flow.packets_out);
        const double bytes = double(f.m_flow.bytes_in) + double(f.m_flow.bytes_out);
        if (active > 0 && packets >= 2) {
            t.m_packetrate = packets / active;
            t.m_bitrate = bytes * 8 / active;
        }
        t.m_src_accuracy = src->accuracy;
        t.m_dst_accuracy = dst->accuracy;
        t.m_points = {src->latlong, dst->latlong};
        trajectories.append(greatCircle(t, diameter));
    }
    if (const std::shared_ptr<Layer> l = layer.lock())
        updateFlowTrajectories(*l, std::move(trajectories), std::move(locations));
}

void MapPathView::updateFlowTrajectories(Layer &layer, QList<Trajectory> trajectories,
                                         QList<LocationRec> locations)
{
    std::stable_sort(trajectories.begin(), trajectories.end(),
                     [](const Trajectory &a, const Trajectory &b) { return a.m_idle < b.m_idle; });
    layer.m_mutex.acquire_block([&] {
        layer.m_flows = std::move(trajectories);
        layer.m_flow_locations = std::move(locations);
        ++layer.m_generation;
    });
}

void MapPathView::clearFlows()
{
    std::shared_ptr<Layer> layer = m_layer;
    layer->m_mutex.acquire_block([&] {
        layer->m_flows.clear();
        layer->m_routes.clear();
        layer->m_flow_locations.clear();
        layer->m_route_locations.clear();
        ++layer->m_generation;
    });
    main_sync([this] {
        resetSelection();
        postUpdate();
    });
}

void MapPathView::postUpdate()
{
    QPointer<MapPathView> self(this);
    auto work = [self] {
        if (!self)
            return;
        self->update();
        self->setMouseTracking();
        emit self->contentChanged();
    };
    if (isMainThread())
        QMetaObject::invokeMethod(this, work, Qt::QueuedConnection);
    else
        main_async(work);
}

void MapPathView::resetSelection()
{
    m_drag_start = m_drag_end = QPointF(0, 0);
    m_dragging = false;
    update();
    emit contentChanged();
}

// ---- Geometry

std::optional<QPointF> MapPathView::project(const LatLong &where) const
{
    const std::shared_ptr<const WorldMap> map = m_map.lock();
    if (!map)
        return std::nullopt;
    const QRectF r(QPointF(0, 0), QSizeF(size()));
    const QPointF up = map->latlng_to_projection(where, r);
    return QPointF(up.x(), r.height() - up.y());
}

std::optional<LatLong> MapPathView::unproject(const QPointF &point) const
{
    const std::shared_ptr<const WorldMap> map = m_map.lock();
    if (!map)
        return std::nullopt;
    const QRectF r(QPointF(0, 0), QSizeF(size()));
    return map->projection_to_latlng(QPointF(point.x(), r.height() - point.y()), r);
}

double MapPathView::worldWidth() const
{
    const std::shared_ptr<const WorldMap> map = m_map.lock();
    if (!map)
        return 0;
    return map->scale() * 2 * kPi * width() / map->width;
}

QPointF MapPathView::xWrapped(QPointF point) const
{
    const double world = worldWidth();
    if (!(world > 0) || !std::isfinite(point.x()))
        return point;
    while (point.x() < 0)
        point.rx() += world;
    while (point.x() > width())
        point.rx() -= world;
    return point;
}

// ---- Drawing

QColor MapPathView::fadedColour(const QColor &colour, double idle, int64_t max_idle, bool fade)
{
    if (!fade || max_idle <= 0)
        return colour;
    const double factor = std::clamp((double(max_idle) - idle) / double(max_idle), 0.0, 1.0);
    return adjustColourAndAlpha(colour, factor);
}

double MapPathView::widthFactor(double bitrate, bool bwscale)
{
    if (bwscale && bitrate > 1000)
        return std::log10(bitrate / 1000) + 1;
    return 1.0;
}

void MapPathView::paintEvent(QPaintEvent *)
{
    const std::shared_ptr<const WorldMap> map = m_map.lock();
    if (!map || m_settings.isNull())
        return;
    // Routes, flows and their rings change with the layer's data and the settings only: they
    // are drawn once into a picture that every other repaint copies (a drag repaints often).
    const std::shared_ptr<Layer> layer = m_layer;
    const MapSettingsView &s = *m_settings;
    const qreal dpr = devicePixelRatioF();
    CacheKey key{size() * dpr,
                 layer->m_mutex.acquire_block([&] { return layer->m_generation; }),
                 layer.get(),
                 map.get(),
                 s.m_show_routes->isChecked(),
                 s.m_show_flows->isChecked(),
                 s.m_show_accuracy->isChecked(),
                 s.m_bwscale->isChecked(),
                 s.m_linewidth->doubleValue(),
                 s.m_accuracy_shade->doubleValue(),
                 m_fade_flows,
                 m_max_idle};
    if (m_cache.isNull() || !(key == m_cache_key)) {
        m_cache = QImage(key.size, QImage::Format_ARGB32_Premultiplied);
        m_cache.setDevicePixelRatio(dpr);
        m_cache.fill(Qt::transparent);
        QPainter c(&m_cache);
        c.setRenderHint(QPainter::Antialiasing, true);
        layer->m_mutex.acquire_block([&] {
            key.generation = layer->m_generation;
            if (key.routes)
                for (const Trajectory &t : layer->m_routes)
                    drawTrajectory(c, *map, t);
            if (key.flows)
                for (const Trajectory &t : layer->m_flows)
                    drawTrajectory(c, *map, t);
        });
        m_cache_key = key;
    }
    QPainter p(this);
    p.drawImage(0, 0, m_cache);
    p.setRenderHint(QPainter::Antialiasing, true);
    if (s.m_show_places->isChecked())
        drawPlaces(p);
    drawSelectionRect(p);
}

void MapPathView::drawTrajectory(QPainter &p, const WorldMap &map, const Trajectory &t)
{
    const qsizetype n = t.m_points.size();
    if (n < 2)
        return;
    const QColor c = fadedColour(t.m_color, t.m_idle, m_max_idle, m_fade_flows);
    if (m_settings->m_show_accuracy->isChecked()) {
        drawAccuracyRegion(p, map, t.m_points.first(), t.m_src_accuracy, c);
        drawAccuracyRegion(p, map, t.m_points.last(), t.m_dst_accuracy, c);
    }
    const double k = widthFactor(t.m_bitrate, m_settings->m_bwscale->isChecked());
    const double base = std::pow(10.0, m_settings->m_linewidth->doubleValue());
    const QRectF bounds(QPointF(0, 0), QSizeF(size()));
    QPolygonF line;
    line.reserve(n);
    for (const LatLong &point : t.m_points) {
        const QPointF up = map.latlng_to_projection(point, bounds);
        line.append(QPointF(up.x(), bounds.height() - up.y()));
    }
    // The path and its copies one world-width to either side, so a path running past +-180
    // shows at both edges; a copy wholly outside the view is not stroked.
    const double pen = base * k;
    // The painter is never scaled, so a cosmetic pen has the same width and takes the raster
    // engine's fast path for thin lines.
    QPen stroke(c, pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    stroke.setCosmetic(true);
    p.setPen(stroke);
    p.setBrush(Qt::NoBrush);
    drawShifted(p, line.boundingRect().adjusted(-pen, -pen, pen, pen),
                [&] { p.drawPolyline(line); });
}

void MapPathView::drawShifted(QPainter &p, const QRectF &extent,
                              const std::function<void()> &draw) const
{
    const double world = worldWidth();
    const QRectF view(QPointF(0, 0), QSizeF(size()));
    for (const double shift : {0.0, -world, world}) {
        if (!extent.translated(shift, 0).intersects(view))
            continue;
        p.translate(shift, 0);
        draw();
        p.translate(-shift, 0);
    }
}

void MapPathView::drawAccuracyRegion(QPainter &p, const WorldMap &map, const LatLong &centre,
                                     double accuracy, const QColor &colour)
{
    if (!(accuracy >= 1.0))
        return;
    const double r = std::min(accuracy, 2000.0);
    const double d = r / kEarthRadius;
    const double phi0 = centre.m_lat * kPi / 180;
    const QRectF bounds(QPointF(0, 0), QSizeF(size()));
    auto point = [&](double latDeg, double lngDeg) {
        const QPointF up = map.latlng_to_projection(LatLong(latDeg, lngDeg), bounds);
        return QPointF(up.x(), bounds.height() - up.y());
    };
    // The ring round latitude phi0 at longitude 0, then moved to the centre's meridian.
    const double dx = worldWidth() * centre.m_lng / 360.0;
    QPolygonF ring;
    ring.reserve(33);
    const LatLong start = pointAtDistance(LatLong(centre.m_lat, 0), r, 0);
    ring.append(point(start.m_lat, start.m_lng) + QPointF(dx, 0));
    for (int i = 1; i <= 32; ++i) {
        const double theta = i * 11.25 * kPi / 180;
        const double phi = std::asin(std::sin(phi0) * std::cos(d) +
                                     std::cos(phi0) * std::sin(d) * std::cos(theta));
        const double delta = std::atan2(std::sin(theta) * std::sin(d) * std::cos(phi0),
                                        std::cos(d) - std::sin(phi0) * std::sin(phi));
        const double a = kPi - delta;
        double m = a - 2 * kPi * std::trunc(a / (2 * kPi));
        if (m < 0)
            m += 2 * kPi;
        const double lambda = m - kPi;
        ring.append(point(phi * 180 / kPi, lambda * 180 / kPi) + QPointF(dx, 0));
    }
    const double base = std::pow(10.0, m_settings->m_linewidth->doubleValue());
    QPen outline(colour, base);
    outline.setCosmetic(true);
    p.setPen(outline);
    p.setBrush(adjustColourAndAlpha(colour, m_settings->m_accuracy_shade->doubleValue()));
    drawShifted(p, ring.boundingRect().adjusted(-base, -base, base, base),
                [&] { p.drawPolygon(ring); });
    p.setBrush(Qt::NoBrush);
}

void MapPathView::drawPlaces(QPainter &p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(1, 0, 0, 0.1));
    for (const PlaceRegion &region : GeoLocation::shared().placeRegions()) {
        if (!(std::fabs(region.latlong.m_lat) < 85))
            continue;
        double w = region.grid;
        while (w > 360)
            w -= 360;
        double h = region.grid;
        while (h > 90)
            h -= 90;
        double lng = region.latlong.m_lng;
        while (lng < -180)
            lng += 360;
        while (lng >= 180)
            lng -= 360;
        while (lng + w > 180)
            lng -= 360;
        double lat = region.latlong.m_lat;
        while (lat < -90)
            lat += 180;
        while (lat >= 90)
            lat -= 180;
        const std::optional<QPointF> a = project(LatLong(lat, lng));
        const std::optional<QPointF> b = project(LatLong(lat + h, lng + w));
        if (a && b)
            p.drawRect(QRectF(*a, *b).normalized());
    }
    p.setBrush(Qt::NoBrush);
}

void MapPathView::drawSelectionRect(QPainter &p)
{
    if (!hasSelection())
        return;
    QPen pen(palette().color(QPalette::WindowText), 1);
    pen.setDashPattern({3, 2});
    pen.setDashOffset(0);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRect(selectionRect());
}

// ---- Mouse, selection and popover

void MapPathView::setMouseTracking()
{
    m_popover_tracking.clear();
    const std::shared_ptr<Layer> layer = m_layer;
    layer->m_mutex.acquire_block([&] {
        addPopoverTracking(layer->m_routes);
        addPopoverTracking(layer->m_flows);
    });
}

void MapPathView::addPopoverTracking(const QList<Trajectory> &trajectories)
{
    const double half = TRACKING_RECT_SIZE / 2;
    for (const Trajectory &t : trajectories) {
        if (t.m_points.isEmpty())
            continue;
        for (const LatLong &end : {t.m_points.first(), t.m_points.last()}) {
            const std::optional<QPointF> at = project(end);
            if (!at)
                return;
            const QPointF w = xWrapped(*at);
            m_popover_tracking.append(
                QRectF(w.x() - half, w.y() - half, TRACKING_RECT_SIZE, TRACKING_RECT_SIZE));
        }
    }
}

void MapPathView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    resetSelection();
    setMouseTracking();
    setupDetachedWindow();
}

void MapPathView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    setMouseTracking();
}

void MapPathView::setupDetachedWindow()
{
    if (!m_popover.isNull())
        return;
    m_location_view = new LocationView;
    m_popover = new Popover(tr("Network Locations"), m_location_view, this);
}

void MapPathView::showPopover(const QPointF &p)
{
    if (m_popover.isNull())
        return;
    m_popover->displayView(this, QRect(int(p.x() - 3), int(p.y() - 3), 6, 6));
    if (m_location_view)
        m_location_view->m_click_detach->setHidden(m_popover->m_detached);
}

void MapPathView::updateCursor(const QPointF &p)
{
    bool cross = m_dragging;
    for (const QRectF &r : m_popover_tracking)
        cross = cross || r.contains(p);
    if (cross)
        setCursor(Qt::CrossCursor);
    else
        unsetCursor();
}

void MapPathView::enterEvent(QEnterEvent *event)
{
    Broadcast(MAPHIDEFLAG_KEY, false, true);
    if (const std::optional<LatLong> at = unproject(event->position()))
        Broadcast(MAPSHOWNEAREST_KEY, *at, true);
    QWidget::enterEvent(event);
}

void MapPathView::leaveEvent(QEvent *event)
{
    Broadcast(MAPHIDEFLAG_KEY, true, true);
    QWidget::leaveEvent(event);
}

void MapPathView::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF p = event->position();
    updateCursor(p);
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        if (rect().contains(p.toPoint())) {
            m_drag_end = p;
            update();
            emit contentChanged();
        }
    } else if (const std::optional<LatLong> at = unproject(p)) {
        Broadcast(MAPSHOWNEAREST_KEY, *at, true);
    }
    QWidget::mouseMoveEvent(event);
}

QList<LocationRec> MapPathView::locationsIn(const QRectF &rect)
{
    QList<LocationRec> found;
    const std::shared_ptr<Layer> layer = m_layer;
    layer->m_mutex.acquire_block([&] {
        for (const QList<LocationRec> *set : {&layer->m_route_locations, &layer->m_flow_locations})
            for (const LocationRec &rec : *set) {
                const std::optional<QPointF> at = project(rec.latlong);
                if (at && rect.contains(xWrapped(*at)))
                    appendOnce(found, rec);
            }
    });
    return found;
}

void MapPathView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    resetSelection();
    m_dragging = true;
    const QPointF p = event->position();
    updateCursor(p);
    m_drag_start = m_drag_end = p;
    QList<LocationRec> hits;
    for (const QRectF &r : m_popover_tracking)
        if (r.contains(p))
            for (const LocationRec &rec : locationsIn(r))
                appendOnce(hits, rec);
    if (!hits.isEmpty()) {
        showPopover(p);
        if (m_location_view)
            m_location_view->displayNetworksAtLocation(
                hits, !m_settings.isNull() && m_settings->m_show_accuracy->isChecked());
    }
    QWidget::mousePressEvent(event);
}

void MapPathView::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_dragging && event->button() == Qt::LeftButton) {
        m_dragging = false;
        const QPointF p = event->position();
        updateCursor(p);
        if (rect().contains(p.toPoint())) {
            m_drag_end = p;
            update();
        }
        emit contentChanged();
    }
    QWidget::mouseReleaseEvent(event);
}

void MapPathView::contextMenuEvent(QContextMenuEvent *event)
{
    rightMouseDown(QPointF(event->pos()));
    if (m_context_menu_hit_point && !m_context_menu.isNull() &&
        event->reason() != QContextMenuEvent::Keyboard)
        m_context_menu->popup(event->globalPos());
}

void MapPathView::rightMouseDown(const QPointF &p)
{
    m_context_menu_hit_point.reset();
    double best = 1e23;
    for (const QRectF &r : m_popover_tracking) {
        if (!r.contains(p))
            continue;
        const QPointF c = r.center();
        const double d = std::hypot(c.x() - p.x(), c.y() - p.y());
        if (d < best) {
            best = d;
            m_context_menu_hit_point = c;
        }
    }
}

QRectF MapPathView::selectionRect() const
{
    if (!hasSelection())
        return {};
    return QRectF(m_drag_start, m_drag_end).normalized();
}

std::optional<LLRect> MapPathView::selectionRegion() const
{
    if (!hasSelection())
        return std::nullopt;
    const QRectF r = selectionRect();
    // Corners in the y-up sense: A the lower left, B the lower right, C the upper left.
    const std::optional<LatLong> a = unproject(r.bottomLeft());
    const std::optional<LatLong> b = unproject(r.bottomRight());
    const std::optional<LatLong> c = unproject(r.topLeft());
    if (!a || !b || !c)
        return std::nullopt;
    double span = b->m_lng - a->m_lng;
    while (span < 0)
        span += 360;
    LLRect region;
    region.origin = *a;
    region.width = span;
    region.height = c->m_lat - a->m_lat;
    return region.normalise();
}

void MapPathView::showDetailedSelection(bool raise)
{
    const MapDetailHooks &hooks = mapDetailHooks();
    if (!hooks.makeAndShowWindow || !hasSelection())
        return;
    if (!raise && (!hooks.shared || hooks.shared() == nullptr))
        return;
    const QList<LocationRec> found = locationsIn(selectionRect());
    const std::optional<LLRect> region = selectionRegion();
    if (!region)
        return;
    MapDetail *detail = raise ? hooks.makeAndShowWindow() : hooks.shared();
    if (detail == nullptr)
        return;
    detail->showDetail(*region, found);
    QList<Trajectory> routes, flows;
    m_layer->m_mutex.acquire_block([&] {
        routes = m_layer->m_routes;
        flows = m_layer->m_flows;
    });
    if (!m_settings.isNull() && m_settings->m_show_routes->isChecked())
        detail->overlayTrajectories(routes);
    if (!m_settings.isNull() && m_settings->m_show_flows->isChecked())
        detail->overlayTrajectories(flows);
}
