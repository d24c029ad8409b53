// The world picture view (rescaled once per size, a new picture shown from the next size
// change, a 0 x 0 view) and the country flags (case, cache, codes that are not two letters).
#include "../app/AppTestEnv.h"

#include "CountryFlag.h"
#include "MapWorldView.h"
#include "Path.h"
#include "WorldMap.h"

#include <QPainter>

namespace
{

QPixmap filled(const QColor &c, QSize size = {64, 32})
{
    QPixmap p(size);
    p.fill(c);
    return p;
}

// Calls the paint handler directly: Qt sends no paint event to a 0 x 0 widget.
struct PaintableView : MapWorldView {
    using MapWorldView::paintEvent;
};

// Paints the view as a paint event does and returns what it drew.
QImage shown(MapWorldView &view)
{
    view.repaint();
    return view.grab().toImage();
}

TEST(MapWorldViewTest, RescalesOncePerSize)
{
    QWidget window;
    window.resize(400, 300);
    auto *view = new PaintableView;
    view->setParent(&window);
    view->setGeometry(0, 0, 320, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Without a picture nothing is drawn and nothing is scaled.
    shown(*view);
    EXPECT_TRUE(view->m_scaled_image.isNull());

    view->m_image = filled(Qt::red);
    const QImage first = shown(*view);
    EXPECT_EQ(view->m_scaled_image.size(), QSize(320, 200));
    EXPECT_EQ(first.pixelColor(300, 190), QColor(Qt::red)); // stretched over both dimensions
    const qint64 key = view->m_scaled_image.cacheKey();
    shown(*view);
    EXPECT_EQ(view->m_scaled_image.cacheKey(), key); // same size: the cached picture

    // A new picture at the same size shows from the next change of size on.
    view->m_image = filled(Qt::green);
    EXPECT_EQ(shown(*view).pixelColor(10, 10), QColor(Qt::red));
    EXPECT_EQ(view->m_scaled_image.cacheKey(), key);
    view->resize(200, 100);
    EXPECT_EQ(shown(*view).pixelColor(190, 90), QColor(Qt::green));
    EXPECT_EQ(view->m_scaled_image.size(), QSize(200, 100));
    EXPECT_NE(view->m_scaled_image.cacheKey(), key);

    // A 0 x 0 view keeps a 0 x 0 picture and draws nothing.
    view->resize(0, 0);
    view->paintEvent(nullptr);
    EXPECT_EQ(view->m_scaled_image.size(), QSize(0, 0));
}

// A dozen inland cities marked through each projection on the view's picture: each falls on
// land, so picture, calibration and the view's y-down conversion agree. With
// PATHLARK_SCREENSHOTS set the marked views are saved there.
TEST(MapWorldViewTest, CitiesFallOnLandThroughBothProjections)
{
    const struct {
        const char *name;
        LatLong where;
    } cities[] = {{"Madrid", {40.42, -3.70}},        {"Paris", {48.86, 2.35}},
                  {"Moscow", {55.75, 37.62}},        {"Delhi", {28.61, 77.21}},
                  {"Beijing", {39.90, 116.40}},      {"Mexico City", {19.43, -99.13}},
                  {"Denver", {39.74, -104.99}},      {"Brasilia", {-15.79, -47.88}},
                  {"Johannesburg", {-26.20, 28.05}}, {"Alice Springs", {-23.70, 133.88}},
                  {"Nairobi", {-1.29, 36.82}},       {"Tehran", {35.69, 51.39}}};
    const Mercator mercator;
    const Miller miller;
    const QByteArray shots = qgetenv("PATHLARK_SCREENSHOTS");
    for (const WorldMap *map : {static_cast<const WorldMap *>(&mercator),
                                static_cast<const WorldMap *>(&miller)}) {
        SCOPED_TRACE(map->image_file.toStdString());
        const auto file = Path::resource(map->image_file, QStringLiteral("jpg"));
        ASSERT_TRUE(file.has_value());
        PaintableView view;
        view.m_image = QPixmap(*file);
        // The window keeps the picture's proportions.
        view.resize(1200, static_cast<int>(1200 * map->height / map->width));
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        QImage picture = shown(view);
        const QRectF bounds(QPointF(0, 0), QSizeF(view.size()));
        QPainter marks(&picture);
        marks.setRenderHint(QPainter::Antialiasing);
        for (const auto &c : cities) {
            SCOPED_TRACE(c.name);
            const QPointF up = map->latlng_to_projection(c.where, bounds);
            const QPointF at(up.x(), bounds.height() - up.y()); // y up to Qt's y down
            const QColor under = picture.pixelColor(at.toPoint());
            EXPECT_LT(under.blue(), under.red() + 30) << under.name().toStdString();
            marks.setPen(QPen(Qt::yellow, 2));
            marks.drawEllipse(at, 5, 5);
            marks.setPen(Qt::white);
            marks.drawText(at + QPointF(7, -7), QString::fromUtf8(c.name));
        }
        marks.end();
        if (!shots.isEmpty())
            picture.save(QString::fromLocal8Bit(shots) + "/" + map->image_file + "-cities.png");
    }
}

TEST(CountryFlagTest, CodesCaseAndCache)
{
    CountryFlag &flags = CountryFlag::shared();
    const auto de = flags.flag(QStringLiteral("de"));
    const auto DE = flags.flag(QStringLiteral("DE"));
    ASSERT_TRUE(de && DE);
    EXPECT_EQ(de->cacheKey(), DE->cacheKey()); // one cached image
    EXPECT_FALSE(de->isNull());
    // The picture itself (16 x 11), not a blank: its red and gold bands.
    EXPECT_EQ(de->size(), QSize(16, 11));
    const QColor red = de->pixelColor(7, 5);
    const QColor gold = de->pixelColor(7, 8);
    EXPECT_GT(red.red(), 200);
    EXPECT_LT(red.green(), 120);
    EXPECT_GT(gold.red(), 200);
    EXPECT_GT(gold.green(), 180);
    EXPECT_LT(gold.blue(), 120);

    EXPECT_TRUE(flags.flag(QStringLiteral("gB")).has_value());
    EXPECT_TRUE(flags.flag(QStringLiteral("AN")).has_value()); // a picture, never an emoji
    for (const char *none : {"", "d", "deu", "EU", "../x", "..", "d/", "1a", "zz", "ÄÖ", "de "}) {
        SCOPED_TRACE(none);
        EXPECT_FALSE(flags.flag(QString::fromUtf8(none)).has_value());
        EXPECT_FALSE(flags.flag(QString::fromUtf8(none)).has_value()); // a miss is asked again
    }
}

} // namespace

PATHLARK_APP_TEST_MAIN()
