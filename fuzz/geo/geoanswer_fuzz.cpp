// The geolocation answer reader on arbitrary text: an answer it accepts has a country code and
// a finite position on the globe, and a non-negative finite accuracy.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "GeoLocation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    nadr addr{};
    addr.family = AF_INET;
    LocationRec rec;
    PlaceRec place;
    if (GeoLocation::parse_geoip(addr, 24, text, rec, &place))
        return 0;
    if (!rec.latlong.isValid() || !std::isfinite(rec.accuracy) || rec.accuracy < 0)
        abort();
    if (place.country_code.isEmpty() || place.latitude != rec.latlong.m_lat ||
        place.longitude != rec.latlong.m_lng)
        abort();
    return 0;
}
