// The flow histogram view.
#include "FlowHistogram.h"

#include "BandwidthControls.h"
#include "ColorWell.h"
#include "FDTimeScale.h"
#include "FlowDistributionColours.h"

#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

FlowHistogram::FlowHistogram(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
}

FlowHistogram::~FlowHistogram()
{
    delete m_ruler.data();
}

void FlowHistogram::setupHRuler()
{
    QWidget *viewport = parentWidget();
    auto *scroll = viewport ? qobject_cast<RulerScrollArea *>(viewport->parentWidget()) : nullptr;
    if (scroll == nullptr)
        return;
    if (m_scrollview != scroll) {
        m_scrollview = scroll;
        m_watched = scroll;
        scroll->installEventFilter(this);
        scroll->viewport()->installEventFilter(this);
        connect(scroll->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] {
            if (m_ruler)
                m_ruler->update();
        });
    }
    delete m_ruler.data();
    auto *ruler = new FDTimeScale(scroll);
    ruler->m_specs = {
        QStringLiteral("Seconds"), QStringLiteral("secs"), x_scale, {5}, {0.5, 0.2, 1.0 / 3.0}};
    ruler->setProperty("clientView", QVariant::fromValue<QObject *>(this));
    m_ruler = ruler;
    m_h_ruler_height = 0;
    placeRuler();
    ruler->show();
}

void FlowHistogram::placeRuler()
{
    if (m_scrollview.isNull() || m_ruler.isNull())
        return;
    m_scrollview->setRulerMargins(0, FDTimeScale::kHeight);
    const QRect vp = m_scrollview->viewport()->geometry();
    m_ruler->setGeometry(vp.left(), vp.top() - FDTimeScale::kHeight, vp.width(),
                         FDTimeScale::kHeight);
}

bool FlowHistogram::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) {
        if (watched == m_watched)
            placeRuler();
        else if (!m_scrollview.isNull() && watched == m_scrollview->viewport())
            relayout();
    }
    return QWidget::eventFilter(watched, event);
}

double FlowHistogram::binWidth() const
{
    return x_scale * double(m_class_width) / 1000000.0;
}

int64_t FlowHistogram::maxValue() const
{
    int64_t m = 0;
    for (const auto &[bin, count] : m_values)
        m = std::max(m, count);
    return m;
}

int64_t FlowHistogram::maxIndex() const
{
    return m_values.empty() ? 0 : std::max<int64_t>(0, m_values.rbegin()->first);
}

void FlowHistogram::updateValues(const std::map<int64_t, int64_t> &values)
{
    if (parentWidget() == nullptr)
        return;
    m_values = values;
    relayout();
    if (m_ruler && m_ruler->m_specs.conversion != x_scale) {
        m_ruler->m_specs.conversion = x_scale;
        m_ruler->update();
    }
}

void FlowHistogram::relayout()
{
    QWidget *viewport = parentWidget();
    if (viewport == nullptr)
        return;
    // The span in whole seconds, rounded up; the view fills the visible area at least.
    const int64_t span = (m_class_width * (maxIndex() + 1) + 999999) / 1000000;
    const double wanted = std::min(kMaxWidth, double(span) * x_scale);
    const int w = std::max(viewport->width(), int(std::ceil(wanted)));
    if (size() != QSize(w, viewport->height()))
        resize(w, viewport->height());
    m_hist_rects = buildHistRects();
    m_probability = buildDistribution();
    m_mean_index = findResponseTime(0.5, m_probability) + 0.5;
    update();
}

QVector<QRectF> FlowHistogram::buildHistRects() const
{
    QVector<QRectF> rects;
    const double m = double(maxValue());
    const double w = binWidth();
    const double h = height();
    if (m <= 0 || !(w > 0))
        return rects;
    for (const auto &[bin, count] : m_values) {
        double ratio = double(count) / m;
        if (m_use_logscale)
            ratio = std::log10(ratio * 1000.0) / 3.0;
        const double height = ratio * h;
        if (height > 0)
            rects.append(QRectF(double(bin) * w, 0, w, height));
    }
    // The map's order is already the order of left edges.
    return rects;
}

QVector<double> FlowHistogram::buildDistribution() const
{
    const int64_t n = maxIndex() + 1;
    QVector<double> sums(n, 0.0);
    double total = 0;
    auto it = m_values.begin();
    for (int64_t i = 0; i < n; ++i) {
        while (it != m_values.end() && it->first < i)
            ++it;
        if (it != m_values.end() && it->first == i)
            total += double(it->second);
        sums[i] = total;
    }
    if (total <= 0)
        return {};
    for (double &s : sums)
        s /= total;
    return sums;
}

QPainterPath FlowHistogram::distributionPath() const
{
    QPainterPath path;
    if (m_probability.isEmpty())
        return path;
    const double w = binWidth();
    const double h = height();
    path.moveTo(0, 0);
    for (qsizetype i = 0; i < m_probability.size(); ++i)
        path.lineTo((double(i) + 0.5) * w, m_probability[i] * h);
    path.lineTo((double(m_probability.size()) - 0.5) * w, 0);
    path.lineTo(0, 0);
    return path;
}

double FlowHistogram::findResponseTime(double p, const QVector<double> &P)
{
    if (P.size() < 2)
        return 0;
    // Reached within the first class: interpolating from it towards the second would run below
    // zero (a negative median when most responses share class 0).
    if (p < P[0])
        return 0;
    qsizetype lo = 0;
    qsizetype hi = P.size() - 1;
    while (lo + 1 < hi) {
        const qsizetype mid = (lo + hi) / 2;
        if (P[mid] == p)
            return double(mid);
        if (P[mid] > p)
            hi = mid;
        else
            lo = mid;
    }
    if (P[hi] == P[lo])
        return double(hi + lo) / 2.0;
    return double(lo) + double(hi - lo) * (p - P[lo]) / (P[hi] - P[lo]);
}

std::optional<double> FlowHistogram::probabilityAt(double x) const
{
    const double w = binWidth();
    if (!(w > 0) || m_probability.isEmpty())
        return std::nullopt;
    const double position = x / w;
    if (position < 0)
        return 0.0;
    const double fi = std::floor(position);
    if (fi + 1 < double(m_probability.size())) {
        const auto i = qsizetype(fi);
        return m_probability[i] + (m_probability[i + 1] - m_probability[i]) * (position - fi);
    }
    if (fi < double(m_probability.size()))
        return m_probability[qsizetype(fi)];
    return 0.0;
}

QPointF FlowHistogram::probabilityFieldPosition(QPointF pointer, QSizeF field, double viewWidth)
{
    double left = pointer.x() + 8.0;
    if (left + field.width() > viewWidth)
        left = pointer.x() - 4.0 - field.width();
    return QPointF(left, pointer.y() - field.height() / 2.0);
}

void FlowHistogram::updateProbability(QPointF pointer)
{
    if (m_prob.isNull() || m_prob->isHidden())
        return;
    const std::optional<double> p = probabilityAt(pointer.x());
    if (!p) {
        m_prob->hide();
        return;
    }
    m_prob->setText(QString::asprintf("%.3f", *p));
    m_prob->adjustSize();
    m_prob->move(probabilityFieldPosition(pointer, m_prob->size(), width()).toPoint());
    m_prob->raise();
}

void FlowHistogram::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF p = event->position();
    // The ruler spans the viewport: its x is the view's x plus the view's offset there.
    m_rulerLine = p.x() + x();
    if (m_ruler)
        m_ruler->moveRulerline(m_rulerLine);
    updateProbability(p);
    QWidget::mouseMoveEvent(event);
}

void FlowHistogram::enterEvent(QEnterEvent *event)
{
    // Shown before it is filled, so the first value is the pointer's, not a stale one; until
    // the first values arrive there is nothing to show.
    if (m_prob)
        m_prob->setVisible(m_show_dist && m_show_tooltip && !m_probability.isEmpty() &&
                           binWidth() > 0);
    updateProbability(event->position());
    QWidget::enterEvent(event);
}

void FlowHistogram::leaveEvent(QEvent *event)
{
    if (m_prob)
        m_prob->hide();
    m_rulerLine = -1.0;
    if (m_ruler)
        m_ruler->moveRulerline(-1.0);
    QWidget::leaveEvent(event);
}

void FlowHistogram::paintEvent(QPaintEvent *)
{
    if (m_class_width == 0)
        return;
    QPainter painter(this);
    painter.translate(0, height());
    painter.scale(1.0, -1.0);
    const QColor histColour = m_colors ? m_colors->m_hist_color->color() : QColor(Qt::blue);
    const QColor distColour = m_colors ? m_colors->m_dist_color->color() : QColor(Qt::red);
    if (m_show_hist) {
        QColor fill = histColour;
        fill.setAlphaF(0.5);
        for (const QRectF &r : m_hist_rects)
            painter.fillRect(r, fill);
    }
    if (m_show_dist && !m_probability.isEmpty()) {
        const QPainterPath path = distributionPath();
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.strokePath(path, QPen(distColour, 1.0));
        QColor fill = distColour;
        fill.setAlphaF(0.5);
        painter.fillPath(path, fill);
    }
}
