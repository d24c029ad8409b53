// The desktop picture: a view (or image) rendered to a PNG in the cache directory and set as the
// desktop background, on the X11 root window or through gsettings on GNOME. Where neither works,
// available() is false and callers disable the choice.
#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

class QWidget;

class Desktop
{
public:
    // How the picture covers the screen; the raw values are the indexes of fillStyleNames().
    enum class FillStyle { Fit = 0, Fill = 1, Stretch = 2, Centre = 3, Tile = 4 };

    static Desktop &shared();
    static QStringList fillStyleNames();
    // True when the picture can be set here (an X server answers, or GNOME's gsettings runs).
    static bool available();

    void setFill(FillStyle style, const QColor &colour);
    FillStyle fillStyle() const { return m_style; }
    QColor fillColour() const { return m_colour; }

    // The picture of `image` on a screen of `screen` pixels, with the fill style and colour.
    QImage compose(const QImage &image, const QSize &screen) const;
    // Renders `view` (or takes `image`) as the desktop picture. False when it could not be set;
    // the PNG is written to the cache directory either way (imagePath()).
    bool setDesktopView(QWidget *view);
    bool setDesktopImage(const QImage &image);
    // The PNG last written.
    QString imagePath() const;

private:
    Desktop() = default;
    bool applyX11(const QImage &picture) const;
    bool applyGnome(const QString &png) const;

    FillStyle m_style = FillStyle::Fill;
    QColor m_colour = QColor(128, 128, 128);
};
