// Rectangle and drawing helpers.
#include "Geometry.h"

#include <QPainter>

QPointF centre(const QRectF &r)
{
    return QPointF(r.x() + r.width() / 2.0, r.y() + r.height() / 2.0);
}

QPointF topRight(const QRectF &r)
{
    return QPointF(r.x() + r.width(), r.y() + r.height());
}

QPointF botRight(const QRectF &r)
{
    return QPointF(r.x() + r.width(), r.y());
}

QPointF botLeft(const QRectF &r)
{
    return QPointF(r.x(), r.y());
}

QPointF topLeft(const QRectF &r)
{
    return QPointF(r.x(), r.y() + r.height());
}

void fill(QPainter &painter, const QRectF &r, const QColor &color)
{
    painter.fillRect(r, color);
}

void frame(QPainter &painter, const QRectF &r, const QColor &color)
{
    painter.save();
    painter.setPen(QPen(color, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(r);
    painter.restore();
}

void Antialias(QPainter &painter, bool on, const std::function<void()> &draw)
{
    const bool was = painter.testRenderHint(QPainter::Antialiasing);
    const bool wasText = painter.testRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::Antialiasing, on);
    painter.setRenderHint(QPainter::TextAntialiasing, on);
    struct Restore {
        QPainter &p;
        bool a, t;
        ~Restore()
        {
            p.setRenderHint(QPainter::Antialiasing, a);
            p.setRenderHint(QPainter::TextAntialiasing, t);
        }
    } restore{painter, was, wasText};
    if (draw) {
        draw();
    }
}
