// A colour well: a swatch button that opens the colour dialog (with alpha) and reports the
// colour the user chose. Setting the colour from code reports nothing.
#pragma once

#include <QColor>
#include <QPushButton>

class ColorWell : public QPushButton
{
    Q_OBJECT
public:
    explicit ColorWell(QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    // Takes a colour as if the user had chosen it in the dialog: sets it and emits colorChosen.
    void choose(const QColor &color);

signals:
    void colorChosen(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void openDialog();

    QColor m_color = Qt::black;
};
