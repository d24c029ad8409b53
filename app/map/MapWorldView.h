// The bottom layer of the map: the world picture of the current projection stretched over the
// whole view. The picture is rescaled only when the view's size changes; every other repaint
// copies the scaled picture.
#pragma once

#include <QPixmap>
#include <QWidget>

class MapWorldView : public QWidget
{
    Q_OBJECT
public:
    explicit MapWorldView(QWidget *parent = nullptr);

    // The full-resolution picture (null: draw nothing). The map window sets it directly; a new
    // picture shows from the view's next change of size.
    QPixmap m_image;
    // The picture at the view's size.
    QPixmap m_scaled_image;

protected:
    void paintEvent(QPaintEvent *event) override;
};
