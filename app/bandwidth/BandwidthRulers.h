// The bandwidth graph's rulers: clock time along the top (ticks every 10 s, longer at half and
// full minutes, "HH:mm" labels at least 48 points apart) and the rate on the side, linear (a
// major step per 500,000) or logarithmic (a major step per decade). Each ruler first lays out
// its marks and labels for the visible part, then paints them; `conversion` of the ruler's
// specs is the number of points between two major marks (per minute for the time ruler).
#pragma once

#include "RulerView.h"

#include <QLineF>
#include <QRectF>
#include <QString>
#include <QVector>

#include <cstdint>

class BandwidthView;

// What a ruler draws: tick lines stroked in one path, and labels in boxes.
struct RulerLayout {
    struct Label {
        QRectF box;
        QString text;
        Qt::Alignment alignment;
    };
    QVector<QLineF> lines;
    QVector<Label> labels;
};

class BWLinearScale : public RulerView
{
    Q_OBJECT
public:
    explicit BWLinearScale(QWidget *parent = nullptr);
    // Marks and labels in ruler coordinates with y up: the zero line at y0, the visible part
    // from minY to maxY, the ruler `width` wide.
    static RulerLayout layout(double width, double minY, double maxY, double y0,
                              double conversion);
    // The label of the value `v`: up to a million without decimals, above with one decimal.
    static QString labelText(double v);

protected:
    void paintEvent(QPaintEvent *event) override;
};

class BWLogScale : public RulerView
{
    Q_OBJECT
public:
    explicit BWLogScale(QWidget *parent = nullptr);
    static RulerLayout layout(double width, double minY, double maxY, double y0,
                              double conversion);

protected:
    void paintEvent(QPaintEvent *event) override;
};

class BWTimeScale : public RulerView
{
    Q_OBJECT
public:
    explicit BWTimeScale(QWidget *parent = nullptr);
    // Marks and labels in ruler coordinates with y from the edge the baseline runs on:
    // `start` the graph's first second (since 1970), `secs` the seconds scrolled past,
    // `offset` added to every x, the visible part from `left` to `right`.
    static RulerLayout layout(int64_t start, int64_t secs, double offset, double left,
                              double right, double conversion);

    // Where the grid's first full minute lies from the graph's first entry (kept for the owner).
    double m_origin_offset = 0;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The shared drawing of a laid-out ruler: ticks black without antialiasing, labels in the
// text colour at 10 pixels. `flipY` turns y-up coordinates into the widget's.
void paintRulerLayout(QWidget *ruler, const RulerLayout &layout, bool flipY);
