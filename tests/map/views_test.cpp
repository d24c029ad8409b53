// The world picture view (rescaled once per size, a new picture shown from the next size
// change, a 0 x 0 view) and the country flags (case, cache, codes that are not two letters).
#include "../app/AppTestEnv.h"

#include "CountryFlag.h"
#include "MapWorldView.h"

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
