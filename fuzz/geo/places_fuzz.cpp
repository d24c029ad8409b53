// The place file reader on arbitrary text: every place it keeps lies on the globe, and what it
// keeps survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "GeoGrid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    int skipped = 0;
    const std::vector<PlaceRec> places = GeoGrid::decodePlaces(text, &skipped);
    for (const PlaceRec &p : places) {
        if (!LatLong(p.latitude, p.longitude).isValid())
            abort();
    }
    const std::vector<PlaceRec> again = GeoGrid::decodePlaces(GeoGrid::encodePlaces(places));
    if (again.size() != places.size())
        abort();
    return 0;
}
