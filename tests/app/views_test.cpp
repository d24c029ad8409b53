// The shared views: ruler scaling, the gradient ramp and fill, the image drop view and the
// detachable popover.
#include "AppTestEnv.h"

#include "DDImageView.h"
#include "GradientRect.h"
#include "Popover.h"
#include "RulerView.h"

#include <QLabel>
#include <QMimeData>
#include <QTemporaryDir>

#include <cmath>

TEST(RulerView, ScaleValue)
{
    struct Case {
        double in;
        double value;
        const char *unit;
    };
    for (const Case &c : {Case{1000, 1.0, "K"},
                          {999999, 999.999, "K"},
                          {1e6, 1.0, "M"},
                          {2.5e24, 2.5, "Y"},
                          {1e24, 1.0, "Y"},
                          {1e27, 1000.0, "Y"},
                          {999, 999, "K"},
                          {0, 0, "K"},
                          {3.2e9, 3.2, "G"}}) {
        const auto [v, u] = RulerView::scaleValue(c.in);
        EXPECT_NEAR(v, c.value, 1e-9 * std::max(1.0, c.value)) << c.in;
        EXPECT_EQ(u, QString::fromLatin1(c.unit)) << c.in;
    }
    RulerView r;
    EXPECT_TRUE(r.m_specs.name.isEmpty());
    EXPECT_EQ(r.m_specs.conversion, 0.0);
    EXPECT_TRUE(r.m_specs.stepUp.isEmpty());
}

TEST(GradientRect, RampSizes)
{
    GradientRect g;
    for (auto [size, entries] : {std::pair{256, 256}, {3, 2}, {1, 0}, {0, 0}, {2, 2}, {7, 6}})
        EXPECT_EQ(g.setupGradientColors(Qt::red, size).size(), static_cast<size_t>(entries))
            << size;
}

TEST(GradientRect, RampEnds)
{
    GradientRect g;
    const QColor base = QColor::fromHsvF(0.6f, 0.8f, 0.6f);
    const auto ramp = g.gradientColors(base, 256);
    ASSERT_EQ(ramp.size(), 256u);
    EXPECT_NEAR(ramp.front().valueF(), 0.3, 0.01);
    EXPECT_NEAR(ramp.back().valueF(), 1.0, 0.01);
    EXPECT_NEAR(ramp.back().hsvSaturationF(), 0.6046875, 0.01);
    EXPECT_NEAR(ramp[128].valueF(), 0.6, 0.01); // the base colour itself
    EXPECT_NEAR(ramp[128].hsvSaturationF(), 0.8, 0.01);
    for (size_t i = 1; i < ramp.size(); ++i) // dark to light
        EXPECT_GE(ramp[i].lightnessF() + 1e-3, ramp[i - 1].lightnessF()) << i;
}

TEST(GradientRect, FillIsLightestTopLeftAndDarkestBottomRight)
{
    GradientRect g;
    g.setupBitmap(QRectF(0, 0, 64, 48));
    ASSERT_TRUE(g.drawBitmap);
    g.drawBitmap->fill(Qt::black);
    g.drawGradientFilledRect(QRectF(8, 8, 40, 30), QColor::fromHsvF(0.3f, 0.7f, 0.6f));
    const QImage &img = *g.drawBitmap;
    // y up: the rect spans rows 48-8-30 = 10 ... 39 from the top.
    const QColor topLeft = img.pixelColor(9, 11);
    const QColor bottomRight = img.pixelColor(46, 38);
    const QColor centre = img.pixelColor(28, 24);
    EXPECT_GT(topLeft.lightnessF(), centre.lightnessF());
    EXPECT_GT(centre.lightnessF(), bottomRight.lightnessF());
    // Nothing outside the rect is painted.
    EXPECT_EQ(img.pixelColor(2, 2), QColor(Qt::black));
    EXPECT_EQ(img.pixelColor(60, 45), QColor(Qt::black));
    EXPECT_EQ(img.pixelColor(7, 20), QColor(Qt::black));
    // Every pixel of the rect is painted.
    for (int x = 8; x < 48; ++x)
        for (int y = 10; y < 40; ++y)
            ASSERT_NE(img.pixelColor(x, y), QColor(Qt::black)) << x << "," << y;
}

TEST(GradientRect, DegenerateRectsPaintNothing)
{
    GradientRect none;
    none.drawGradientFilledRect(QRectF(0, 0, 10, 10), Qt::red); // no bitmap: nothing, no crash
    GradientRect g;
    g.setupBitmap(QRectF(0, 0, 16, 16));
    g.drawBitmap->fill(Qt::black);
    const QImage before = *g.drawBitmap;
    for (const QRectF &r :
         {QRectF(0, 0, 0, 0), QRectF(4, 4, -3, 5), QRectF(0, 0, NAN, 4), QRectF(0, 0, INFINITY, 4)})
        g.drawGradientFilledRect(r, Qt::red);
    EXPECT_EQ(*g.drawBitmap, before);
    // A rect reaching past the bitmap is clipped to it.
    g.drawGradientFilledRect(QRectF(-20, -20, 100, 100), Qt::red);
    EXPECT_NE(*g.drawBitmap, before);
}

TEST(DDImageView, Extensions)
{
    DDImageView v;
    struct Case {
        const char *file;
        bool ok;
    };
    for (const Case &c : {Case{"/tmp/photo.JPG", true},
                          {"/tmp/photo.jpeg", true},
                          {"/tmp/a.Tiff", true},
                          {"/tmp/photo.webp", false},
                          {"/tmp/notes.txt", false},
                          {"/tmp/noext", false}}) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(c.file)});
        EXPECT_EQ(v.checkExtension(&data), c.ok) << c.file;
    }
    QMimeData empty;
    EXPECT_FALSE(v.checkExtension(&empty));
    QMimeData remote;
    remote.setUrls({QUrl("https://example.invalid/a.png")});
    EXPECT_FALSE(v.checkExtension(&remote));

    v.setPath("/tmp/x.png");
    EXPECT_EQ(v.droppedFilePath, QString("/tmp/x.png"));
    v.setPath("/tmp/notes.txt");
    EXPECT_EQ(v.droppedFilePath, QString("/tmp/x.png"));
    v.setPath("");
    EXPECT_EQ(v.droppedFilePath, QString());
}

TEST(DDImageView, ShowsOnlyValidImages)
{
    QTemporaryDir dir;
    const QString good = dir.filePath("good.png");
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::green);
    ASSERT_TRUE(img.save(good));
    const QString bad = dir.filePath("bad.png");
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a picture");
    f.close();
    DDImageView v;
    v.resize(32, 32);
    EXPECT_FALSE(v.showImageFile(bad));
    EXPECT_FALSE(v.droppedFilePath.has_value());
    EXPECT_TRUE(v.showImageFile(good));
    EXPECT_EQ(v.droppedFilePath, good);
}

TEST(Popover, DetachedWindowComesForwardInsteadOfASecondCopy)
{
    QWidget anchor;
    anchor.resize(100, 30);
    anchor.show();
    auto *content = new QLabel("details");
    content->resize(120, 60);
    Popover pop("Details", content);
    pop.displayView(&anchor);
    ASSERT_FALSE(pop.m_popover.isNull());
    EXPECT_TRUE(pop.m_popover->isVisible());
    EXPECT_EQ(content->parentWidget(), pop.m_popover.data());
    pop.detach();
    EXPECT_TRUE(pop.m_detached);
    EXPECT_TRUE(apptest::waitFor([&] { return pop.m_popover.isNull(); }, 2000));
    EXPECT_TRUE(pop.m_detached_window->isVisible());
    pop.displayView(&anchor, QRect(0, 0, 10, 10));
    EXPECT_TRUE(pop.m_popover.isNull());
    EXPECT_EQ(content->parentWidget(), pop.m_detached_window.data());
    // Closed window: the next display is a popover again, with the same content.
    pop.m_detached_window->hide();
    pop.displayView(&anchor);
    ASSERT_FALSE(pop.m_popover.isNull());
    EXPECT_EQ(content->parentWidget(), pop.m_popover.data());
    pop.close();
    EXPECT_TRUE(apptest::waitFor([&] { return pop.m_popover.isNull(); }, 2000));
    EXPECT_NE(content->parentWidget(), nullptr); // the content survives the popup
}

PATHLARK_APP_TEST_MAIN()
