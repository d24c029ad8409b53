// The user's position over Qt Positioning. Qt has no distance filter and no authorisation
// callback: positions closer than DISTANCE_FILTER to the last one taken are dropped here, and an
// access error is the refusal (it clears the position and counts as a change to "denied").
#include "CurrentLocation.h"

#include <cmath>
#include <mutex>

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>

#include "Logger.h"
#include "MainThread.h"

namespace
{
std::mutex s_publishedLock;
CurrentLocation::Position s_published; // guarded by s_publishedLock
const CurrentLocation *s_publisher = nullptr;

std::mutex s_factoryLock;
CurrentLocation::SourceFactory s_factory; // guarded by s_factoryLock
} // namespace

CurrentLocation &CurrentLocation::shared()
{
    static CurrentLocation *instance = new CurrentLocation(QCoreApplication::instance());
    return *instance;
}

CurrentLocation::Position CurrentLocation::published()
{
    std::lock_guard hold(s_publishedLock);
    return s_published;
}

void CurrentLocation::setSourceFactory(SourceFactory factory)
{
    std::lock_guard hold(s_factoryLock);
    s_factory = std::move(factory);
}

CurrentLocation::CurrentLocation(QObject *parent) : QObject(parent) {}

CurrentLocation::~CurrentLocation()
{
    if (m_wifi_repeater)
        m_wifi_repeater->stop();
    m_wifi_repeater.reset();
    if (m_location_manager != nullptr) {
        m_location_manager->disconnect(this);
        m_location_manager->stopUpdates();
    }
    std::lock_guard hold(s_publishedLock);
    if (s_publisher == this) {
        s_published = Position();
        s_publisher = nullptr;
    }
}

void CurrentLocation::publish()
{
    std::lock_guard hold(s_publishedLock);
    s_published = Position{m_have_location, m_location, m_have_place, m_place};
    s_publisher = this;
}

bool CurrentLocation::useLocationServices()
{
    if (m_authorization == AUTHORIZATION_RESTRICTED || m_authorization == AUTHORIZATION_DENIED) {
        alertLocationServices();
        return false;
    }
    if (m_location_manager == nullptr) {
        SourceFactory factory;
        {
            std::lock_guard hold(s_factoryLock);
            factory = s_factory;
        }
        QGeoPositionInfoSource *source =
            factory ? factory(this) : QGeoPositionInfoSource::createDefaultSource(this);
        if (source == nullptr) {
            alertLocationServices();
            return false;
        }
        m_location_manager = source;
        connect(source, &QGeoPositionInfoSource::positionUpdated, this,
                [this](const QGeoPositionInfo &info) { didUpdateLocations({info}); });
        connect(source, &QGeoPositionInfoSource::errorOccurred, this,
                [this, source](QGeoPositionInfoSource::Error error) {
                    didFailWithError(error, source->sourceName());
                });
    }
    return true;
}

void CurrentLocation::start()
{
    if (m_have_location)
        return;
    if (!useLocationServices()) {
        stop();
        return;
    }
    m_location_manager->setPreferredPositioningMethods(
        QGeoPositionInfoSource::AllPositioningMethods);
    m_location_manager->stopUpdates();
    m_last_fix = QGeoCoordinate();
    m_location_manager->startUpdates();
    m_updating = true;
}

void CurrentLocation::stop()
{
    if (m_wifi_repeater) {
        m_wifi_repeater->stop();
        m_wifi_repeater.reset();
    }
    m_have_location = false;
    m_have_place = false;
    publish();
    if (m_location_manager != nullptr) {
        m_location_manager->stopUpdates();
        m_updating = false;
    }
}

void CurrentLocation::didUpdateLocations(const QList<QGeoPositionInfo> &locations)
{
    if (locations.isEmpty())
        return;
    const QGeoPositionInfo &last = locations.last();
    const QGeoCoordinate c = last.coordinate();
    if (!last.isValid() || !c.isValid() || !std::isfinite(c.latitude()) ||
        !std::isfinite(c.longitude()))
        return;
    // Updates come every DISTANCE_FILTER metres of movement.
    if (m_have_location && m_last_fix.isValid() && m_last_fix.distanceTo(c) < DISTANCE_FILTER)
        return;
    m_last_fix = c;
    m_location = LocationRec();
    m_location.latlong = LatLong(c.latitude(), c.longitude()).normalised();
    const double metres = last.hasAttribute(QGeoPositionInfo::HorizontalAccuracy)
                              ? last.attribute(QGeoPositionInfo::HorizontalAccuracy)
                              : 0.0;
    m_location.accuracy = std::isfinite(metres) && metres > 0 ? metres / 1000.0 : 0.0;
    m_have_location = true;
    publish();
    if (const std::optional<PlaceRec> place = reverseGeocode(m_location.latlong))
        addPlacemark(*place);
}

void CurrentLocation::addPlacemark(const PlaceRec &placemark)
{
    m_place = PlaceRec{m_location.latlong.m_lat, m_location.latlong.m_lng, placemark.country_code,
                       placemark.country_name,   placemark.region,         placemark.city,
                       placemark.postal_code};
    m_have_place = true;
    publish();
}

void CurrentLocation::didFailWithError(QGeoPositionInfoSource::Error error,
                                       const QString &description)
{
    static const char *const names[] = {"access denied", "source closed", "unknown source",
                                        "no error", "update time-out"};
    const int e = int(error);
    const QString text = e >= 0 && e < 5 ? QString::fromLatin1(names[e]) : QString::number(e);
    log(QStringLiteral("locationManager didFailWithError error: ") + text +
            (description.isEmpty() ? QString() : QStringLiteral(" (") + description + u')'),
        Logger::TMP_LOG);
    if (error == QGeoPositionInfoSource::NoError)
        return;
    if (error == QGeoPositionInfoSource::AccessError) {
        m_have_location = false;
        m_have_place = false;
        publish();
        // Qt's only word of a refusal: the authorisation is now "denied".
        if (m_authorization != AUTHORIZATION_DENIED)
            didChangeAuthorization(AUTHORIZATION_DENIED);
        return;
    }
    if (m_location_manager != nullptr && !wifiActive() && !m_wifi_repeater) {
        stop();
        alertWiFi();
    }
}

void CurrentLocation::didChangeAuthorization(int status)
{
    log(QStringLiteral("locationManager didChangeAuthorization status: ") + QString::number(status),
        Logger::TMP_LOG);
    m_authorization = status;
    if (status == AUTHORIZATION_RESTRICTED || status == AUTHORIZATION_DENIED)
        stop();
    else
        start();
}

void CurrentLocation::alertWiFi()
{
    if (m_wifi_alerted)
        return;
    m_wifi_alerted = true;
    const bool open =
        runAlert(tr("Cannot Find Your Location"),
                 tr("Turn on Wi-Fi to allow Pathlark to determine your current location via "
                    "Location Services."),
                 tr("Open Network Settings"));
    if (open) {
        openSystemSettings(QStringLiteral("wifi"));
        startWiFiRepeater();
    } else if (m_wifi_repeater) {
        m_wifi_repeater->stop();
        m_wifi_repeater.reset();
    }
    m_wifi_alerted = false;
}

void CurrentLocation::startWiFiRepeater()
{
    if (m_wifi_repeater) {
        m_wifi_repeater->stop();
        m_wifi_repeater.reset();
    }
    m_wifi_repeater = std::make_unique<Repeater>(QStringLiteral("org.pathlark.wifi.repeater"));
    const QPointer<CurrentLocation> self(this);
    m_wifi_repeater->start(WIFI_POLL, [this, self] {
        if (!wifiActive())
            return;
        // Wi-Fi is up: the rest happens on the GUI thread, where the source lives.
        main_async([self] {
            if (!self.isNull())
                self->wifiIsReady();
        });
    });
}

void CurrentLocation::wifiIsReady()
{
    if (!wifiActive() || !m_wifi_repeater)
        return;
    m_wifi_repeater->stop();
    m_wifi_repeater.reset();
    start();
}

void CurrentLocation::alertLocationServices()
{
    const bool open = runAlert(tr("Pathlark is not authorized to access your location."),
                               tr("To allow Pathlark to determine your current location, use "
                                  "Privacy settings in System Preferences."),
                               tr("Open Privacy Settings"));
    if (open)
        openSystemSettings(QStringLiteral("location"));
}

bool CurrentLocation::runAlert(const QString &message, const QString &informative,
                               const QString &first)
{
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(informative);
    QPushButton *open = box.addButton(first, QMessageBox::AcceptRole);
    box.addButton(tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(open);
    box.exec();
    return box.clickedButton() == open;
}

std::optional<PlaceRec> CurrentLocation::reverseGeocode(LatLong where)
{
    return GeoLocation::shared().nearest(where);
}

namespace
{
std::function<bool()> &wifiActiveFunction()
{
    static std::function<bool()> f;
    return f;
}
} // namespace

bool CurrentLocation::wifiActive()
{
    const std::function<bool()> &active = wifiActiveFunction();
    return active ? active() : false;
}

void CurrentLocation::setWifiActive(std::function<bool()> active)
{
    wifiActiveFunction() = std::move(active);
}

void CurrentLocation::openSystemSettings(const QString &panel)
{
    // GNOME's settings have a page per panel; elsewhere NetworkManager's editor for Wi-Fi.
    const QString gnome = QStringLiteral("/usr/bin/gnome-control-center");
    const QString nm = QStringLiteral("/usr/bin/nm-connection-editor");
    if (QFileInfo(gnome).isExecutable())
        QProcess::startDetached(gnome, {panel});
    else if (panel == QLatin1String("wifi") && QFileInfo(nm).isExecutable())
        QProcess::startDetached(nm, {});
    else
        log(QStringLiteral("No system settings to open for: ") + panel);
}
