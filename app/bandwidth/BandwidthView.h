// The bandwidth graph: up to four rate series of one interface (incoming and outgoing bit and
// packet rates) as lines over a dashed minute grid, optionally filled, in a scroll area whose
// viewport margins hold the time ruler (top) and a linear or logarithmic rate ruler (left).
// The window fills the series, colours and scales and then calls adjustscroller(), which
// sizes the view to its data while keeping the right and top edges where they were.
// Geometry is computed with y up from the zero line; painting flips it in one place.
#pragma once

#include "Timeval.h"

#include <QColor>
#include <QPainterPath>
#include <QPointer>
#include <QPointF>
#include <QVector>
#include <QWidget>

#include <cstdint>

class RulerScrollArea;
class RulerView;
class BWTimeScale;

class BandwidthView : public QWidget
{
    Q_OBJECT
public:
    explicit BandwidthView(QWidget *parent = nullptr);
    ~BandwidthView() override;

    // Takes the enclosing scroll area and gives it both rulers.
    void setupRulers();
    void setupHRuler();
    void setupVRuler();
    // Empties the series and restarts the clock; no redraw.
    void clearData();
    void adjustscroller();

    // The height of value `v` above the zero line.
    static double verticalPosition(double v, bool logScale, double vscale);
    // The x of every vertical grid line within [left, width], a whole number of minutes apart
    // (at least 48 points) and on full minutes of the clock; `originOffset` receives the distance
    // from the first entry to the first full minute.
    static QVector<double> gridXs(double hscale, int64_t startSecs, double left, double width,
                                  double rulerOffset, double *originOffset = nullptr);
    // The y of every horizontal grid line within [bottom, top] (and within the view's height).
    static QVector<double> gridYs(double vscale, double bottom, double top, double height);
    // The polyline of entries first..last within [left, right]: the baseline point under the
    // first, then one point per further entry. Empty when nothing is drawn.
    static QVector<QPointF> plotPoints(const QVector<double> &values, double hscale, double vscale,
                                       bool logScale, double left, double right);
    static QPainterPath makeBezierCurve(const QVector<QPointF> &points, bool fill);
    // The view's size for its data in a clip view of sw x sh.
    QSizeF contentSize(double sw, double sh) const;

    double m_hscale = 1.0;
    double m_vscale = 50.0;
    Timeval m_start;
    QVector<double> m_in_bps;
    QVector<double> m_in_pps;
    QVector<double> m_out_bps;
    QVector<double> m_out_pps;
    QColor m_in_bps_color{0, 0, 255};
    QColor m_in_pps_color{255, 0, 0};
    QColor m_out_bps_color{0, 255, 0};
    QColor m_out_pps_color{255, 128, 0};
    QPointer<RulerScrollArea> m_scrollview;
    // The same scroll area as a plain object, for comparisons while it is being destroyed.
    QObject *m_watched = nullptr;
    QPointer<BWTimeScale> m_hruler;
    QPointer<RulerView> m_vruler;
    double m_line_width = 1.0;
    bool m_fill_graphs = true;
    bool m_log_scale = false;
    double m_vertical_scale = 50.0;

    // Ruler widths and height in the scroll area's margins.
    static constexpr int kRulerThickness = 28;
    static constexpr int kTimeRulerHeight = 32;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void drawGrid(QPainter &painter, const QRectF &visible);
    void plot(QPainter &painter, const QVector<double> &values, const QColor &colour,
              const QRectF &visible);
    void placeRulers();
    // Makes the graph the ruler's client and puts the ruler in its margin.
    void installRuler(RulerView *ruler);
};
