// Paints a colour ramp into a bitmap: lightest at a rectangle's top-left corner, darkest along
// its bottom and right edges. Coordinates of the rectangles are y-up (origin at the bottom left
// of the bitmap); the bitmap's rows are stored top first.
#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>

#include <cstdint>
#include <optional>
#include <vector>

class GradientRect
{
public:
    // The depth of the ramp: how far its ends move away from the base colour.
    double colorGradient = 0.5;
    QRectF bitmapBounds;
    std::optional<QImage> drawBitmap;

    // A new bitmap of the bounds' size (truncated), 32 bits per pixel, no alpha.
    void setupBitmap(const QRectF &bounds);
    // The ramp of `size` entries (2 × (size / 2)), dark to light; entry size / 2 is the colour.
    std::vector<uint32_t> setupGradientColors(const QColor &color, int size) const;
    std::vector<QColor> gradientColors(const QColor &color, int size) const;
    // Paints `rect` (bitmap coordinates, y up) with a 256-entry ramp of `color`. A rect that is
    // empty, not finite or outside the bitmap paints only what lies inside.
    void drawGradientFilledRect(const QRectF &rect, const QColor &color);
};
