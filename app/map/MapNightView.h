// The night over the world map: the part of the earth where the sun has set, and optionally the
// civil, nautical and astronomical twilight inside it, shaded in the map's own projection.
// Bands of the view a quarter or half point high each get the sunset longitude and the night's
// width at their latitude; the bands become rectangles in four winding-fill paths (so overlaps
// are not darkened twice), rendered once into a cached image that paints copy on every repaint.
// The view lets the mouse through to the path layer above it. GUI thread only.
#pragma once

#include "LatLong.h"
#include "WorldMap.h"

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QList>
#include <QWidget>

#include <memory>

class QLabel;

class MapNightView : public QWidget
{
    Q_OBJECT
public:
    struct nightRegion {
        LLRect llrect; // south edge, sunset longitude, night width, band height; normalised
        double civil = 0;
        double nautical = 0;
        double astronomical = 0;
    };

    explicit MapNightView(QWidget *parent = nullptr);

    std::weak_ptr<const WorldMap> m_map;
    QList<nightRegion> m_nightregion; // south to north
    bool m_show_nightregion = true;
    QColor m_night_color = Qt::darkGray;
    double m_night_alpha = 0.4;
    bool m_show_twilight = false;
    QImage m_image; // valid while its size is the view's

    // The bands for now, or for `utc` (tests); drops the cached image and repaints.
    void calcNightregion();
    void calcNightregionAt(const QDateTime &utc);
    // The overlay at the view's size.
    QImage makeNightzones() const;
    // Drops the cached image and repaints: after a change of colour, opacity, twilight or map.
    void invalidateImage();
    // White text where more than half of the label's text lies in the night, black otherwise.
    void adjustTextColor(QLabel *field);
    // Whether more than half of `text` (view points, y down) lies in the night; false while
    // there is no current overlay.
    bool nightCovers(const QRectF &text) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The view rectangle (y up) of a rectangle of degrees.
    QRectF viewRect(const WorldMap &map, const LLRect &r) const;
};
