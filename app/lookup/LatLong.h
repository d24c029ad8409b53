// Geographic positions and rectangles in degrees, and showing a position on the user's maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <QString>
#include <QStringList>
#include <QUrl>

// Which maps show_on_map opens: the in-app map, Apple's and Google's web maps.
struct MapChoices {
    bool pathlark = false;
    bool apple = false;
    bool google = false;
};

struct LatLong {
    double m_lat = 0; // degrees, north positive
    double m_lng = 0; // degrees, east positive

    LatLong() = default;
    LatLong(double lat, double lng) : m_lat(lat), m_lng(lng) {}

    // Wrapped into -90...90 and -180...180 (both bounds kept). A coordinate that is not finite
    // is returned as it is: wrapping cannot bring it into range.
    LatLong normalised() const;
    // Both coordinates finite and within -90...90 and -180...180.
    bool isValid() const;

    // Equal when each coordinate is identical or differs by less than 0.00005 degrees.
    bool operator==(const LatLong &other) const;
    bool operator!=(const LatLong &other) const { return !(*this == other); }
    // The library's hash32 over the two exact doubles, so equal positions may hash apart.
    size_t hashValue() const;

    // The position as "%.4f,%.4f", latitude first.
    QString pairText() const;

    // Shows the position on every map the user has chosen (main thread only). accuracy is the
    // radius drawn by the in-app map.
    void show_on_map(bool satellite, const QStringList &labels, double accuracy) const;

    // The web-map addresses; each label is encoded as a query component, so "&", "=" or "#" in a
    // label cannot start another parameter.
    QUrl appleMapURL(bool satellite, const QStringList &labels) const;
    QUrl googleMapURL(bool satellite) const;

    // Set by the trace and ping settings pane: the live state of its three map check boxes.
    static void setMapChoiceSource(std::function<MapChoices()> source);
    // Set by the map subsystem: shows a position in the in-app map window.
    static void setInAppMap(
        std::function<void(bool satellite, LatLong where, QStringList labels, double accuracy)>
            show);

private:
    void do_show_apple(bool satellite, const QStringList &labels) const;
    void do_show_google(bool satellite) const;
};

size_t qHash(const LatLong &ll, size_t seed = 0);

template <> struct std::hash<LatLong> {
    size_t operator()(const LatLong &ll) const { return ll.hashValue(); }
};

// A rectangle of degrees: origin is the corner at its western edge.
struct LLRect {
    LatLong origin;
    double width = 0;  // degrees of longitude, eastward from the origin
    double height = 0; // degrees of latitude

    // A new rectangle wrapped into range; an eastern edge past 180 moves the origin west of -180.
    // Values that are not finite are left as they are.
    LLRect normalise() const;
};
