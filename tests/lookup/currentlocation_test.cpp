// The user's position: Qt's NMEA position plugin fed over a loopback socket (first fix, the
// 100 m filter, accuracy in kilometres, the place), a position source that reports a refusal,
// one that fails while Wi-Fi is off, and the Wi-Fi state read from a sysfs-shaped tree.
#include "CurrentLocation.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNmeaPositionInfoSource>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cmath>
#include <functional>

namespace
{
QTemporaryDir *g_xdg = nullptr;

bool spinUntil(const std::function<bool()> &done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return done();
}

QString logText()
{
    QFile f(g_xdg->filePath("state/pathlark/pathlark.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// "ddmm.mmmm,H" for NMEA.
QByteArray nmeaAngle(double degrees, int width, char pos, char neg)
{
    const char hemi = degrees < 0 ? neg : pos;
    degrees = std::fabs(degrees);
    const int whole = int(degrees);
    const double minutes = (degrees - whole) * 60.0;
    return QByteArray::number(whole).rightJustified(width, '0') +
           QByteArray::number(minutes, 'f', 5).rightJustified(8, '0') + ',' + hemi;
}

QByteArray sentence(const QByteArray &body)
{
    unsigned char sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    return '$' + body + '*' + QByteArray::number(sum, 16).toUpper().rightJustified(2, '0') + "\r\n";
}

// A fix as GGA (with its HDOP) and RMC (with the date) at the same time of day.
QByteArray fix(int second, double lat, double lng, double hdop)
{
    const QByteArray time = "1200" + QByteArray::number(second).rightJustified(2, '0') + ".00";
    const QByteArray la = nmeaAngle(lat, 2, 'N', 'S'), lo = nmeaAngle(lng, 3, 'E', 'W');
    return sentence("GPGGA," + time + ',' + la + ',' + lo + ",1,08," +
                    QByteArray::number(hdop, 'f', 1) + ",35.0,M,47.0,M,,") +
           sentence("GPRMC," + time + ",A," + la + ',' + lo + ",0.0,0.0,121226,,,A");
}

// The service with the alerts, the place lookup and the Wi-Fi state under the test's control.
class TestLocation : public CurrentLocation
{
public:
    QStringList alerts;
    bool answerFirst = false;
    std::atomic<bool> wifi{true};
    int geocodes = 0;

protected:
    bool runAlert(const QString &message, const QString &, const QString &) override
    {
        alerts << message;
        return answerFirst;
    }
    std::optional<PlaceRec> reverseGeocode(LatLong) override
    {
        ++geocodes;
        return PlaceRec{0, 0, "FR", "France", "Ile-de-France", "Paris", QString()};
    }
    bool wifiActive() override { return wifi; }
    void openSystemSettings(const QString &) override {}
};

// A position source that fails with a set error when updates start.
class FailingSource : public QGeoPositionInfoSource
{
public:
    FailingSource(Error error, QObject *parent) : QGeoPositionInfoSource(parent), m_fail(error) {}
    QGeoPositionInfo lastKnownPosition(bool) const override { return {}; }
    PositioningMethods supportedPositioningMethods() const override
    {
        return AllPositioningMethods;
    }
    int minimumUpdateInterval() const override { return 0; }
    Error error() const override { return m_error; }
    void startUpdates() override
    {
        ++starts;
        QPointer<FailingSource> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self) {
                    self->m_error = self->m_fail;
                    emit self->errorOccurred(self->m_fail);
                }
            },
            Qt::QueuedConnection);
    }
    void stopUpdates() override {}
    void requestUpdate(int) override {}
    int starts = 0;

private:
    Error m_fail;
    Error m_error = NoError;
};

class CurrentLocationTest : public ::testing::Test
{
protected:
    void TearDown() override { CurrentLocation::setSourceFactory({}); }
};

TEST_F(CurrentLocationTest, PositionsFromTheNmeaPlugin)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const quint16 port = server.serverPort();
    CurrentLocation::setSourceFactory([port](QObject *parent) {
        QVariantMap params;
        params.insert(QStringLiteral("nmea.source"),
                      QStringLiteral("socket://127.0.0.1:%1").arg(port));
        QGeoPositionInfoSource *s =
            QGeoPositionInfoSource::createSource(QStringLiteral("nmea"), params, parent);
        // The receiver's range error; Qt estimates the accuracy as 2 x HDOP x UERE.
        if (auto *nmea = qobject_cast<QNmeaPositionInfoSource *>(s))
            nmea->setUserEquivalentRangeError(2.5);
        return s;
    });
    TestLocation loc;
    loc.start();
    ASSERT_NE(loc.m_location_manager, nullptr) << "the NMEA position plugin is not installed";
    ASSERT_TRUE(spinUntil([&] { return server.hasPendingConnections(); }));
    QTcpSocket *feed = server.nextPendingConnection();

    // First fix: 2 x HDOP 13 x 2.5 m = 65 m, published as 0.065 km.
    feed->write(fix(0, 48.8566, 2.3522, 13.0));
    feed->flush();
    ASSERT_TRUE(spinUntil([&] { return loc.m_have_location; }));
    EXPECT_NEAR(loc.m_location.latlong.m_lat, 48.8566, 1e-4);
    EXPECT_NEAR(loc.m_location.latlong.m_lng, 2.3522, 1e-4);
    EXPECT_NEAR(loc.m_location.accuracy, 0.065, 1e-9);
    EXPECT_TRUE(loc.m_have_place);
    EXPECT_EQ(loc.m_place.city, "Paris");
    EXPECT_EQ(loc.m_place.postal_code, "");
    EXPECT_NEAR(loc.m_place.latitude, 48.8566, 1e-4);
    const CurrentLocation::Position published = CurrentLocation::published();
    EXPECT_TRUE(published.have_location);
    EXPECT_TRUE(published.have_place);
    EXPECT_NEAR(published.location.accuracy, 0.065, 1e-9);

    // 50 m north: under the 100 m filter, not taken.
    feed->write(fix(1, 48.8566 + 50.0 / 111195.0, 2.3522, 2.0));
    feed->flush();
    ASSERT_TRUE(spinUntil([&] {
        return std::fabs(loc.m_location_manager->lastKnownPosition().coordinate().latitude() -
                         (48.8566 + 50.0 / 111195.0)) < 1e-6;
    }));
    QCoreApplication::processEvents();
    EXPECT_NEAR(loc.m_location.latlong.m_lat, 48.8566, 1e-6);
    EXPECT_EQ(loc.geocodes, 1);

    // 300 m north: taken, with its own accuracy.
    const double north = 48.8566 + 300.0 / 111195.0;
    feed->write(fix(2, north, 2.3522, 2.0));
    feed->flush();
    ASSERT_TRUE(spinUntil([&] { return std::fabs(loc.m_location.latlong.m_lat - north) < 1e-6; }));
    EXPECT_NEAR(loc.m_location.accuracy, 0.010, 1e-9);
    EXPECT_EQ(loc.geocodes, 2);

    // A known position makes start do nothing; stop forgets it.
    loc.start();
    EXPECT_TRUE(loc.m_have_location);
    loc.stop();
    EXPECT_FALSE(loc.m_have_location);
    EXPECT_FALSE(CurrentLocation::published().have_location);
}

TEST_F(CurrentLocationTest, ARefusalForgetsThePositionAndLaterStartsAlert)
{
    FailingSource *source = nullptr;
    CurrentLocation::setSourceFactory([&source](QObject *parent) {
        source = new FailingSource(QGeoPositionInfoSource::AccessError, parent);
        return source;
    });
    TestLocation loc;
    QGeoPositionInfo old(QGeoCoordinate(1, 2), QDateTime::currentDateTimeUtc());
    loc.start();
    ASSERT_NE(source, nullptr);
    loc.didUpdateLocations({old}); // a position known before the refusal
    ASSERT_TRUE(loc.m_have_location);
    ASSERT_TRUE(
        spinUntil([&] { return loc.m_authorization == CurrentLocation::AUTHORIZATION_DENIED; }));
    EXPECT_FALSE(loc.m_have_location);
    EXPECT_FALSE(loc.m_have_place);
    EXPECT_FALSE(CurrentLocation::published().have_location);
    EXPECT_TRUE(logText().contains("locationManager didFailWithError error: access denied"));
    EXPECT_TRUE(logText().contains("locationManager didChangeAuthorization status: 2"));
    EXPECT_TRUE(loc.alerts.isEmpty());

    const int starts = source->starts;
    loc.start();
    EXPECT_EQ(loc.alerts, QStringList{"Pathlark is not authorized to access your location."});
    EXPECT_EQ(source->starts, starts) << "no updates without authorisation";
    // Authorised again: updates start.
    loc.didChangeAuthorization(CurrentLocation::AUTHORIZATION_NOT_DETERMINED);
    EXPECT_EQ(source->starts, starts + 1);
}

TEST_F(CurrentLocationTest, AFailureWhileWiFiIsOffAsksForWiFiOnceAndPolls)
{
    FailingSource *source = nullptr;
    CurrentLocation::setSourceFactory([&source](QObject *parent) {
        source = new FailingSource(QGeoPositionInfoSource::ClosedError, parent);
        return source;
    });
    TestLocation loc;
    // With Wi-Fi on, a failure only logs.
    loc.start();
    ASSERT_TRUE(spinUntil([&] { return source->error() == QGeoPositionInfoSource::ClosedError; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(loc.alerts.isEmpty());

    // Off: one alert; the user opens the settings and the poll waits for Wi-Fi.
    loc.wifi = false;
    loc.answerFirst = true;
    loc.didFailWithError(QGeoPositionInfoSource::ClosedError, {});
    EXPECT_EQ(loc.alerts, QStringList{"Cannot Find Your Location"});
    ASSERT_TRUE(loc.m_wifi_repeater);
    loc.didFailWithError(QGeoPositionInfoSource::ClosedError, {}); // the poll runs: no alert
    EXPECT_EQ(loc.alerts.size(), 1);

    const int starts = source->starts;
    loc.wifi = true;
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(spinUntil([&] { return source->starts > starts; }, 5000));
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_FALSE(loc.m_wifi_repeater);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir xdg;
    g_xdg = &xdg;
    for (const char *name : {"cache", "state", "config"})
        QDir().mkpath(xdg.filePath(name));
    qputenv("XDG_CACHE_HOME", xdg.filePath("cache").toUtf8());
    qputenv("XDG_STATE_HOME", xdg.filePath("state").toUtf8());
    qputenv("XDG_CONFIG_HOME", xdg.filePath("config").toUtf8());
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
