// The gradient fill.
#include "GradientRect.h"

#include "Bitmap.h"
#include "Colours.h"

#include <algorithm>
#include <cmath>

void GradientRect::setupBitmap(const QRectF &bounds)
{
    bitmapBounds = bounds;
    const int w = std::isfinite(bounds.width()) ? std::max(0, static_cast<int>(bounds.width())) : 0;
    const int h =
        std::isfinite(bounds.height()) ? std::max(0, static_cast<int>(bounds.height())) : 0;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::black);
    drawBitmap = image;
}

std::vector<QColor> GradientRect::gradientColors(const QColor &color, int size) const
{
    std::vector<QColor> ramp;
    if (size <= 1)
        return ramp;
    const QColor c = color.toHsv();
    const double h = std::max(0.0, static_cast<double>(c.hueF()));
    const double s = c.saturationF();
    const double b = c.valueF();
    const double a = c.alphaF();
    const double g = colorGradient;
    const int half = size / 2;
    auto hsb = [](double hh, double ss, double bb, double aa) {
        return QColor::fromHsvF(
            static_cast<float>(hh), static_cast<float>(std::clamp(ss, 0.0, 1.0)),
            static_cast<float>(std::clamp(bb, 0.0, 1.0)), static_cast<float>(aa));
    };
    for (int i = half; i >= 1; --i) {
        const double t = i * g / half;
        ramp.push_back(hsb(h, s, (1 - t) * b, a));
    }
    for (int i = 0; i < half; ++i) {
        const double t = i * g / half;
        const double d = t * ((1 - b) + s);
        if ((1 - b) > d)
            ramp.push_back(hsb(h, s, b + d, a));
        else
            ramp.push_back(hsb(h, (1 - b) + s - d, 1.0, a));
    }
    return ramp;
}

std::vector<uint32_t> GradientRect::setupGradientColors(const QColor &color, int size) const
{
    std::vector<uint32_t> values;
    for (const QColor &c : gradientColors(color, size))
        values.push_back(colorValue(c));
    return values;
}

void GradientRect::drawGradientFilledRect(const QRectF &rect, const QColor &color)
{
    if (!drawBitmap || drawBitmap->isNull())
        return;
    if (!std::isfinite(rect.x()) || !std::isfinite(rect.y()) || !std::isfinite(rect.width()) ||
        !std::isfinite(rect.height()) || rect.width() <= 0 || rect.height() <= 0)
        return;
    QImage &bitmap = *drawBitmap;
    const int64_t perRow = bitmap.bytesPerLine() / 4;
    const int64_t rows = bitmap.height();
    auto *data = reinterpret_cast<uint32_t *>(bitmap.bits());
    const double minX = rect.left();
    const double minY = rect.top(); // y up: the rect's bottom edge
    const double width = rect.width();
    const double height = rect.height();
    const int64_t x0 = static_cast<int64_t>(minX + 0.5);
    const int64_t x1 = static_cast<int64_t>(minX + width + 0.5);
    const int64_t y0 = static_cast<int64_t>(minY + 0.5);
    const int64_t y1 = static_cast<int64_t>(minY + height + 0.5);
    const int64_t w = x1 - x0;
    const int64_t h = y1 - y0;
    if (w <= 0 || h <= 0)
        return;
    const std::vector<uint32_t> ramp = setupGradientColors(color, 256);
    if (ramp.size() != 256)
        return;
    auto entry = [&ramp](double f) {
        return ramp[static_cast<size_t>(
            std::clamp<int64_t>(static_cast<int64_t>(f * 256 + 0.5), 0, 255))];
    };
    for (int64_t j = 0; j < h; ++j) {
        const int64_t y = y0 + j;
        const int64_t row = rows - y0 - j - 1;
        if (row < 0 || row >= rows || x0 >= perRow)
            continue;
        const int64_t count = (h - j - 1) * w / h;
        setBitmapHorizValues(data, perRow, rows, row * perRow + std::max<int64_t>(x0, 0),
                             static_cast<double>(count - std::max<int64_t>(0, -x0)),
                             entry((static_cast<double>(y) - minY) / height));
    }
    for (int64_t i = 0; i < w; ++i) {
        const int64_t x = x0 + i;
        if (x < 0 || x >= perRow)
            continue;
        const int64_t count = h - (w - i - 1) * h / w;
        int64_t top = rows - y0 - h;
        int64_t n = count;
        if (top < 0) {
            n += top;
            top = 0;
        }
        if (n <= 0 || top >= rows)
            continue;
        setBitmapVertValues(data, perRow, rows, top * perRow + x, static_cast<double>(n * perRow),
                            entry(1 - (static_cast<double>(x) - minX) / width));
    }
}
