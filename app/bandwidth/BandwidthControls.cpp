// The colour well and the tenths slider.
#include "BandwidthControls.h"

#include <QColorDialog>

#include <cmath>

ColourWell::ColourWell(QWidget *parent) : QPushButton(parent)
{
    setMinimumSize(40, 20);
    connect(this, &QPushButton::clicked, this, &ColourWell::choose);
    setColor(m_color);
}

void ColourWell::setColor(const QColor &color)
{
    m_color = color.isValid() ? color : QColor(Qt::black);
    setStyleSheet(QStringLiteral("background-color: %1; border: 1px solid #666;")
                      .arg(m_color.name(QColor::HexArgb)));
    setToolTip(m_color.name());
}

void ColourWell::choose()
{
    const QColor chosen =
        QColorDialog::getColor(m_color, this, QString(), QColorDialog::ShowAlphaChannel);
    if (!chosen.isValid())
        return;
    setColor(chosen);
    emit colorChanged(m_color);
}

ValueSlider::ValueSlider(QWidget *parent) : QSlider(parent) {}

void ValueSlider::setDoubleValue(double v)
{
    if (!std::isfinite(v)) {
        setValue(v > 0 ? maximum() : minimum());
        return;
    }
    const double tenths = std::clamp(std::round(v * 10.0), double(minimum()), double(maximum()));
    setValue(int(tenths));
}
