// Measuring and drawing one-line texts: the size a text takes at a font size, the text drawn
// into a transparent image, and drawn into a rectangle of a painter.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

class QPainter;

// The size of the text at `size` points in `font` (the default font when none).
QSizeF textSize(const QString &text, double size, const std::optional<QFont> &font = {},
                bool antialias = true);
// The text drawn black at the font size into a transparent image of the rectangle's size;
// a null image for an empty or invalid rectangle.
QImage textImage(const QString &text, const QRectF &dest, double size = 12,
                 const std::optional<QFont> &font = {}, bool antialias = true);
void drawText(QPainter &painter, const QString &text, const QRectF &dest, double size,
              const std::optional<QFont> &font, Qt::Alignment alignment, const QColor &color,
              double alpha = 1.0, bool antialias = true);
