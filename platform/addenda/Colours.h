// Fonts, named colours and colour and image helpers.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>

#include <cstdint>

QFont smallFixedPitchFont();
QFont smallSystemFont();
QFont smallSystemBoldFont();

QColor darkGreen();
QColor darkBlue();
QColor darkRed();

// A colour derived from `c` by `factor`: brightness and alpha both scaled by the factor, which
// is clamped to 0...1 (a factor of 1 gives the colour itself, 0 transparent black). NaN gives
// the colour unchanged.
QColor adjustColourAndAlpha(const QColor &c, double factor);
// The colour packed as 0xAARRGGBB (QImage::Format_ARGB32 pixel order), and back.
uint32_t colorValue(const QColor &c);
QColor colorFromValue(uint32_t value);
// Black or white, whichever reads better on `background`.
QColor bestContrast(const QColor &background);
// The image without its fully transparent margins; a null image when nothing is opaque.
QImage cropAlpha(const QImage &image);
// The part of the image inside `rect` (clipped), with its alpha scaled by `alpha`.
QImage subImage(const QImage &image, const QRect &rect, double alpha = 1.0);
// The mean colour of a sample of the image's pixels; transparent for a null image.
QColor fastAverageColor(const QImage &image);
