// The application's side of the GeoLite2 City reader: answers as text for the geolocation
// service.
#pragma once

#include <optional>

#include <QString>

#include "mmdb.h"

class MaxmindDB
{
public:
    // The nine-field answer for address, or nothing when the database has none (or no database
    // is open). The buffer holds the longest answer, so no field is ever cut off.
    static std::optional<QString> lookup(nadr address);
};
