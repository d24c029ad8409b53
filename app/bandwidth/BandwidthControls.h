// Small controls of the bandwidth panes: a colour well (a button showing its colour that opens
// the colour chooser), a slider whose value has one decimal, and a scroll area whose viewport
// margins can hold rulers.
#pragma once

#include <QColor>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>

class ColourWell : public QPushButton
{
    Q_OBJECT
public:
    explicit ColourWell(QWidget *parent = nullptr);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

signals:
    void colorChanged(const QColor &color);

private:
    void choose();
    QColor m_color{Qt::black};
};

// A slider over tenths: its double value is the integer position divided by ten.
class ValueSlider : public QSlider
{
    Q_OBJECT
public:
    explicit ValueSlider(QWidget *parent = nullptr);
    double doubleValue() const { return value() / 10.0; }
    // Rounded to a tenth and clamped to the range; NaN gives the range's low end.
    void setDoubleValue(double v);
};

// A scroll area that leaves margins around its viewport for rulers.
class RulerScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    using QScrollArea::QScrollArea;
    void setRulerMargins(int left, int top) { setViewportMargins(left, top, 0, 0); }
};
