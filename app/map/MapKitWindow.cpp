// The tile map window.
#include "MapKitWindow.h"
#include "ui_MapKitWindow.h"

#include "SettingsTable.h"
#include "WindowFrame.h"
#include "DoubleSlider.h"
#include "MapKitDetail.h"
#include "MapWindow.h"
#include "Popover.h"
#include "SegmentedControl.h"
#include "TileMapView.h"
#include "nadr.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QMenu>
#include <QToolButton>
#include <QWidgetAction>

#include <cmath>

namespace
{
const QString kMapType = QStringLiteral("MKMAPVIEW_map_type");
const QString kZoomType = QStringLiteral("MKMAPVIEW_zoom_type");
const QString kZoomLevel = QStringLiteral("MKMAPVIEW_zoom_level");
const QString kAutoUpdate = QStringLiteral("MKMAPVIEW_auto_update");

QPointer<MapKitWindow> &shared_window()
{
    static QPointer<MapKitWindow> window;
    return window;
}
} // namespace

void NetworkLabel::moreInfo()
{
    if (mapwindow)
        mapwindow->showPopover(shared_from_this());
}

MapKitWindow *MapKitWindow::shared()
{
    return shared_window().data();
}

MapKitWindow *MapKitWindow::makeAndShowWindow()
{
    MapKitWindow *window = shared();
    if (window == nullptr)
        window = new MapKitWindow;
    if (!window->isVisible())
        window->show();
    return window;
}

void MapKitWindow::installInAppMap()
{
    LatLong::setInAppMap([](bool satellite, LatLong where, QStringList labels, double accuracy) {
        makeAndShowWindow()->showLocation(satellite, where, labels, accuracy, false);
    });
    MapDetailHooks &hooks = mapDetailHooks();
    hooks.makeAndShowWindow = [] {
        MapKitWindow *window = makeAndShowWindow();
        window->raise();
        window->activateWindow();
        return static_cast<MapDetail *>(window);
    };
    hooks.shared = [] { return static_cast<MapDetail *>(shared()); };
    if (MapWindow *map = MapWindow::shared())
        map->updateDetailButton();
}

MapKitWindow::MapKitWindow(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::MapKitWindow>())
{
    setAttribute(Qt::WA_DeleteOnClose);
    ui->setupUi(this);
    m_mapview = ui->m_mapview;
    m_map_type = ui->m_map_type;
    m_map_zoom = ui->m_map_zoom;
    m_zoom_level_view = ui->m_zoom_level_view;
    m_zoom_level = ui->m_zoom_level;
    m_auto_updates = ui->m_auto_updates;
    m_zoom_menu = new QMenu(this);
    ui->m_zoom_button->setMenu(m_zoom_menu);
    connect(m_map_type, &SegmentedControl::segmentSelected, this, [this] { selectMapType(); });
    connect(m_map_zoom, &SegmentedControl::segmentSelected, this, [this] { selectDefaultZoom(); });
    connect(m_zoom_level, &QSlider::sliderReleased, this, [this] { adjustZoom(); });
    connect(m_zoom_level, &QSlider::valueChanged, this, [this] {
        if (!m_zoom_level->isSliderDown())
            adjustZoom();
    });
    connect(m_auto_updates, &QCheckBox::toggled, this, [this] { saveDefaults(); });
    windowDidLoad();
}

MapKitWindow::~MapKitWindow()
{
    if (shared_window() == this)
        shared_window() = nullptr;
    // The detail lives in the popover's windows, or in none before it first shows.
    const QPointer<MapKitDetail> detail = m_detail;
    delete m_popover;
    delete detail.data();
}

void MapKitWindow::windowDidLoad()
{
    // The frame is kept under the window's own title.
    WindowFrame::setAutosaveName(this, windowTitle());
    m_mapview->circleRenderer = [this](const TileMapView::Circle &) {
        const QColor stroke = m_map_type->selectedSegment() == 0 ? QColor(Qt::blue) : QColor(Qt::white);
        QColor fill = stroke;
        fill.setAlphaF(0.05f);
        return TileMapView::Style{stroke, fill, 1.0};
    };
    m_mapview->lineRenderer = [](const TileMapView::Geodesic &line) {
        QColor stroke = line.color;
        stroke.setAlphaF(0.25f);
        return TileMapView::Style{stroke, stroke, 1.5};
    };
    m_mapview->showWorld();
    shared_window() = this;
    setupZoomLevel();
    loadDefaults();
    updateMapType();
    setupDetail();
}

void MapKitWindow::setupZoomLevel()
{
    m_zoom_level->setDoubleRange(0, 20);
    auto *item = new QWidgetAction(m_zoom_menu);
    item->setText(QString());
    item->setDefaultWidget(m_zoom_level_view);
    m_zoom_level_view->show();
    connect(item, &QAction::triggered, this, [this] { adjustZoom(); });
    m_zoom_menu->addAction(item);
}

void MapKitWindow::setupDetail()
{
    m_detail = new MapKitDetail;
    m_popover = new Popover(tr("Network Detail"), m_detail, this);
}

SettingsTable MapKitWindow::settings()
{
    SettingsTable t;
    t.add(kMapType, 0, m_map_type, &SegmentedControl::selectedSegment,
          &SegmentedControl::setSelectedSegment)
        .add(kZoomType, 0, m_map_zoom, &SegmentedControl::selectedSegment,
             &SegmentedControl::setSelectedSegment)
        .add(kZoomLevel, 12.0, m_zoom_level, &DoubleSlider::doubleValue,
             &DoubleSlider::setDoubleValue)
        .addChecked(kAutoUpdate, true, m_auto_updates);
    return t;
}

void MapKitWindow::loadDefaults()
{
    const QSignalBlocker b1(m_zoom_level), b2(m_auto_updates);
    settings().load();
}

void MapKitWindow::saveDefaults()
{
    settings().save();
}

void MapKitWindow::updateMapType()
{
    switch (m_map_type->selectedSegment()) {
    case 0:
        m_mapview->setMapType(TileMapView::MapType::standard);
        break;
    case 1:
        m_mapview->setMapType(TileMapView::MapType::satellite);
        break;
    case 2:
        m_mapview->setMapType(TileMapView::MapType::hybrid);
        break;
    default:
        break;
    }
}

void MapKitWindow::redrawMode(bool animated)
{
    // A new window shows the world with no pin until a caller shows something.
    if (!m_shown)
        return;
    if (m_mapshows == MAPSHOWS::region)
        updateRegionLocations();
    else
        updateSpecificLocation(animated);
}

void MapKitWindow::selectMapType()
{
    updateMapType();
    // The accuracy circle's colour follows the map type.
    redrawMode(true);
    saveDefaults();
}

void MapKitWindow::adjustZoom()
{
    redrawMode(true);
    saveDefaults();
}

void MapKitWindow::selectDefaultZoom()
{
    adjustZoom();
}

// ---- The two modes

void MapKitWindow::showLocation(bool satellite, const LatLong &location, const QStringList &labels,
                                double accuracy, bool animated)
{
    m_map_zoom->setEnabled(true);
    m_satellite = satellite;
    m_location = location;
    m_labels = labels;
    m_accuracy = accuracy;
    m_mapshows = MAPSHOWS::specific;
    m_shown = true;
    updateSpecificLocation(animated);
}

bool MapKitWindow::autoUpdates() const
{
    return m_auto_updates->isChecked();
}

void MapKitWindow::showDetail(const LLRect &region, const QList<LocationRec> &locations)
{
    // The zoom type means nothing here.
    m_map_zoom->setEnabled(false);
    m_region = region;
    m_locations = QSet<LocationRec>(locations.cbegin(), locations.cend());
    m_mapshows = MAPSHOWS::region;
    m_shown = true;
    updateRegionLocations();
}

double MapKitWindow::usableZoomLevel(double value)
{
    if (!std::isfinite(value) || value < 0)
        return std::isinf(value) && value > 0 ? 20 : 0;
    return std::min(value, 20.0);
}

std::optional<MapKitWindow::MAPSHOWS> MapKitWindow::mapShows(int raw)
{
    if (raw == 0)
        return MAPSHOWS::specific;
    if (raw == 1)
        return MAPSHOWS::region;
    return std::nullopt;
}

MapKitWindow::Span MapKitWindow::spanForZoom(QSize bounds, const LatLong &centre, double level)
{
    constexpr double offset = 268435456.0;
    constexpr double radius = 85445659.44705395;
    const auto lngOf = [&](double x) { return (std::round(x) - offset) / radius * 180.0 / M_PI; };
    const auto latOf = [&](double y) {
        return (M_PI / 2.0 - 2.0 * std::atan(std::exp((std::round(y) - offset) / radius))) *
               180.0 / M_PI;
    };
    const double lat = std::clamp(centre.m_lat, -TileMapView::MAX_LATITUDE,
                                  TileMapView::MAX_LATITUDE);
    const double cx = std::round(offset + radius * centre.m_lng * M_PI / 180.0);
    const double s = std::sin(lat * M_PI / 180.0);
    const double cy = std::round(offset - radius * std::log((1 + s) / (1 - s)) / 2.0);
    const double scale = std::exp2(20.0 - level);
    const double w = bounds.width() * scale;
    const double h = bounds.height() * scale;
    const double left = cx - w / 2;
    const double top = cy - h / 2;
    Span span;
    span.longitudeDelta = std::min(lngOf(left + w) - lngOf(left), 360.0);
    // Beyond the map's edges the latitudes stop at the poles.
    const auto clampedLat = [&](double y) {
        return latOf(std::clamp(y, 0.0, 2 * offset));
    };
    span.latitudeDelta = std::min(clampedLat(top) - clampedLat(top + h), 180.0);
    return span;
}

void MapKitWindow::updateSpecificLocation(bool animated)
{
    const LatLong centre = m_location.normalised();
    if (m_map_zoom->selectedSegment() != static_cast<int>(ZOOMTYPE::accuracy) || m_accuracy <= 0) {
        const double level = usableZoomLevel(m_zoom_level->doubleValue());
        const Span span = spanForZoom(m_mapview->size(), centre, level);
        m_mapview->setRegion(centre, span.latitudeDelta, span.longitudeDelta, animated);
    } else {
        const TileMapView::Circle circle{centre, m_accuracy * 1000.0};
        m_mapview->setCenter(centre, animated);
        m_mapview->setVisibleMapRect(TileMapView::boundingMapRect(circle), animated);
    }
    QString subtitle;
    for (const QString &label : std::as_const(m_labels))
        subtitle += label + QLatin1Char('\n');
    TileMapView::Annotation pin;
    pin.coordinate = centre;
    pin.title = tr("Network(s) near location");
    pin.subtitle = subtitle.trimmed();
    m_network_labels.clear();
    m_mapview->removeAnnotations();
    m_mapview->addAnnotation(pin);
    m_mapview->removeOverlays();
    if (m_accuracy > 0)
        m_mapview->addCircle(TileMapView::Circle{centre, m_accuracy * 1000.0});
    if (m_satellite)
        m_map_type->setSelectedSegment(static_cast<int>(MAPTYPE::showSatellite));
    updateMapType();
}

void MapKitWindow::updateRegionLocations()
{
    // Longitudes stay as given, so a selection across the date line (origin west of -180)
    // keeps its whole width; latitudes are clamped to the map by the view.
    const double lat0 = m_region.origin.m_lat;
    const double lng0 = m_region.origin.m_lng;
    const QPointF p1 = TileMapView::mapPoint(LatLong(lat0, lng0));
    const QPointF p2 = TileMapView::mapPoint(LatLong(lat0, std::min(lng0 + m_region.width, 180.0)));
    const QPointF p3 = TileMapView::mapPoint(LatLong(lat0 + m_region.height, lng0));

    m_mapview->removeOverlays();
    m_mapview->removeAnnotations();
    m_network_labels.clear();
    for (const LocationRec &rec : std::as_const(m_locations)) {
        char buffer[1026];
        const char *text = address_to_string(buffer, sizeof buffer, rec.netmask.addr);
        if (text == nullptr || *text == '\0')
            continue;
        const QString title =
            QString::fromLatin1(text) + QLatin1Char('/') + QString::number(rec.netmask.prefixlen);
        auto label = std::make_shared<NetworkLabel>(title, rec.latlong.normalised(), rec.netmask,
                                                    this, rec);
        m_network_labels << label;
        TileMapView::Annotation pin;
        pin.coordinate = label->coordinate;
        pin.title = title;
        const std::weak_ptr<NetworkLabel> weak = label;
        pin.info = [weak] {
            if (const std::shared_ptr<NetworkLabel> l = weak.lock())
                l->moreInfo();
        };
        m_mapview->addAnnotation(pin);
    }
    m_mapview->setVisibleMapRect(QRectF(p3.x(), p3.y(), p2.x() - p1.x(), p2.y() - p3.y()), false);
}

void MapKitWindow::overlayTrajectories(const QList<Trajectory> &trajectories)
{
    for (const Trajectory &t : trajectories) {
        // A short hop of two points is still a line.
        if (t.m_points.size() < 2)
            continue;
        TileMapView::Geodesic line;
        for (const LatLong &p : t.m_points)
            line.points << p.normalised();
        line.color = t.m_color;
        m_mapview->addGeodesic(line);
    }
}

void MapKitWindow::showPopover(const std::shared_ptr<NetworkLabel> &label)
{
    if (!label || m_detail == nullptr || m_popover == nullptr)
        return;
    m_detail->setValues(label);
    const QPointF at = m_mapview->convert(label->coordinate);
    m_popover->displayView(m_mapview, QRect(at.toPoint(), QSize(1, 1)));
}

// ---- Closing

void MapKitWindow::cleanupMemory()
{
    if (m_mapview == nullptr)
        return;
    m_mapview->removeAnnotations();
    m_mapview->removeOverlays();
    m_network_labels.clear();
    m_mapview->setParent(nullptr);
    delete m_mapview;
    m_mapview = nullptr;
}

void MapKitWindow::windowWillClose()
{
    if (m_closed)
        return;
    m_closed = true;
    saveDefaults();
    if (m_popover != nullptr)
        m_popover->close();
    cleanupMemory();
    if (shared_window() == this)
        shared_window() = nullptr;
}

void MapKitWindow::closeEvent(QCloseEvent *event)
{
    windowWillClose();
    QMainWindow::closeEvent(event);
}
