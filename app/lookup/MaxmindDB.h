// The application's side of the GeoLite2 City reader: keeping the database file in the cache
// directory up to date, opening it, and answers as text for the geolocation service.
#pragma once

#include <functional>
#include <optional>

#include <QString>

#include "mmdb.h"

// Where a refresh downloads the database from: an address and, for MaxMind's own service, the
// account and licence key. All three are settings; the update script never holds any of them.
struct MmdbSource {
    QString url;
    QString account;
    QString key;
};

class MaxmindDB
{
public:
    // The refresh choices: the item indexes of the settings pane's update pop-up.
    static constexpr int MMDB_UPDATE_NEVER = 0;
    static constexpr int MMDB_UPDATE_WEEKLY = 1;
    static constexpr int MMDB_UPDATE_MONTHLY = 2;

    static inline const QString DB_NAME = QStringLiteral("GeoLite2-City.mmdb");
    static inline const QString SCRIPT_NAME = QStringLiteral("mmdbupdate.sh");
    // MaxMind's GeoLite2 City download (a tar.gz; HTTP basic authentication with the account
    // and licence key).
    static inline const QString DEFAULT_URL = QStringLiteral(
        "https://download.maxmind.com/geoip/databases/GeoLite2-City/download?suffix=tar.gz");

    // Closes the reader; unless neither enabled nor force_update is set, makes sure the cache
    // directory holds a database (the bundled one when there is none), refreshes it when it is
    // older than interval allows or when force_update is set, and opens it. A refresh never
    // touches the file in use until the new one has been checked: the download goes to a
    // temporary directory, must open as a database, and is then renamed over the old one.
    // MMDB_UPDATE_NEVER never refreshes a file that is there. Once `stopped` says so the copy of
    // the bundled database ends between its chunks (and leaves no file), a refresh's download
    // ends (its processes ended, nothing of it left, the old file kept), and nothing further is
    // done.
    static void setup(bool enabled, bool force_update, int interval,
                      const std::function<bool()> &stopped = {});

    // The nine-field answer for address, or nothing when the database has none (or no database
    // is open). The buffer holds the longest answer, so no field is ever cut off.
    static std::optional<QString> lookup(nadr address);

    // Sets where refreshes download from (the settings pane, whenever its settings change).
    static void setSource(const MmdbSource &source);
    static MmdbSource source();

    // The refresh age in days for an interval; none for "never".
    static std::optional<int> refreshAge(int interval);

private:
    static bool refresh(const QString &cacheDir, const QString &path,
                        const std::function<bool()> &stopped);
};
