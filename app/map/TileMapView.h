// The in-app map: a slippy map on the Web-Mercator plane, 2^28 map points across, where zoom z
// shows the world 256 * 2^z pixels wide (latitudes clamped to +-85.0511). Fractional zooms scale
// the nearest tile level; zooms above level 19 scale level 19. It draws the tiles of the chosen
// map type (the offline world picture under a graticule where a tile is missing or no server
// is set), painted pins whose click opens a callout, circles, geodesic lines (drawn plain while
// the map is dragged or glides, smooth once it stops), a scale bar, the servers' attribution
// and a line saying why tiles do not show. The map repeats east and west, so what lies across
// the date line shows whole. GUI thread only.
#pragma once

#include "LatLong.h"
#include "TileFetcher.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QFrame;
class QLabel;
class QToolButton;
class QVariantAnimation;

class TileMapView : public QWidget
{
    Q_OBJECT
public:
    static constexpr double WORLD = 268435456.0; // map points across the world (2^28)
    static constexpr double MAX_LATITUDE = 85.0511287798066;
    static constexpr int MAX_TILE_LEVEL = 19;
    static constexpr double MAX_ZOOM = 22;
    static constexpr int ANIMATION_MS = 250;

    enum class MapType : int { standard = 0, satellite = 1, hybrid = 2 };

    // A pin: its callout shows the title and subtitle, and an info button when `info` is set.
    struct Annotation {
        LatLong coordinate;
        QString title;
        QString subtitle;
        std::function<void()> info;
    };
    struct Circle {
        LatLong centre;
        double radius = 0; // metres
    };
    // A line along the great circles between its points; the colour is the caller's.
    struct Geodesic {
        QList<LatLong> points;
        QColor color;
    };
    struct Style {
        QColor stroke;
        QColor fill;
        double width = 1;
    };

    explicit TileMapView(QWidget *parent = nullptr);
    ~TileMapView() override;

    // The map point of a position (latitude clamped to the map; longitude not wrapped, so -190
    // lies west of the world's left edge) and back.
    static QPointF mapPoint(const LatLong &where);
    static LatLong coordinate(const QPointF &point);
    // The map rectangle of a circle (its bounding box).
    static QRectF boundingMapRect(const Circle &circle);

    // Where a position lies in the view (its copy nearest the view's centre).
    QPointF convert(const LatLong &where) const;
    QRectF visibleMapRect() const;
    // Fits the rectangle into the view (spans clamped to the world).
    void setVisibleMapRect(const QRectF &rect, bool animated = false);
    // Fits a region of a centre and degrees of latitude and longitude.
    void setRegion(const LatLong &centre, double latitudeSpan, double longitudeSpan,
                   bool animated = false);
    void setCenter(const LatLong &centre, bool animated = false);
    void showWorld();
    LatLong centre() const;
    double zoom() const { return m_view.zoom; }
    void setZoom(double zoom);
    bool isAnimating() const;

    MapType mapType() const { return m_map_type; }
    void setMapType(MapType type);

    void addAnnotation(const Annotation &annotation);
    void removeAnnotations();
    const QList<Annotation> &annotations() const { return m_annotations; }
    void addCircle(const Circle &circle);
    void addGeodesic(const Geodesic &line);
    void removeOverlays();
    const QList<Circle> &circles() const { return m_circles; }
    int geodesicCount() const { return static_cast<int>(m_lines.size()); }
    const Geodesic &geodesic(int i) const { return m_lines[i].line; }

    // How overlays are drawn, asked when they are drawn; a line's style depends on the line
    // alone (smooth lines are kept drawn while the view stays). By default a thin outline.
    std::function<Style(const Circle &)> circleRenderer;
    std::function<Style(const Geodesic &)> lineRenderer;

    // Opens the callout of a pin (by index), or closes it (-1).
    void selectAnnotation(int index);
    int selectedAnnotation() const { return m_selected; }
    QFrame *callout() const { return m_callout; }
    QToolButton *calloutInfoButton() const { return m_callout_info; }
    // The pin under a view point, or -1.
    int annotationAt(const QPointF &point) const;

    // The line the view shows when tiles do not: no server set or tiles cannot be loaded.
    QString statusText() const;
    // The scale bar's text ("200 km").
    QString scaleText() const;
    QString attributionText() const;

    TileFetcher &fetcher() { return *m_fetcher; }
    // The offline world picture (Web Mercator, square), loaded once.
    static const QImage &worldPicture();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    struct Line {
        Geodesic line;
        QPolygonF path; // map points, longitudes continuous
        QRectF bounds;
    };
    struct View {
        double cx, cy, zoom;
    };

    double scale() const; // pixels per map point
    double minZoom() const;
    View clamped(View v) const;
    View fitted(const QRectF &rect) const;
    void moveTo(View target, bool animated);
    QPointF toView(const QPointF &mapPoint) const;
    // The offsets (whole worlds) at which something in `bounds` shows in the view.
    QList<double> copiesOf(const QRectF &bounds, double marginPx = 0) const;
    QList<TileLayer> shownLayers() const;
    void drawTiles(QPainter &p);
    void drawPicture(QPainter &p, const QRectF &target, int level, int x, int y) const;
    void drawGraticule(QPainter &p);
    void drawOverlays(QPainter &p);
    void drawLines(QPainter &p, bool smooth);
    void drawPins(QPainter &p);
    void drawDecorations(QPainter &p);
    void placeCallout();

    View m_view{WORLD / 2, WORLD / 2, 2};
    // The rectangle last fitted, fitted again when the view changes size, until the user or a
    // caller moves the map otherwise.
    std::optional<QRectF> m_fit;
    View m_from{}, m_to{};
    QVariantAnimation *m_animation = nullptr;
    MapType m_map_type = MapType::standard;
    QList<Annotation> m_annotations;
    QList<Circle> m_circles;
    QList<Line> m_lines;
    // The smooth lines of the last still view, and what they were drawn for.
    struct LineLayerKey {
        double cx = 0, cy = 0, zoom = -1;
        QSize size;
        quint64 generation = 0;
        bool operator==(const LineLayerKey &) const = default;
    };
    QImage m_line_layer;
    LineLayerKey m_line_layer_key;
    quint64 m_lines_generation = 0;
    int m_selected = -1;
    TileFetcher *m_fetcher;
    QFrame *m_callout;
    QLabel *m_callout_title;
    QLabel *m_callout_subtitle;
    QToolButton *m_callout_info;
    QPointF m_press_pos;
    View m_press_view{};
    bool m_pressed = false;
    bool m_dragged = false;
};
