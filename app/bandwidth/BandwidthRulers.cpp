// The bandwidth rulers.
#include "BandwidthRulers.h"

#include "BandwidthView.h"
#include "Geometry.h"
#include "Strings.h"
#include "TextDrawing.h"

#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>

namespace
{
constexpr double kMajorTick = 10.0;
constexpr double kMinorTick = 4.0;
constexpr double kLabelHeight = 18.0;

// A ruler step narrower than a point would only smear; it also keeps every loop bounded.
bool usableStep(double points)
{
    return std::isfinite(points) && points >= 1.0;
}

// The first step index whose line can be seen at minY, counting from the zero line at y0.
int64_t firstVisibleStep(double minY, double y0, double conversion)
{
    if (minY <= y0)
        return 0;
    return std::max<int64_t>(0, int64_t(std::floor((minY - y0) / conversion)) - 1);
}

// The value with its unit letter; below a thousand the value stands alone.
QString prefixed(double v, const char *format)
{
    const auto [scaled, prefix] = RulerView::scaleValue(v);
    const QString number = QString::asprintf(format, scaled);
    return v < 1000.0 ? number : number + prefix;
}

// The vertical rulers' shared loop: major marks at each step from the zero line up, minor
// marks at `minor` fractions of the step, labels from `label`.
template <class Label>
RulerLayout verticalLayout(double width, double minY, double maxY, double y0, double conversion,
                           double labelWidth, const double (&minor)[4], Label label)
{
    RulerLayout out;
    if (!usableStep(conversion) || !std::isfinite(y0) || !(maxY > minY))
        return out;
    for (int64_t i = firstVisibleStep(minY, y0, conversion);; ++i) {
        const double y = y0 + conversion * double(i);
        if (!(y < maxY))
            break;
        out.lines.append(QLineF(width, y, width - kMajorTick, y));
        for (double f : minor) {
            const double ym = y + conversion * f;
            out.lines.append(QLineF(width, ym, width - kMinorTick, ym));
        }
        out.labels.append({QRectF(0, y - 4.0, labelWidth, kLabelHeight), label(i),
                           Qt::AlignRight});
    }
    return out;
}

// The graph view a ruler serves, and the zero line's height in the ruler (y up).
BandwidthView *clientOf(QWidget *ruler)
{
    return qobject_cast<BandwidthView *>(ruler->property("clientView").value<QObject *>());
}

double zeroLine(QWidget *ruler, BandwidthView *view)
{
    const QPoint bottom = view->mapToGlobal(QPoint(0, view->height()));
    return ruler->height() - ruler->mapFromGlobal(bottom).y();
}

void paintVertical(QWidget *ruler, QPaintEvent *event,
                   RulerLayout (*layout)(double, double, double, double, double),
                   double conversion)
{
    QPainter painter(ruler);
    painter.fillRect(event->rect(), ruler->palette().window());
    BandwidthView *view = clientOf(ruler);
    if (view == nullptr)
        return;
    const double h = ruler->height();
    const QRect r = event->rect();
    paintRulerLayout(ruler,
                     layout(ruler->width(), h - r.bottom() - 1, h - r.top(), zeroLine(ruler, view),
                            conversion),
                     true);
}
} // namespace

void paintRulerLayout(QWidget *ruler, const RulerLayout &layout, bool flipY)
{
    if (layout.lines.isEmpty() && layout.labels.isEmpty())
        return;
    QPainter painter(ruler);
    const double h = ruler->height();
    auto flipped = [&](const QLineF &l) {
        return flipY ? QLineF(l.x1(), h - l.y1(), l.x2(), h - l.y2()) : l;
    };
    Antialias(painter, false, [&] {
        QPainterPath path;
        for (const QLineF &l : layout.lines) {
            const QLineF f = flipped(l);
            path.moveTo(f.p1());
            path.lineTo(f.p2());
        }
        painter.strokePath(path, QPen(Qt::black, 1.0));
    });
    const QColor text = ruler->palette().color(QPalette::WindowText);
    // The label boxes are laid out for 10-pixel text: the font size in points for this screen.
    const double size = 10.0 * 72.0 / std::max(1, ruler->logicalDpiY());
    for (const RulerLayout::Label &label : layout.labels) {
        QRectF box = label.box;
        if (flipY)
            box.moveTop(h - label.box.bottom());
        drawText(painter, label.text, box, size, std::nullopt, label.alignment, text, 1.0, true);
    }
}

BWLinearScale::BWLinearScale(QWidget *parent) : RulerView(parent, Qt::Vertical)
{
    m_specs = ruler_specs{};
}

QString BWLinearScale::labelText(double v)
{
    return prefixed(v, v > 1000000.0 ? "%.1f" : "%.0f");
}

RulerLayout BWLinearScale::layout(double width, double minY, double maxY, double y0,
                                  double conversion)
{
    static constexpr double fifths[4] = {0.2, 0.4, 0.6, 0.8};
    return verticalLayout(width, minY, maxY, y0, conversion, 40.0, fifths,
                          [](int64_t i) { return labelText(500000.0 * double(i)); });
}

void BWLinearScale::paintEvent(QPaintEvent *event)
{
    paintVertical(this, event, &BWLinearScale::layout, m_specs.conversion);
}

BWLogScale::BWLogScale(QWidget *parent) : RulerView(parent, Qt::Vertical)
{
    m_specs = ruler_specs{};
}

RulerLayout BWLogScale::layout(double width, double minY, double maxY, double y0,
                               double conversion)
{
    static const double within[4] = {std::log10(2.0), std::log10(4.0), std::log10(6.0),
                                     std::log10(8.0)};
    return verticalLayout(width, minY, maxY, y0, conversion, 26.0, within, [](int64_t i) {
        return prefixed(std::pow(10.0, double(3 + i)), "%.0f");
    });
}

void BWLogScale::paintEvent(QPaintEvent *event)
{
    paintVertical(this, event, &BWLogScale::layout, m_specs.conversion);
}

BWTimeScale::BWTimeScale(QWidget *parent) : RulerView(parent, Qt::Horizontal)
{
    m_specs = ruler_specs{};
}

RulerLayout BWTimeScale::layout(int64_t start, int64_t secs, double offset, double left,
                                double right, double conversion)
{
    RulerLayout out;
    // Ten seconds narrower than a point: no ticks (and no loop that cannot end).
    if (!usableStep(conversion / 6.0) || !std::isfinite(offset) || !std::isfinite(left) ||
        !std::isfinite(right))
        return out;
    int64_t t = start + secs;
    double x = offset + left;
    double lastLabel = x - 96.0;
    bool ticked = false;
    while (x < right) {
        const int64_t m = ((t % 60) + 60) % 60;
        const double h = m == 0 ? 11.0 : m % 30 == 0 ? 8.0 : m % 10 == 0 ? 5.0 : 0.0;
        if (h > 0) {
            if (!ticked)
                out.lines.append(QLineF(left, 1.0, right - left, 1.0));
            ticked = true;
            out.lines.append(QLineF(x, 1.0, x, h));
        }
        if (m == 0 && x >= lastLabel + 48.0) {
            out.labels.append({QRectF(x - 24.0, h + 2.0, 48.0, kLabelHeight),
                               date_format_secs(t, "%H:%M"), Qt::AlignHCenter});
            lastLabel = x;
        }
        const int64_t d = 10 - ((t % 10) + 10) % 10;
        t += d;
        x += double(d) * conversion / 60.0;
    }
    return out;
}

void BWTimeScale::paintEvent(QPaintEvent *event)
{
    QPainter(this).fillRect(event->rect(), palette().window());
    BandwidthView *view = clientOf(this);
    if (view == nullptr)
        return;
    // The graph's rulers sit in the scroll area's margins, beside the viewport: no offset.
    const int64_t scrolled = -view->x();
    const double conversion = m_specs.conversion;
    const double position = double(scrolled) * 60.0 / conversion + 0.5;
    const int64_t secs = std::abs(position) < 1e15 ? int64_t(position) : 0;
    // Laid out from the edge next to the graph: the baseline runs along the bottom, ticks rise
    // from it and the clock times stand above them.
    paintRulerLayout(this,
                     layout(view->m_start.tv().tv_sec, secs, 0.0, 0.0, width(), conversion),
                     true);
}
