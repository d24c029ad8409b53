// A number field with stepper arrows, put into a placeholder view of a form. Values are kept
// within [min, max]; a value handed in from outside that range (a hand-edited setting) is
// clamped to it. With a delegate, every change by the user is reported to it.
#pragma once

#include <QWidget>

#include <functional>

class QSpinBox;

class NumberStepper : public QWidget
{
    Q_OBJECT
public:
    enum class ControlSize { Regular, Small, Mini };
    using Delegate = std::function<void(NumberStepper *, int)>;

    // Fills `placeholder` (which becomes the parent) with the stepper.
    NumberStepper(QWidget *placeholder, int min, int max, int incr, int defaultValue,
                  ControlSize size = ControlSize::Small, Delegate delegate = {});

    int integerValue() const;
    void setIntegerValue(int value);
    int minimum() const;
    int maximum() const;
    int increment() const;
    int defaultValue() const { return m_default; }
    bool isEnabled() const { return QWidget::isEnabled(); }
    void setEnabled(bool on) { QWidget::setEnabled(on); }
    QSpinBox *spinBox() const { return m_spin; }

signals:
    void valueChanged(int value);

private:
    QSpinBox *m_spin;
    int m_default;
    Delegate m_delegate;
};
