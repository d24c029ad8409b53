// The world map's top layer: the traced route and a flow monitor's flows as great-circle paths,
// accuracy rings round their located ends, the place regions of the place grid and the dashed
// drag selection. It is also the map's mouse surface: the position under the mouse goes out on
// the bus, a click on a path end lists the networks located there in the "Network Locations"
// popover, a drag selects a region for the detail window and a right click remembers the path
// end it hit for the window's context menu.
//
// The layer's data (the four collections and their lock) lives in a Layer record shared with
// the MapFlows queue through a weak pointer: the queue never touches the widget, and a flow list
// still queued when the widget goes does nothing. Points of the view are Qt's (y down); the
// projection's y-up points are turned over in project() and unproject() only.
#pragma once

#include "GeoLocation.h"
#include "LocationView.h"
#include "MapSettingsView.h"
#include "MapTrajectories.h"
#include "Mutex.h"
#include "Popover.h"
#include "WorldMap.h"
#include "WrapDispatchQueue.h"

#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class MapWindow;
class QMenu;
class QPainter;

class MapPathView : public QWidget
{
    Q_OBJECT
public:
    // What the layer draws; read and replaced whole, only under m_mutex.
    struct Layer {
        Mutex m_mutex;
        QList<Trajectory> m_flows;
        QList<Trajectory> m_routes;
        QList<LocationRec> m_route_locations; // each location once
        QList<LocationRec> m_flow_locations;
        uint64_t m_generation = 0; // counts the replacements
        // The newest flow list handed to the queue: an older one still queued is skipped, as
        // the newer replaces it whole anyway.
        std::atomic<uint64_t> m_latest_flows{0};
    };

    static constexpr double TRACKING_RECT_SIZE = 6.0;

    explicit MapPathView(QWidget *parent = nullptr);
    ~MapPathView() override;

    // Set by the window.
    std::weak_ptr<const WorldMap> m_map;
    QPointer<MapSettingsView> m_settings;
    MapWindow *m_controller = nullptr;
    // The window's context menu, opened by a right click on a path end.
    QPointer<QMenu> m_context_menu;
    int64_t m_max_idle = 30; // seconds; GUI thread
    bool m_fade_flows = true;

    // Routes: great circles at the view's width, then one swap.
    void updateRouteTrajectories(const QList<Trajectory> &trajectories,
                                 const QList<LocationRec> &locations);
    // Flows: located and expanded on the MapFlows queue; an empty list clears the flows at once.
    void addFlows(const QList<Flow> &flows, const QList<netmask_t> &local);
    // Empties routes, flows and their locations and drops the selection (any thread).
    void clearFlows();
    // Waits for the flow list in work, if any; later lists are dropped. The window calls it
    // before it lets go of the settings view.
    void shutdown();

    // The work of one flow list (the MapFlows queue; also tests): located flows as great
    // circles, least idle first, then the swap.
    static void doAddFlows(const std::weak_ptr<Layer> &layer, const QList<Flow> &flows,
                           const QList<netmask_t> &local, int diameter,
                           const MapSettingsView *settings);
    static void updateFlowTrajectories(Layer &layer, QList<Trajectory> trajectories,
                                       QList<LocationRec> locations);

    // The colour of a path after fading by idle time: unfaded without fading or with a limit of
    // 0 or less, otherwise scaled by (limit - idle) / limit clamped to 0...1.
    static QColor fadedColour(const QColor &colour, double idle, int64_t max_idle, bool fade);
    // The width factor of a flow at `bitrate` bit/s when bandwidth scaling is on.
    static double widthFactor(double bitrate, bool bwscale);

    // Geometry of the current map in this view's bounds (Qt points); none without a map.
    std::optional<QPointF> project(const LatLong &where) const;
    std::optional<LatLong> unproject(const QPointF &point) const;
    // The view distance of 360 degrees of longitude (0 without a map).
    double worldWidth() const;
    // x moved by whole world widths into 0...width.
    QPointF xWrapped(QPointF point) const;

    // Mouse, selection and popover.
    void setMouseTracking();
    void addPopoverTracking(const QList<Trajectory> &trajectories);
    void showPopover(const QPointF &p);
    void setupDetachedWindow();
    // Sends the selected region, the networks located in it and the shown paths to the detail
    // window: made or brought forward when `raise`, else only an open one, left where it is.
    void showDetailedSelection(bool raise = true);
    // The selection in view points (normalised); empty when there is none.
    QRectF selectionRect() const;
    bool hasSelection() const { return m_drag_start != m_drag_end; }
    // The locations of routes, then flows, whose wrapped point lies in `rect`, each once.
    QList<LocationRec> locationsIn(const QRectF &rect);
    // The selection as a region of degrees (normalised); none without a selection or map.
    std::optional<LLRect> selectionRegion() const;
    // Resets the drag selection.
    void resetSelection();

    std::shared_ptr<Layer> m_layer;
    WrapDispatchQueue m_queue;
    QList<QRectF> m_popover_tracking;
    QPointer<Popover> m_popover;
    QPointer<LocationView> m_location_view;
    std::optional<QPointF> m_context_menu_hit_point;
    QPointF m_drag_start;
    QPointF m_drag_end;
    bool m_dragging = false;

signals:
    // The layer's data or selection changed (GUI thread); the window pushes the selection to
    // the detail window from a queued call.
    void contentChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void drawTrajectory(QPainter &p, const WorldMap &map, const Trajectory &t);
    void drawAccuracyRegion(QPainter &p, const WorldMap &map, const LatLong &centre,
                            double accuracy, const QColor &colour);
    void drawPlaces(QPainter &p);
    void drawSelectionRect(QPainter &p);
    // Runs `draw` at the view's origin and one world-width to either side, wherever `extent`
    // moved so meets the view.
    void drawShifted(QPainter &p, const QRectF &extent, const std::function<void()> &draw) const;
    // Redraw and rebuild the hover squares on the GUI thread.
    void postUpdate();
    void rightMouseDown(const QPointF &p);
    void updateCursor(const QPointF &p);

    // What the cached picture of routes and flows was drawn from.
    struct CacheKey {
        QSize size;
        uint64_t generation = 0;
        const Layer *layer = nullptr;
        const WorldMap *map = nullptr;
        bool routes = false, flows = false, accuracy = false, bwscale = false;
        double linewidth = 0, shade = 0;
        bool fade = false;
        int64_t max_idle = 0;
        bool operator==(const CacheKey &) const = default;
    };
    CacheKey m_cache_key;
    QImage m_cache;
    bool m_shut_down = false;
};
