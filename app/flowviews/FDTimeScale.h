// The response-time ruler above the flow histogram: a tick every tenth of a second, longer ones
// on half and whole seconds, "%.1f" labels on the half seconds that stand at least 48 points
// apart, and the marker line that follows the pointer over the histogram. It sits in the scroll
// area's top margin; `conversion` of its specs is the histogram's points per second.
#pragma once

#include "BandwidthRulers.h"
#include "RulerView.h"

class FDTimeScale : public RulerView
{
    Q_OBJECT
public:
    explicit FDTimeScale(QWidget *parent = nullptr);

    // Marks and labels with y up from the baseline: `scrolled` is how far the histogram has
    // scrolled left (points), the visible part runs from `minX` to `maxX` in ruler coordinates.
    // Bounded by the visible width; a tick spacing under a tenth of a point draws nothing.
    static RulerLayout layout(double conversion, double scrolled, double minX, double maxX);

    // Moves the marker line to x (ruler coordinates); a negative x hides it.
    void moveRulerline(double x);
    double rulerline() const { return m_marker; }

    static constexpr int kHeight = 32;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_marker = -1.0;
};
