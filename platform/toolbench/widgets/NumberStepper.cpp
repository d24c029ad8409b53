// The number stepper over a QSpinBox.
#include "NumberStepper.h"

#include <QHBoxLayout>
#include <QSpinBox>

NumberStepper::NumberStepper(QWidget *placeholder, int min, int max, int incr, int defaultValue,
                             ControlSize size, Delegate delegate)
    : QWidget(placeholder), m_spin(new QSpinBox(this)), m_default(defaultValue),
      m_delegate(std::move(delegate))
{
    m_spin->setRange(min, max);
    m_spin->setSingleStep(incr > 0 ? incr : 1);
    m_spin->setAccelerated(true);
    m_spin->setAlignment(Qt::AlignRight);
    m_spin->setValue(defaultValue);
    if (size != ControlSize::Regular) {
        QFont f = m_spin->font();
        f.setPointSizeF(f.pointSizeF() * (size == ControlSize::Small ? 0.92 : 0.85));
        m_spin->setFont(f);
    }
    // Wide enough for the largest value, so the field does not jump as the value changes.
    const int digits = QString::number(max).size() + (min < 0 ? 1 : 0);
    m_spin->setMinimumWidth(
        m_spin->fontMetrics().horizontalAdvance(QString(digits + 1, QLatin1Char('0'))) + 36);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_spin);
    if (placeholder != nullptr) {
        QLayout *outer = placeholder->layout();
        if (outer == nullptr) {
            outer = new QHBoxLayout(placeholder);
            outer->setContentsMargins(0, 0, 0, 0);
        }
        outer->addWidget(this);
        outer->setAlignment(this, Qt::AlignLeft | Qt::AlignVCenter);
    }
    connect(m_spin, &QSpinBox::valueChanged, this, [this](int v) {
        emit valueChanged(v);
        if (m_delegate)
            m_delegate(this, v);
    });
}

int NumberStepper::integerValue() const
{
    return m_spin->value();
}

void NumberStepper::setIntegerValue(int value)
{
    m_spin->setValue(value); // QSpinBox clamps to its range
}

int NumberStepper::minimum() const
{
    return m_spin->minimum();
}

int NumberStepper::maximum() const
{
    return m_spin->maximum();
}

int NumberStepper::increment() const
{
    return m_spin->singleStep();
}
