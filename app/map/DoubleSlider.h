// A slider over a range of doubles, mapped onto the integer steps of QSlider.
#pragma once

#include <QSlider>

class DoubleSlider : public QSlider
{
    Q_OBJECT
public:
    explicit DoubleSlider(QWidget *parent = nullptr);

    void setDoubleRange(double minimum, double maximum);
    double doubleMinimum() const { return m_minimum; }
    double doubleMaximum() const { return m_maximum; }
    double doubleValue() const;
    // Clamped to the range; a value that is not finite leaves the slider where it is.
    void setDoubleValue(double value);

private:
    static constexpr int kSteps = 1000;
    double m_minimum = 0;
    double m_maximum = 1;
};
