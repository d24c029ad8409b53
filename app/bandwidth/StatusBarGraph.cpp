// The tray item's graph.
#include "StatusBarGraph.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

double StatusBarGraph::fullScale(bool useKbps, int64_t speed)
{
    if (!useKbps)
        return 5.0;
    if (speed <= 0)
        return 6.0;
    return std::max(1.0, std::ceil(std::log10(double(speed))));
}

double StatusBarGraph::barLength(int64_t rate, double w, double maxVal)
{
    if (rate <= 1 || !(maxVal > 0))
        return 0.0;
    return w * std::log10(double(rate)) / maxVal;
}

StatusBarGraph::Layout StatusBarGraph::layout(double w, double h)
{
    max_val = fullScale(m_use_kbps, m_speed);
    Layout out;
    out.max_val = max_val;
    out.scale.append(QLineF(0, h, w, h));
    for (int i = 0; double(i) <= max_val; ++i) {
        const double x = w * double(i) / max_val;
        out.scale.append(QLineF(x, h, x, h - tickSize));
    }
    const double inLength = barLength(m_in, w, max_val);
    const double outLength = barLength(m_out, w, max_val);
    if (inLength > 0)
        out.in_bar = QRectF(0, barHeight + 2 * barSeparation, inLength, barHeight);
    if (outLength > 0)
        out.out_bar = QRectF(0, barSeparation, outLength, barHeight);
    out.border = QRectF(0, -1.0, w, h + 2.0);
    return out;
}

QImage StatusBarGraph::render(const QSize &size, const QPalette &palette)
{
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.fill(palette.color(QPalette::Base));
    const Layout l = layout(image.width(), image.height());
    QPainter painter(&image);
    // y up from the bottom edge: the one flip of this graph.
    painter.translate(0, image.height());
    painter.scale(1, -1);
    const QColor text = palette.color(QPalette::Text);
    QPainterPath scale;
    for (const QLineF &line : l.scale) {
        scale.moveTo(line.p1());
        scale.lineTo(line.p2());
    }
    painter.strokePath(scale, QPen(text, 1.0));
    // Bars beyond full scale are cut off at the edge by the image itself.
    if (m_color_in && !l.in_bar.isEmpty())
        painter.fillRect(l.in_bar, *m_color_in);
    if (m_color_out && !l.out_bar.isEmpty())
        painter.fillRect(l.out_bar, *m_color_out);
    painter.setPen(QPen(text, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(l.border.adjusted(0.5, 0.5, -0.5, -0.5));
    return image;
}
