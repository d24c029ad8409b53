// The ruler base view.
#include "RulerView.h"

#include <array>

RulerView::RulerView(QWidget *parent, Qt::Orientation orientation)
    : QWidget(parent), m_orientation(orientation)
{
}

std::pair<double, QString> RulerView::scaleValue(double val)
{
    struct unit_t {
        const char *unit;
        double value;
    };
    static constexpr std::array<unit_t, 8> units = {{{"K", 1e3},
                                                     {"M", 1e6},
                                                     {"G", 1e9},
                                                     {"T", 1e12},
                                                     {"P", 1e15},
                                                     {"E", 1e18},
                                                     {"Z", 1e21},
                                                     {"Y", 1e24}}};
    for (auto it = units.rbegin(); it != units.rend(); ++it)
        if (val >= it->value)
            return {val / it->value, QString::fromLatin1(it->unit)};
    return {val, QStringLiteral("K")};
}
