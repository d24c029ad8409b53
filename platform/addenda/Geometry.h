// Rectangle helpers and drawing shorthands. The named corners are in the drawing convention the
// views were designed in: origin at the bottom left, y growing upwards, so "top" is the larger
// y. Views convert to Qt's top-left origin in one place of their own.
#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>

#include <functional>

class QPainter;

QPointF centre(const QRectF &r);
QPointF topRight(const QRectF &r); // (maxX, maxY)
QPointF botRight(const QRectF &r); // (maxX, minY)
QPointF botLeft(const QRectF &r);  // (minX, minY)
QPointF topLeft(const QRectF &r);  // (minX, maxY)

// Fills or outlines the rectangle in the painter's own coordinates.
void fill(QPainter &painter, const QRectF &r, const QColor &color);
void frame(QPainter &painter, const QRectF &r, const QColor &color);

// Runs `draw` with antialiasing on or off, restoring the painter's setting afterwards.
void Antialias(QPainter &painter, bool on, const std::function<void()> &draw);
