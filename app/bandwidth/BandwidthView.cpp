// The bandwidth graph view.
#include "BandwidthView.h"

#include "BandwidthControls.h"
#include "BandwidthRulers.h"
#include "Colours.h"

#include <QEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kMinGridSpacing = 48.0;
// Qt's largest widget side.
constexpr double kMaxSide = 16777215.0;
} // namespace

BandwidthView::BandwidthView(QWidget *parent) : QWidget(parent)
{
    setAutoFillBackground(true);
}

BandwidthView::~BandwidthView()
{
    delete m_hruler.data();
    delete m_vruler.data();
}

double BandwidthView::verticalPosition(double v, bool logScale, double vscale)
{
    if (!std::isfinite(v))
        return 0.0;
    if (logScale)
        return v >= 1.0 ? std::log10(v) * vscale : 0.0;
    return v / 500.0 * vscale;
}

QVector<double> BandwidthView::gridXs(double hscale, int64_t startSecs, double left, double width,
                                      double rulerOffset, double *originOffset)
{
    QVector<double> xs;
    const double minute = 60.0 * hscale;
    const int64_t s = ((startSecs % 60) + 60) % 60;
    const double offset = hscale * double(60 - s);
    if (originOffset != nullptr)
        *originOffset = offset;
    if (!std::isfinite(minute) || !(minute > 0) || !std::isfinite(left) || !std::isfinite(width))
        return xs;
    // The smallest whole number of minutes at least 48 points wide.
    double k = std::max(1.0, std::ceil(kMinGridSpacing / minute - 1e-9));
    if (k * minute < kMinGridSpacing - 1e-9)
        k += 1.0;
    const double spacing = k * minute;
    double x = rulerOffset + offset;
    if (x + spacing < left)
        x += std::floor((left - x) / spacing - 1e-9) * spacing;
    while (x + spacing < left)
        x += spacing;
    for (; x <= width; x += spacing)
        xs.append(x);
    return xs;
}

QVector<double> BandwidthView::gridYs(double vscale, double bottom, double top, double height)
{
    QVector<double> ys;
    // Rows under a point apart would only smear (and keeps the loop bounded).
    if (!std::isfinite(vscale) || vscale < 1.0 || !std::isfinite(bottom) || !std::isfinite(top))
        return ys;
    const double last = std::min(top, height);
    for (double i = std::max(0.0, std::floor(bottom / vscale));; i += 1.0) {
        const double y = i * vscale;
        if (y > last)
            break;
        ys.append(y);
    }
    return ys;
}

QVector<QPointF> BandwidthView::plotPoints(const QVector<double> &values, double hscale,
                                           double vscale, bool logScale, double left, double right)
{
    QVector<QPointF> points;
    const qsizetype n = values.size();
    if (n < 2 || !(hscale > 0) || !std::isfinite(hscale))
        return points;
    const double lo = std::floor(std::max(0.0, left / hscale));
    const double hi = std::floor(right / hscale);
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > double(n - 1) || hi < lo)
        return points;
    const qsizetype first = qsizetype(lo);
    const qsizetype last = std::min<qsizetype>(n - 1, qsizetype(std::min(hi, double(n - 1))));
    if (first > last)
        return points;
    points.reserve(last - first + 1);
    points.append(QPointF(double(first) * hscale, 0.0));
    for (qsizetype i = first + 1; i <= last; ++i)
        points.append(QPointF(double(i) * hscale, verticalPosition(values[i], logScale, vscale)));
    return points;
}

QPainterPath BandwidthView::makeBezierCurve(const QVector<QPointF> &points, bool fill)
{
    QPainterPath path;
    if (points.isEmpty())
        return path;
    if (fill) {
        path.moveTo(points.first().x(), 0.0);
        path.lineTo(points.first());
    } else {
        path.moveTo(points.first());
    }
    for (qsizetype i = 1; i < points.size(); ++i)
        path.lineTo(points[i]);
    return path;
}

void BandwidthView::setupRulers()
{
    if (m_scrollview.isNull()) {
        QWidget *viewport = parentWidget();
        m_scrollview = viewport ? qobject_cast<RulerScrollArea *>(viewport->parentWidget()) : nullptr;
        if (m_scrollview.isNull())
            return;
        m_watched = m_scrollview.data();
        m_scrollview->installEventFilter(this);
        // Scrolling moves the rulers' marks with the graph.
        for (QScrollBar *bar :
             {m_scrollview->horizontalScrollBar(), m_scrollview->verticalScrollBar()})
            connect(bar, &QScrollBar::valueChanged, this, [this] {
                if (m_hruler)
                    m_hruler->update();
                if (m_vruler)
                    m_vruler->update();
            });
    }
    setupHRuler();
    setupVRuler();
}

void BandwidthView::setupHRuler()
{
    if (m_scrollview.isNull())
        return;
    delete m_hruler.data();
    auto *ruler = new BWTimeScale(m_scrollview);
    ruler->m_specs = {QStringLiteral("Seconds"), QStringLiteral("secs"), 60.0 * m_hscale, {5},
                      {0.5, 0.2, 1.0 / 3.0}};
    m_hruler = ruler;
    installRuler(ruler);
}

void BandwidthView::setupVRuler()
{
    if (m_scrollview.isNull())
        return;
    delete m_vruler.data();
    RulerView *ruler = nullptr;
    if (m_log_scale) {
        ruler = new BWLogScale(m_scrollview);
        ruler->m_specs = {QStringLiteral("Logscale"), QStringLiteral("log"), m_vscale, {10},
                          {0.5, 0.2}};
        ruler->setFixedWidth(kRulerThickness);
    } else {
        ruler = new BWLinearScale(m_scrollview);
        ruler->m_specs = {QStringLiteral("Linearscale"), QStringLiteral("linear"), m_vscale, {10},
                          {0.5, 0.2}};
        ruler->setFixedWidth(2 * kRulerThickness);
    }
    m_vruler = ruler;
    installRuler(ruler);
}

void BandwidthView::installRuler(RulerView *ruler)
{
    ruler->setProperty("clientView", QVariant::fromValue<QObject *>(this));
    placeRulers();
    ruler->show();
}

void BandwidthView::placeRulers()
{
    if (m_scrollview.isNull())
        return;
    const int left = m_vruler ? m_vruler->width() : 0;
    const int top = m_hruler ? kTimeRulerHeight : 0;
    m_scrollview->setRulerMargins(left, top);
    const QRect vp = m_scrollview->viewport()->geometry();
    if (m_hruler)
        m_hruler->setGeometry(vp.left(), vp.top() - top, vp.width(), top);
    if (m_vruler)
        m_vruler->setGeometry(vp.left() - left, vp.top(), left, vp.height());
}

bool BandwidthView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watched &&
        (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        placeRulers();
    return QWidget::eventFilter(watched, event);
}

void BandwidthView::clearData()
{
    m_start = Timeval();
    m_in_bps.clear();
    m_in_pps.clear();
    m_out_bps.clear();
    m_out_pps.clear();
}

QSizeF BandwidthView::contentSize(double sw, double sh) const
{
    double m = 0.0;
    qsizetype longest = 0;
    for (const QVector<double> *series : {&m_in_bps, &m_in_pps, &m_out_bps, &m_out_pps}) {
        longest = std::max(longest, series->size());
        for (double v : *series)
            m = std::max(m, verticalPosition(v, m_log_scale, m_vscale));
    }
    const double rows = m_vscale > 0 ? std::ceil(m / m_vscale) : 0.0;
    const double w = std::max(m_hscale * double(std::max<qsizetype>(0, longest - 1)), sw);
    const double h = std::max(m_vscale * (rows + 0.2), sh);
    auto side = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, kMaxSide) : 0.0; };
    return {side(w), side(h)};
}

void BandwidthView::adjustscroller()
{
    if (m_scrollview.isNull() || parentWidget() == nullptr)
        return;
    const QSize clip = m_scrollview->viewport()->size();
    if (m_hruler)
        m_hruler->update();
    const QSizeF size = contentSize(clip.width(), clip.height());
    QScrollBar *hbar = m_scrollview->horizontalScrollBar();
    const int fromRight = hbar->maximum() - hbar->value();
    resize(int(std::ceil(size.width())), int(std::ceil(size.height())));
    // The right edge stays where it was (the newest data stays in view); Qt's top edge is the
    // origin, so the vertical position keeps the top edge by itself.
    hbar->setValue(hbar->maximum() - fromRight);
    if (m_vruler)
        m_vruler->update();
    m_scrollview->update();
    update();
}

void BandwidthView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), palette().base());
    // y up from the view's bottom edge: the one flip of this view.
    painter.translate(0, height());
    painter.scale(1, -1);
    const QRect r = event->rect();
    const QRectF visible(r.left(), height() - r.bottom() - 1, r.width(), r.height());
    drawGrid(painter, visible);
    plot(painter, m_in_bps, m_in_bps_color, visible);
    plot(painter, m_in_pps, m_in_pps_color, visible);
    plot(painter, m_out_bps, m_out_bps_color, visible);
    plot(painter, m_out_pps, m_out_pps_color, visible);
}

void BandwidthView::drawGrid(QPainter &painter, const QRectF &visible)
{
    const double w = width();
    const double h = height();
    QPainterPath path;
    for (double y : gridYs(m_vscale, visible.top(), visible.bottom(), h)) {
        path.moveTo(0, y);
        path.lineTo(w, y);
    }
    double originOffset = 0;
    const QVector<double> xs =
        gridXs(m_hscale, m_start.tv().tv_sec, visible.left(), std::min(w, visible.right()), 0.0,
               &originOffset);
    for (double x : xs) {
        path.moveTo(x, 0);
        path.lineTo(x, h);
    }
    QPen pen(QColor(128, 128, 128), 1.0);
    pen.setDashPattern({3.0, 2.0});
    pen.setCosmetic(true);
    painter.strokePath(path, pen);
    if (m_hruler)
        m_hruler->m_origin_offset = originOffset;
}

void BandwidthView::plot(QPainter &painter, const QVector<double> &values, const QColor &colour,
                         const QRectF &visible)
{
    // Only entries in the part being painted (and one either side) become points.
    const double left = std::max(0.0, visible.left() - m_hscale);
    const double right = std::min(double(width()), visible.right() + m_hscale);
    const QVector<QPointF> points =
        plotPoints(values, m_hscale, m_vscale, m_log_scale, left, right);
    if (points.isEmpty())
        return;
    QPainterPath path = makeBezierCurve(points, m_fill_graphs);
    const double lineWidth = std::isfinite(m_line_width) ? std::max(0.0, m_line_width) : 1.0;
    // Drawn rather than stroked into an outline first: the same line at a fraction of the cost.
    painter.setPen(QPen(colour, lineWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    if (m_fill_graphs) {
        path.lineTo(points.last().x(), 0.0);
        path.lineTo(points.first().x(), 0.0);
        painter.fillPath(path, adjustColourAndAlpha(colour, 0.5));
    }
}
