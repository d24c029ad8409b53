// The Location tool: masks the resolved address to the geolocation prefix length of the
// settings, asks the geolocation service for that network again and again until it answers,
// the time limit passes or the user stops, and reports latitude, longitude, accuracy and place;
// a found position can also be shown on the user's maps.
#pragma once

#include "GeoLocation.h"
#include "TraceRoute.h"

#include <QString>

#include <functional>
#include <memory>

// The options of one location run (per window, read from the panel before each run).
struct location_opts {
    int timeout_secs = 10;
    bool show_google = true; // also show a found position on the maps
    QString hostName;        // as entered, printed in the report
};

extern const QString location_opts_key;

class Location
{
public:
    // Pause between attempts that found nothing.
    static constexpr int64_t ATTEMPT_PAUSE_USECS = 100000;

    // What the tool asks: the prefix length and the location (TraceLookups' seam), the place's
    // name, and where a found position is shown.
    struct Services {
        TraceLookups lookups;
        std::function<QString(const LocationRec &)> place;
        std::function<void(const LatLong &, const QStringList &labels, double accuracy)> show;
        static Services shared();
    };

    Location(TraceContext context, std::shared_ptr<location_opts> opts,
             Services services = Services::shared());

    // Writes the report and returns; attempts counts what this run asked.
    void doLocation(nadr address);
    int attempts() const { return m_attempts; }

    // The window's dispatch-table entry for the Location tool.
    static void registerTool();

private:
    // Waits up to usecs on the run condition; false once the run has stopped.
    bool pause(int64_t usecs);

    TraceContext m_ctx;
    std::shared_ptr<location_opts> m_opts;
    Services m_services;
    int m_attempts = 0;
};
