// Geographic positions and rectangles in degrees, and the web-map addresses.
#include "LatLong.h"

#include <cmath>
#include <utility>

#include "Files.h"
#include "nadr_flow.h"

namespace
{

constexpr double k_tolerance = 0.00005;

// Brings x into [-half, half] by whole periods; fmod keeps this exact and bounded for values
// far out of range, where subtracting one period at a time would never finish.
double wrap_closed(double x, double half, double period)
{
    if (!std::isfinite(x))
        return x;
    if (x > half) {
        double r = std::fmod(x - half, period); // [0, period)
        return r == 0 ? half : r - half;
    }
    if (x < -half) {
        double r = std::fmod(x + half, period); // (-period, 0]
        return r == 0 ? -half : r + half;
    }
    return x;
}

// Brings x into [-half, half) by whole periods.
double wrap_halfopen(double x, double half, double period)
{
    if (!std::isfinite(x) || (x >= -half && x < half))
        return x;
    double r = std::fmod(x + half, period);
    if (r < 0)
        r += period;
    double out = r - half;
    if (out >= half) // r so close to period that the sum rounded up
        out -= period;
    return out;
}

// Brings a positive extent above limit down into (0, limit] by whole limits.
double reduce_extent(double x, double limit)
{
    if (!std::isfinite(x) || x <= limit)
        return x;
    double r = std::fmod(x, limit);
    return r == 0 ? limit : r;
}

bool coordinate_equal(double a, double b)
{
    return a == b || std::fabs(a - b) < k_tolerance;
}

std::function<MapChoices()> &choice_source()
{
    static std::function<MapChoices()> source;
    return source;
}

std::function<void(bool, LatLong, QStringList, double)> &in_app_map()
{
    static std::function<void(bool, LatLong, QStringList, double)> show;
    return show;
}

} // namespace

LatLong LatLong::normalised() const
{
    return LatLong(wrap_closed(m_lat, 90, 180), wrap_closed(m_lng, 180, 360));
}

bool LatLong::isValid() const
{
    return std::isfinite(m_lat) && std::isfinite(m_lng) && m_lat >= -90 && m_lat <= 90 &&
           m_lng >= -180 && m_lng <= 180;
}

bool LatLong::operator==(const LatLong &other) const
{
    return coordinate_equal(m_lat, other.m_lat) && coordinate_equal(m_lng, other.m_lng);
}

size_t LatLong::hashValue() const
{
    struct ll_hashkey {
        double lat;
        double lng;
    } key{m_lat, m_lng};
    static_assert(sizeof(ll_hashkey) == 16);
    return static_cast<size_t>(static_cast<uint32_t>(hash32(&key, sizeof key)));
}

size_t qHash(const LatLong &ll, size_t seed)
{
    return ll.hashValue() ^ seed;
}

QString LatLong::pairText() const
{
    return QString::asprintf("%.4f,%.4f", m_lat, m_lng);
}

QUrl LatLong::appleMapURL(bool satellite, const QStringList &labels) const
{
    QByteArray text = "http://maps.apple.com/?ll=" + pairText().toLatin1();
    if (labels.isEmpty()) {
        text += "&q=Marker";
    } else {
        QByteArrayList encoded;
        for (const QString &label : labels)
            encoded << QUrl::toPercentEncoding(label);
        text += "&q=" + encoded.join(",%20");
    }
    text += "&spn=0.1,0.1";
    text += satellite ? "&t=k" : "&t=m";
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

QUrl LatLong::googleMapURL(bool satellite) const
{
    const QByteArray pair = pairText().toLatin1();
    QByteArray text = "https://www.google.com/maps/place/" + pair + "/@" + pair + ",10z";
    if (satellite)
        text += "/data=!3m1!1e3";
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

void LatLong::do_show_apple(bool satellite, const QStringList &labels) const
{
    openurl(appleMapURL(satellite, labels));
}

void LatLong::do_show_google(bool satellite) const
{
    openurl(googleMapURL(satellite));
}

void LatLong::show_on_map(bool satellite, const QStringList &labels, double accuracy) const
{
    // A position that is not on the globe has no map to show.
    if (!isValid())
        return;
    const MapChoices choices = choice_source() ? choice_source()() : MapChoices{};
    if (choices.pathlark && in_app_map())
        in_app_map()(satellite, *this, labels, accuracy);
    if (choices.apple)
        do_show_apple(satellite, labels);
    if (choices.google)
        do_show_google(satellite);
}

void LatLong::setMapChoiceSource(std::function<MapChoices()> source)
{
    choice_source() = std::move(source);
}

void LatLong::setInAppMap(std::function<void(bool, LatLong, QStringList, double)> show)
{
    in_app_map() = std::move(show);
}

LLRect LLRect::normalise() const
{
    LLRect r = *this;
    r.width = reduce_extent(r.width, 360);
    r.height = reduce_extent(r.height, 90);
    double &lng = r.origin.m_lng;
    lng = wrap_halfopen(lng, 180, 360);
    // Keep the eastern edge within range; width is at most 360 here, so two steps suffice.
    if (std::isfinite(lng) && std::isfinite(r.width)) {
        for (int i = 0; i < 3 && lng + r.width > 180; ++i)
            lng -= 360;
    }
    r.origin.m_lat = wrap_halfopen(r.origin.m_lat, 90, 180);
    return r;
}
