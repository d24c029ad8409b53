// The response-time ruler.
#include "FDTimeScale.h"

#include "Geometry.h"

#include <QPaintEvent>
#include <QPainter>

#include <cmath>

FDTimeScale::FDTimeScale(QWidget *parent) : RulerView(parent, Qt::Horizontal)
{
    m_specs = ruler_specs{};
    setFixedHeight(kHeight);
}

RulerLayout FDTimeScale::layout(double conversion, double scrolled, double minX, double maxX)
{
    RulerLayout out;
    const double d = conversion * 0.1;
    if (!std::isfinite(d) || d < 0.1 || !std::isfinite(scrolled) || !std::isfinite(minX) ||
        !std::isfinite(maxX) || std::abs(scrolled / d) > 1e15)
        return out;
    out.lines.append(QLineF(minX, 1.0, maxX - minX, 1.0));
    int64_t k = int64_t(scrolled / d + 0.5);
    double x = minX;
    double lastLabel = x - 48.0;
    for (; x < maxX; ++k, x += d) {
        const int64_t m = ((k % 10) + 10) % 10;
        const double h = m == 0 ? 11.0 : m == 5 ? 8.0 : 5.0;
        out.lines.append(QLineF(x, 1.0, x, h));
        if (m % 5 == 0 && x >= lastLabel + 48.0) {
            out.labels.append({QRectF(x - 24.0, 12.0, 48.0, 18.0),
                               QString::asprintf("%.1f", double(k) * 0.1), Qt::AlignHCenter});
            lastLabel = x;
        }
    }
    return out;
}

void FDTimeScale::moveRulerline(double x)
{
    if (x == m_marker)
        return;
    m_marker = x;
    update();
}

void FDTimeScale::paintEvent(QPaintEvent *event)
{
    QPainter(this).fillRect(event->rect(), palette().window());
    auto *client = property("clientView").value<QObject *>();
    auto *view = qobject_cast<QWidget *>(client);
    if (view == nullptr)
        return;
    // The histogram's left edge lies left of the viewport by the distance scrolled.
    paintRulerLayout(this, layout(m_specs.conversion, double(-view->x()), 0.0, width()), true);
    if (m_marker >= 0.0) {
        QPainter painter(this);
        Antialias(painter, false, [&] {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1.0));
            painter.drawLine(QPointF(m_marker, 0), QPointF(m_marker, height()));
        });
    }
}
