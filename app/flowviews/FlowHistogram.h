// The response-time histogram of the flow distribution window, the document view of a scroll
// area whose top margin holds the time ruler: one bar per occupied class (linear or logarithmic
// in height), the cumulative distribution over them as a filled curve, the median the window
// shows, and the cumulative probability under the pointer in a small field beside it.
// Geometry is computed with y up from the bottom edge (the plotting height is the whole
// viewport); painting flips it in one place.
#pragma once

#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QVector>
#include <QWidget>

#include <cstdint>
#include <map>
#include <optional>

class FDTimeScale;
class FlowDistributionColours;
class QLabel;
class RulerScrollArea;

class FlowHistogram : public QWidget
{
    Q_OBJECT
public:
    explicit FlowHistogram(QWidget *parent = nullptr);
    ~FlowHistogram() override;

    // Takes the enclosing scroll area and puts the time ruler in its top margin.
    void setupHRuler();
    // Called after the window has set x_scale, m_class_width and the four flags.
    void updateValues(const std::map<int64_t, int64_t> &values);

    int64_t maxValue() const;
    int64_t maxIndex() const;
    QVector<QRectF> buildHistRects() const;
    QVector<double> buildDistribution() const;
    // The curve in y-up view coordinates.
    QPainterPath distributionPath() const;
    // The interpolated class position at which the cumulative probability reaches p; 0 when
    // the first class reaches it.
    static double findResponseTime(double p, const QVector<double> &P);
    // Points per class.
    double binWidth() const;
    // The cumulative probability at view x, none while there is nothing to show.
    std::optional<double> probabilityAt(double x) const;
    // The probability field's top left for the pointer at `pointer` (view coordinates, y down):
    // 8 points right of it, or 4 points left when it would pass the view's right edge; centred
    // vertically on it.
    static QPointF probabilityFieldPosition(QPointF pointer, QSizeF field, double viewWidth);

    // The widest the view grows (a widget's limit).
    static constexpr double kMaxWidth = 16000000.0;

    int64_t m_class_width = 0; // microseconds; nothing is drawn while 0
    std::map<int64_t, int64_t> m_values;
    double x_scale = 100.0; // points per second
    double m_mean_index = 0;
    bool m_use_logscale = true;
    bool m_show_hist = true;
    bool m_show_dist = true;
    bool m_show_tooltip = true;
    QPointer<QLabel> m_prob;
    QVector<double> m_probability;
    QVector<QRectF> m_hist_rects;
    double m_rulerLine = -1.0;
    // The ruler stands in the scroll area's margin, outside the plotting height.
    double m_h_ruler_height = 0;
    QPointer<FlowDistributionColours> m_colors;
    QPointer<RulerScrollArea> m_scrollview;
    QPointer<FDTimeScale> m_ruler;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Sizes the view to the viewport and its span, and rebuilds bars, curve and median.
    void relayout();
    void placeRuler();
    void updateProbability(QPointF pointer);
    QObject *m_watched = nullptr;
};
