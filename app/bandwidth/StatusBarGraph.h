// The tray item's graph: two horizontal bars, the incoming rate above the outgoing one, on a
// logarithmic scale whose full width is the link speed (kbit/s) or 100,000 packets/s, with a
// tick at every power of 10. The tray item sets the values and colours and renders it into an
// image once a second. Geometry is laid out with y up from the bottom edge; rendering flips it
// in one place.
#pragma once

#include <QColor>
#include <QImage>
#include <QLineF>
#include <QPalette>
#include <QRectF>
#include <QSize>
#include <QVector>

#include <cstdint>
#include <optional>

class StatusBarGraph
{
public:
    // What one drawing holds, in bounds W x H with y up.
    struct Layout {
        double max_val = 6.0;
        QVector<QLineF> scale; // the top edge, then one tick per decade
        QRectF in_bar;         // empty when the rate draws no bar
        QRectF out_bar;
        QRectF border; // stroked: only its left and right edges fall inside
    };

    // The full scale in decades: the link speed's (at least one decade: a speed of 1 kbit/s
    // would divide by zero), 6 when the speed is unknown, 5 for packets/s.
    static double fullScale(bool useKbps, int64_t speed);
    // The length of a rate's bar in a width `w` at `maxVal` decades; 0 for rates of 1 or less.
    static double barLength(int64_t rate, double w, double maxVal);

    Layout layout(double w, double h);
    // The graph at `size`, in the palette's background and text colours.
    QImage render(const QSize &size, const QPalette &palette);

    int64_t m_in = 0;
    int64_t m_out = 0;
    int64_t m_speed = 0;
    std::optional<QColor> m_color_in;
    std::optional<QColor> m_color_out;
    bool m_use_kbps = true;
    double barHeight = 6.0;
    double tickSize = 4.0;
    double barSeparation = 2.0;
    double max_val = 6.0;
};
