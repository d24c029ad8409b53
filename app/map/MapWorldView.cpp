// The world picture view.
#include "MapWorldView.h"

#include <QPainter>

MapWorldView::MapWorldView(QWidget *parent) : QWidget(parent)
{
}

void MapWorldView::paintEvent(QPaintEvent *)
{
    if (m_image.isNull())
        return;
    if (m_scaled_image.size() != size()) {
        // Stretched to fill both dimensions; the projections assume the picture's own
        // proportions were kept by the window.
        // Kept in the painter's native 32-bit format: a JPEG's 24-bit pixels would be converted
        // again at every repaint.
        m_scaled_image = size().isEmpty()
                             ? QPixmap()
                             : QPixmap::fromImage(
                                   m_image.scaled(size(), Qt::IgnoreAspectRatio,
                                                  Qt::SmoothTransformation)
                                       .toImage()
                                       .convertToFormat(QImage::Format_RGB32));
    }
    if (m_scaled_image.isNull())
        return;
    QPainter p(this);
    p.drawPixmap(0, 0, m_scaled_image);
}
