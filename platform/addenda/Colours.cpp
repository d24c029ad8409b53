// Colour and image helpers.
#include "Colours.h"

#include <QFontDatabase>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>

QFont smallFixedPitchFont()
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(std::max(7.0, QFont().pointSizeF() - 1.0));
    return f;
}

QFont smallSystemFont()
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
    f.setPointSizeF(std::max(7.0, QFont().pointSizeF() - 1.0));
    return f;
}

QFont smallSystemBoldFont()
{
    QFont f = smallSystemFont();
    f.setBold(true);
    return f;
}

QColor darkGreen()
{
    return QColor(0, 128, 0);
}

QColor darkBlue()
{
    return QColor(0, 0, 160);
}

QColor darkRed()
{
    return QColor(170, 0, 0);
}

QColor adjustColourAndAlpha(const QColor &c, double factor)
{
    if (std::isnan(factor)) {
        return c;
    }
    factor = std::clamp(factor, 0.0, 1.0);
    QColor hsv = c.toHsv();
    float h, s, v, a;
    hsv.getHsvF(&h, &s, &v, &a);
    return QColor::fromHsvF(h, s, float(v * factor), float(a * factor));
}

uint32_t colorValue(const QColor &c)
{
    return uint32_t(c.rgba());
}

QColor colorFromValue(uint32_t value)
{
    return QColor::fromRgba(QRgb(value));
}

QColor bestContrast(const QColor &background)
{
    // Relative luminance after the sRGB transfer curve; the threshold is where black and white
    // have equal contrast ratios.
    auto lin = [](float c) {
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    };
    const QColor rgb = background.toRgb();
    const double l =
        0.2126 * lin(rgb.redF()) + 0.7152 * lin(rgb.greenF()) + 0.0722 * lin(rgb.blueF());
    return l > 0.179 ? QColor(Qt::black) : QColor(Qt::white);
}

QImage cropAlpha(const QImage &image)
{
    if (image.isNull()) {
        return {};
    }
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    int left = img.width(), right = -1, top = img.height(), bottom = -1;
    for (int y = 0; y < img.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            if (qAlpha(line[x]) != 0) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return {};
    }
    return image.copy(QRect(QPoint(left, top), QPoint(right, bottom)));
}

QImage subImage(const QImage &image, const QRect &rect, double alpha)
{
    const QRect clipped = rect.intersected(image.rect());
    if (image.isNull() || clipped.isEmpty()) {
        return {};
    }
    QImage part = image.copy(clipped).convertToFormat(QImage::Format_ARGB32);
    if (!(alpha >= 1.0)) {
        const double a = std::isnan(alpha) ? 0.0 : std::max(alpha, 0.0);
        for (int y = 0; y < part.height(); ++y) {
            QRgb *line = reinterpret_cast<QRgb *>(part.scanLine(y));
            for (int x = 0; x < part.width(); ++x) {
                line[x] = qRgba(qRed(line[x]), qGreen(line[x]), qBlue(line[x]),
                                int(qAlpha(line[x]) * a + 0.5));
            }
        }
    }
    return part;
}

QColor fastAverageColor(const QImage &image)
{
    if (image.isNull()) {
        return QColor(0, 0, 0, 0);
    }
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    // At most about 64 x 64 samples, whatever the image's size.
    const int stepX = std::max(1, img.width() / 64);
    const int stepY = std::max(1, img.height() / 64);
    double r = 0, g = 0, b = 0, a = 0;
    long n = 0;
    for (int y = 0; y < img.height(); y += stepY) {
        const QRgb *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < img.width(); x += stepX) {
            r += qRed(line[x]);
            g += qGreen(line[x]);
            b += qBlue(line[x]);
            a += qAlpha(line[x]);
            ++n;
        }
    }
    return QColor(int(r / n + 0.5), int(g / n + 0.5), int(b / n + 0.5), int(a / n + 0.5));
}
