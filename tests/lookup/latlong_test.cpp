// Coordinates: wrapping into range, equality, hashing and the web-map addresses that
// show_on_map opens through Qt's URL handlers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QObject>

#include "LatLong.h"

namespace
{

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

TEST(LatLongTest, NormalisedWrapsIntoRange)
{
    struct {
        LatLong in, out;
    } cases[] = {
        {{-91, 0}, {89, 0}},
        {{95, 0}, {-85, 0}},
        {{0, 190}, {0, -170}},
        {{0, 540}, {0, 180}},
        {{90, -180}, {90, -180}},
        {{-90, 180}, {-90, 180}},
        {{270, 0}, {90, 0}},
        {{-270, 0}, {-90, 0}},
        {{0, -540}, {0, -180}},
        {{12.5, -181}, {12.5, 179}},
        {{1e6 + 0.5, 1e6 + 0.25}, {-79.5, -79.75}},
    };
    for (const auto &c : cases) {
        const LatLong n = c.in.normalised();
        SCOPED_TRACE(QString::asprintf("(%g, %g)", c.in.m_lat, c.in.m_lng).toStdString());
        EXPECT_DOUBLE_EQ(n.m_lat, c.out.m_lat);
        EXPECT_DOUBLE_EQ(n.m_lng, c.out.m_lng);
    }
}

// Values the loop of whole periods could never bring into range finish at once.
TEST(LatLongTest, NormalisedFinishesOnHugeAndNonFiniteValues)
{
    const LatLong huge = LatLong(1e300, -1e300).normalised();
    EXPECT_TRUE(huge.isValid());
    const LatLong big = LatLong(std::numeric_limits<double>::max(), 1e17).normalised();
    EXPECT_TRUE(big.isValid());

    const LatLong n = LatLong(nan_, inf).normalised();
    EXPECT_TRUE(std::isnan(n.m_lat));
    EXPECT_TRUE(std::isinf(n.m_lng));
    EXPECT_FALSE(n.isValid());
    EXPECT_FALSE(LatLong(-inf, 0).normalised().isValid());
}

TEST(LatLongTest, EqualityWithinTolerance)
{
    EXPECT_EQ(LatLong(10.00001, 20), LatLong(10.00004, 20));
    EXPECT_NE(LatLong(10.0, 20.0), LatLong(10.0001, 20.0));
    EXPECT_NE(LatLong(10.0, 20.0), LatLong(10.0, 20.00005)); // strictly less than the tolerance
    EXPECT_EQ(LatLong(inf, 0), LatLong(inf, 0));
    EXPECT_NE(LatLong(nan_, 0), LatLong(nan_, 0));
    EXPECT_NE(LatLong(inf, 0), LatLong(-inf, 0));
}

TEST(LatLongTest, HashIsOverTheExactValues)
{
    EXPECT_EQ(LatLong(48.8566, 2.3522).hashValue(), LatLong(48.8566, 2.3522).hashValue());
    EXPECT_NE(LatLong(48.8566, 2.3522).hashValue(), LatLong(2.3522, 48.8566).hashValue());
    EXPECT_LE(LatLong(1, 2).hashValue(), 0xffffffffu);
    EXPECT_EQ(std::hash<LatLong>()(LatLong(1, 2)), LatLong(1, 2).hashValue());
}

TEST(LLRectTest, NormaliseWrapsIntoRange)
{
    struct {
        LLRect in, out;
    } cases[] = {
        {{{90, 170}, 20, 5}, {{-90, -190}, 20, 5}},    {{{0, 0}, 400, 1}, {{0, 0}, 40, 1}},
        {{{0, 0}, 1, 100}, {{0, 0}, 1, 10}},           {{{0, 0}, 1, 90}, {{0, 0}, 1, 90}},
        {{{0, 180}, 1, 1}, {{0, -180}, 1, 1}},         {{{0, 0}, 360, 1}, {{0, -360}, 360, 1}},
        {{{-100, -200}, 10, 10}, {{80, 160}, 10, 10}},
    };
    for (const auto &c : cases) {
        const LLRect r = c.in.normalise();
        EXPECT_DOUBLE_EQ(r.origin.m_lat, c.out.origin.m_lat);
        EXPECT_DOUBLE_EQ(r.origin.m_lng, c.out.origin.m_lng);
        EXPECT_DOUBLE_EQ(r.width, c.out.width);
        EXPECT_DOUBLE_EQ(r.height, c.out.height);
    }
    // The receiver stays as it was.
    const LLRect original{{90, 170}, 20, 5};
    original.normalise();
    EXPECT_EQ(original.origin.m_lat, 90);
}

TEST(LLRectTest, NormaliseFinishesOnHugeAndNonFiniteValues)
{
    const LLRect r = LLRect{{1e300, -1e300}, 1e300, 1e300}.normalise();
    EXPECT_TRUE(std::isfinite(r.width) && r.width > 0 && r.width <= 360);
    EXPECT_TRUE(std::isfinite(r.height) && r.height > 0 && r.height <= 90);
    EXPECT_LE(r.origin.m_lng + r.width, 180);
    EXPECT_GE(r.origin.m_lat, -90);
    EXPECT_LT(r.origin.m_lat, 90);

    const LLRect n = LLRect{{nan_, inf}, inf, nan_}.normalise();
    EXPECT_TRUE(std::isinf(n.width));
    EXPECT_TRUE(std::isnan(n.height));
}

TEST(MapURLTest, AppleAddress)
{
    const LatLong paris(48.8566, 2.3522);
    EXPECT_EQ(paris.appleMapURL(false, {}).toEncoded(),
              "http://maps.apple.com/?ll=48.8566,2.3522&q=Marker&spn=0.1,0.1&t=m");
    EXPECT_EQ(paris.appleMapURL(true, {"Paris", "France"}).toEncoded(),
              "http://maps.apple.com/?ll=48.8566,2.3522&q=Paris,%20France&spn=0.1,0.1&t=k");
}

// Each label is one query component: characters that carry meaning in a query are encoded, so
// a label cannot add or end a parameter.
TEST(MapURLTest, LabelsAreQueryComponents)
{
    const LatLong at(-33.8688, 151.2093);
    const QUrl url = at.appleMapURL(false, {"AT&T t=k", "50% #1", "Zürich+Ost", "a,b"});
    EXPECT_EQ(url.toEncoded(), "http://maps.apple.com/?ll=-33.8688,151.2093"
                               "&q=AT%26T%20t%3Dk,%2050%25%20%231,%20Z%C3%BCrich%2BOst,%20a%2Cb"
                               "&spn=0.1,0.1&t=m");
    EXPECT_TRUE(url.isValid());
    EXPECT_TRUE(url.fragment().isEmpty());
    // Qt reads the parameters back as they were meant.
    const QString query = url.query(QUrl::FullyEncoded);
    EXPECT_EQ(query.split(u'&').size(), 4);
}

TEST(MapURLTest, GoogleAddress)
{
    const LatLong paris(48.8566, 2.3522);
    EXPECT_EQ(paris.googleMapURL(true).toEncoded(),
              "https://www.google.com/maps/place/48.8566,2.3522/@48.8566,2.3522,10z/"
              "data=!3m1!1e3");
    EXPECT_EQ(paris.googleMapURL(false).toEncoded(),
              "https://www.google.com/maps/place/48.8566,2.3522/@48.8566,2.3522,10z");
}

// Catches what QDesktopServices would open, per scheme.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

class ShowOnMapTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "latlong_test";
        static char *argv[] = {name, nullptr};
        s_app = new QGuiApplication(argc, argv);
    }
    void SetUp() override
    {
        QDesktopServices::setUrlHandler("http", &m_catcher, "open");
        QDesktopServices::setUrlHandler("https", &m_catcher, "open");
    }
    void TearDown() override
    {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
        LatLong::setMapChoiceSource({});
        LatLong::setInAppMap({});
    }
    static QGuiApplication *s_app;
    UrlCatcher m_catcher;
};
QGuiApplication *ShowOnMapTest::s_app = nullptr;

TEST_F(ShowOnMapTest, OpensTheChosenMapsInOrder)
{
    int inApp = 0;
    double accuracy = 0;
    LatLong::setInAppMap([&](bool, LatLong where, QStringList labels, double acc) {
        ++inApp;
        accuracy = acc;
        EXPECT_EQ(where, LatLong(48.8566, 2.3522));
        EXPECT_EQ(labels, QStringList{"Paris"});
    });
    struct {
        MapChoices choices;
        int inApp;
        QStringList hosts;
    } cases[] = {
        {{false, false, false}, 0, {}},
        {{true, false, false}, 1, {}},
        {{false, true, true}, 0, {"maps.apple.com", "www.google.com"}},
        {{true, false, true}, 1, {"www.google.com"}},
    };
    for (const auto &c : cases) {
        inApp = 0;
        m_catcher.opened.clear();
        LatLong::setMapChoiceSource([&] { return c.choices; });
        LatLong(48.8566, 2.3522).show_on_map(false, {"Paris"}, 12.5);
        EXPECT_EQ(inApp, c.inApp);
        QStringList hosts;
        for (const QUrl &u : m_catcher.opened)
            hosts << u.host();
        EXPECT_EQ(hosts, c.hosts);
    }
    EXPECT_EQ(accuracy, 12.5);
}

TEST_F(ShowOnMapTest, PositionOffTheGlobeOpensNothing)
{
    LatLong::setMapChoiceSource([] { return MapChoices{false, true, true}; });
    LatLong(nan_, 0).show_on_map(false, {}, 0);
    LatLong(0, inf).show_on_map(false, {}, 0);
    EXPECT_TRUE(m_catcher.opened.isEmpty());
}

} // namespace

#include "latlong_test.moc"
