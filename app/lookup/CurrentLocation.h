// CurrentLocation::shared(): the user's own position, from Qt Positioning (GeoClue on a
// desktop), and its place, the nearest known place of the place grid. The geolocation service
// places the machine's own addresses there. Everything runs on the GUI thread except the Wi-Fi
// poll; other threads read the position through published().
#pragma once

#include <functional>
#include <memory>

#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QList>
#include <QObject>
#include <QString>

#include "GeoGrid.h"
#include "GeoLocation.h"
#include "Repeater.h"

class CurrentLocation : public QObject
{
    Q_OBJECT
public:
    // The authorisation states the service knows: Qt reports a refusal only as an access error.
    static constexpr int AUTHORIZATION_NOT_DETERMINED = 0;
    static constexpr int AUTHORIZATION_RESTRICTED = 1;
    static constexpr int AUTHORIZATION_DENIED = 2;
    static constexpr double DISTANCE_FILTER = 100.0; // metres of movement between updates
    static constexpr double WIFI_POLL = 0.1;         // seconds

    // What the service offers to other threads, published as one value.
    struct Position {
        bool have_location = false;
        LocationRec location; // latlong (degrees) and accuracy (km); netmask all zero
        bool have_place = false;
        PlaceRec place;
    };

    // GUI thread: the application's instance, made on first use.
    static CurrentLocation &shared();
    // Any thread: the position and place last published by the service.
    static Position published();

    // Makes the position source; the default is the system's (QGeoPositionInfoSource's default
    // source). Null when there is none: location services are then off.
    using SourceFactory = std::function<QGeoPositionInfoSource *(QObject *parent)>;
    static void setSourceFactory(SourceFactory factory);

    explicit CurrentLocation(QObject *parent = nullptr);
    ~CurrentLocation() override;

    // Whether Wi-Fi is up: the Wi-Fi layer says (set at start-up, before any instance starts;
    // called on the repeater's thread). Without it Wi-Fi counts as down.
    static void setWifiActive(std::function<bool()> active);

    virtual void alertWiFi();
    virtual void stop();
    virtual void start();
    virtual void startWiFiRepeater();
    virtual void wifiIsReady();
    bool useLocationServices();
    void alertLocationServices();
    void addPlacemark(const PlaceRec &placemark);

    // The position source's reports.
    void didUpdateLocations(const QList<QGeoPositionInfo> &locations);
    void didFailWithError(QGeoPositionInfoSource::Error error, const QString &description);
    void didChangeAuthorization(int status);

    QGeoPositionInfoSource *m_location_manager = nullptr;
    LocationRec m_location;
    PlaceRec m_place;
    bool m_have_location = false;
    bool m_have_place = false;
    bool m_wifi_alerted = false;
    std::unique_ptr<Repeater> m_wifi_repeater;
    int m_authorization = AUTHORIZATION_NOT_DETERMINED;
    bool m_updating = false;

protected:
    // A modal alert of the critical style; true when the first button was chosen.
    virtual bool runAlert(const QString &message, const QString &informative, const QString &first);
    // The place of a position: the nearest place the geolocation service knows.
    virtual std::optional<PlaceRec> reverseGeocode(LatLong where);
    // Whether Wi-Fi is up (the function set with setWifiActive).
    virtual bool wifiActive();
    // Opens the system's network or privacy settings, where a desktop offers them.
    virtual void openSystemSettings(const QString &panel);

private:
    void publish();
    QGeoCoordinate m_last_fix; // the last position taken, for the distance filter
};
