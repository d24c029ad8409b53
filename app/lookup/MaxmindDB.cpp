// The application's side of the GeoLite2 City reader.
#include "MaxmindDB.h"

std::optional<QString> MaxmindDB::lookup(nadr address)
{
    char buffer[MMDB_ANSWER_SIZE] = {};
    if (mmdb_lookup(buffer, sizeof buffer, address) != 0)
        return std::nullopt;
    QString answer = QString::fromUtf8(buffer);
    if (answer.count(u'|') != 8)
        return std::nullopt;
    return answer;
}
