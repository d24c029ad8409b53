// The double slider's mapping onto steps.
#include "DoubleSlider.h"

#include <algorithm>
#include <cmath>

DoubleSlider::DoubleSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent)
{
    setRange(0, kSteps);
}

void DoubleSlider::setDoubleRange(double minimum, double maximum)
{
    const double value = doubleValue();
    m_minimum = minimum;
    m_maximum = maximum > minimum ? maximum : minimum + 1;
    setDoubleValue(value);
}

double DoubleSlider::doubleValue() const
{
    return m_minimum + (m_maximum - m_minimum) * value() / kSteps;
}

void DoubleSlider::setDoubleValue(double v)
{
    if (!std::isfinite(v))
        return;
    v = std::clamp(v, m_minimum, m_maximum);
    setValue(static_cast<int>(std::lround((v - m_minimum) / (m_maximum - m_minimum) * kSteps)));
}
