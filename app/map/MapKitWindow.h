// The tile map window: shows locations on the in-app tile map instead of the world picture. In
// the specific mode it pins one position (a hop, a flow end, a located host) with label lines
// and an accuracy circle; it opens so through LatLong::show_on_map when the in-app map is
// chosen. In the region mode it shows every located network inside a rectangle selected on the
// world map, one pin per network, with routes and flows as geodesic lines. A pin's info button
// opens the "Network Detail" popover, from which a tool runs on that network. At most one
// window exists; GUI thread only. It is the world map's detail window (MapDetail): the world
// map's Detail button and its automatic push of the selection show the region here.
#pragma once

#include "GeoLocation.h"
#include "LatLong.h"
#include "MapDetail.h"
#include "MapTrajectories.h"
#include "nadr.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QStringList>

#include <memory>
#include <optional>

class DoubleSlider;
class MapKitDetail;
class MapKitWindow;
class Popover;
class QCheckBox;
class QMenu;
class SettingsTable;
class SegmentedControl;
class TileMapView;
namespace Ui
{
class MapKitWindow;
}

// One pin of the region mode: a located network.
class NetworkLabel : public std::enable_shared_from_this<NetworkLabel>
{
public:
    NetworkLabel(std::optional<QString> title, LatLong coordinate, netmask_t netmask,
                 MapKitWindow *mapwindow, std::optional<LocationRec> location)
        : title(std::move(title)), coordinate(coordinate), netmask(netmask),
          mapwindow(mapwindow), location(std::move(location))
    {
    }

    std::optional<QString> title;
    LatLong coordinate; // normalised, as the pin shows it
    netmask_t netmask;
    QPointer<MapKitWindow> mapwindow;
    std::optional<LocationRec> location;

    // The callout's info button: the owning window's detail popover for this pin.
    void moreInfo();
};

class MapKitWindow : public QMainWindow, public MapDetail
{
    Q_OBJECT
public:
    enum class MAPTYPE : int { showMap = 0, showSatellite = 1, showHybrid = 2 };
    enum class ZOOMTYPE : int { zoomed = 0, accuracy = 1 };
    enum class MAPSHOWS : int { specific = 0, region = 1 };

    // Degrees of latitude and longitude a zoom level shows around a centre.
    struct Span {
        double latitudeDelta = 0;
        double longitudeDelta = 0;
    };

    // The open window, or none.
    static MapKitWindow *shared();
    // The open window, or a new one; shown when it is not visible (not brought forward).
    static MapKitWindow *makeAndShowWindow();
    // Lets LatLong::show_on_map open this window when the in-app map is chosen, and makes it
    // the world map's detail window (its Detail button shows).
    static void installInAppMap();

    // The span of a zoom level (0 ... 20, 20 the closest) at a centre, for a view of `bounds`,
    // clamped to the world.
    static Span spanForZoom(QSize bounds, const LatLong &centre, double level);
    // A slider value as the level used: clamped to 0 ... 20, not a number as 0.
    static double usableZoomLevel(double value);
    // A raw value as a MAPSHOWS; none outside 0 and 1.
    static std::optional<MAPSHOWS> mapShows(int raw);

    explicit MapKitWindow(QWidget *parent = nullptr);
    ~MapKitWindow() override;

    void showLocation(bool satellite, const LatLong &location, const QStringList &labels,
                      double accuracy, bool animated);
    // The "auto update" box.
    bool autoUpdates() const override;
    // The region mode: one pin per located network (each network once).
    void showDetail(const LLRect &region, const QList<LocationRec> &locations) override;
    // Adds one geodesic line per trajectory of two points or more; removes nothing.
    void overlayTrajectories(const QList<Trajectory> &trajectories) override;
    void showPopover(const std::shared_ptr<NetworkLabel> &label);

    virtual void loadDefaults();
    virtual void saveDefaults();
    virtual void cleanupMemory();
    virtual void setupDetail();
    virtual void setupZoomLevel();
    virtual void updateRegionLocations();
    virtual void updateSpecificLocation(bool animated);
    virtual void updateMapType();

    // Actions of the controls.
    void selectMapType();
    void adjustZoom();
    void selectDefaultZoom();

    TileMapView *m_mapview;
    SegmentedControl *m_map_type;
    SegmentedControl *m_map_zoom;
    QWidget *m_zoom_level_view;
    DoubleSlider *m_zoom_level;
    QMenu *m_zoom_menu;
    QCheckBox *m_auto_updates;

    MAPSHOWS m_mapshows = MAPSHOWS::specific;
    bool m_satellite = false;
    LatLong m_location{0, 0};
    QStringList m_labels;
    double m_accuracy = 0;
    LLRect m_region{};
    QSet<LocationRec> m_locations;
    Popover *m_popover = nullptr;
    MapKitDetail *m_detail = nullptr;
    // The pins of the region mode.
    QList<std::shared_ptr<NetworkLabel>> m_network_labels;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The window's stored settings, keys and defaults.
    SettingsTable settings();
    void windowDidLoad();
    void windowWillClose();
    void redrawMode(bool animated);

    std::unique_ptr<Ui::MapKitWindow> ui;
    bool m_closed = false;
    bool m_shown = false; // a caller has shown a place or a region
};
