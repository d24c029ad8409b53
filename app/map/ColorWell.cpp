// The colour well: a swatch over a checkerboard, so that transparency shows.
#include "ColorWell.h"

#include <QColorDialog>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

ColorWell::ColorWell(QWidget *parent) : QPushButton(parent)
{
    setMinimumSize(44, 22);
    connect(this, &QPushButton::clicked, this, &ColorWell::openDialog);
}

void ColorWell::setColor(const QColor &color)
{
    if (!color.isValid() || color == m_color)
        return;
    m_color = color;
    setToolTip(color.name(QColor::HexArgb));
    update();
}

void ColorWell::choose(const QColor &color)
{
    if (!color.isValid())
        return;
    setColor(color);
    emit colorChosen(m_color);
}

void ColorWell::openDialog()
{
    const QColor chosen = QColorDialog::getColor(m_color, window(), QString(),
                                                 QColorDialog::ShowAlphaChannel);
    if (chosen.isValid())
        choose(chosen);
}

void ColorWell::paintEvent(QPaintEvent *)
{
    QStylePainter p(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    p.drawControl(QStyle::CE_PushButtonBevel, option);
    const QRect swatch = rect().adjusted(6, 5, -6, -5);
    // A checkerboard under the colour shows its alpha.
    const int cell = 4;
    for (int y = swatch.top(); y <= swatch.bottom(); y += cell)
        for (int x = swatch.left(); x <= swatch.right(); x += cell) {
            const bool dark = ((x - swatch.left()) / cell + (y - swatch.top()) / cell) % 2 != 0;
            p.fillRect(QRect(x, y, cell, cell).intersected(swatch),
                       dark ? QColor(0x99, 0x99, 0x99) : QColor(0xee, 0xee, 0xee));
        }
    p.fillRect(swatch, m_color);
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(swatch.adjusted(0, 0, -1, -1));
}
