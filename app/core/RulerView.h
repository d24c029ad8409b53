// The base of the graph axes (bandwidth rulers, response-time ruler): the axis parameters and
// the scaling of values by powers of 1000 with a unit letter.
#pragma once

#include <QString>
#include <QVector>
#include <QWidget>

#include <utility>

struct ruler_specs {
    QString name;
    QString abbrev;
    double conversion = 0.0;
    QVector<double> stepUp;
    QVector<double> stepDown;
};

class RulerView : public QWidget
{
    Q_OBJECT
public:
    explicit RulerView(QWidget *parent = nullptr, Qt::Orientation orientation = Qt::Horizontal);

    // The largest unit from K (1e3) to Y (1e24) whose factor is at most `val`, and `val`
    // divided by it. Below 1000 the value comes back unchanged with "K".
    static std::pair<double, QString> scaleValue(double val);

    ruler_specs m_specs;
    Qt::Orientation m_orientation;
};
