// Text measurement with QFontMetricsF; drawing with QPainter.
#include "TextDrawing.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace
{
QFont sized(const std::optional<QFont> &font, double size)
{
    QFont f = font.value_or(QFont());
    if (std::isfinite(size) && size > 0) {
        f.setPointSizeF(std::min(size, 4096.0));
    }
    return f;
}
} // namespace

QSizeF textSize(const QString &text, double size, const std::optional<QFont> &font, bool antialias)
{
    QFont f = sized(font, size);
    f.setStyleStrategy(antialias ? QFont::PreferAntialias : QFont::NoAntialias);
    const QFontMetricsF metrics(f);
    return QSizeF(metrics.horizontalAdvance(text), metrics.height());
}

QImage textImage(const QString &text, const QRectF &dest, double size,
                 const std::optional<QFont> &font, bool antialias)
{
    const QSize px = dest.size().toSize();
    if (!dest.isValid() || px.isEmpty() || px.width() > 16384 || px.height() > 16384) {
        return {};
    }
    QImage image(px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawText(painter, text, QRectF(QPointF(0, 0), dest.size()), size, font,
             Qt::AlignLeft | Qt::AlignTop, Qt::black, 1.0, antialias);
    painter.end();
    return image;
}

void drawText(QPainter &painter, const QString &text, const QRectF &dest, double size,
              const std::optional<QFont> &font, Qt::Alignment alignment, const QColor &color,
              double alpha, bool antialias)
{
    painter.save();
    QFont f = sized(font, size);
    f.setStyleStrategy(antialias ? QFont::PreferAntialias : QFont::NoAntialias);
    painter.setFont(f);
    painter.setRenderHint(QPainter::TextAntialiasing, antialias);
    painter.setOpacity(std::isfinite(alpha) ? std::clamp(alpha, 0.0, 1.0) : 1.0);
    painter.setPen(color);
    painter.drawText(dest, int(alignment) | Qt::TextSingleLine, text);
    painter.restore();
}
