// The lsof listing through the helper.
#include "LsofListing.h"

#include "Constants.h"
#include "PathlarkHelper.h"

namespace LsofListing
{

QString commandLine(const QString &protocol)
{
    // LSOF is on the helper's allow-list with exactly these arguments.
    return QStringLiteral("EXECUTE ") + LSOF + QLatin1Char(' ') +
           lsof_arguments(protocol).join(QLatin1Char(' '));
}

// The reply is the helper's status text with the listing behind it: "Success: " lands on the
// header line, which the record readers skip like every line that is no record. lsof exits 1
// when it finds no socket, so a "Failed(1): " reply holds no records either.
// A listing the helper cut at its output limit ends in a cut line, which could read as another
// socket (":5353" cut to ":53"): that line is dropped, never parsed as if whole.
QString listing(const QString &protocol)
{
    bool truncated = false;
    QString text = PathlarkHelper::shared().send(commandLine(protocol), &truncated);
    if (truncated)
        text.truncate(std::max<qsizetype>(0, text.lastIndexOf(QLatin1Char('\n'))));
    return text;
}

std::vector<LsofTcpRecord> tcp()
{
    return lsof_tcp_records(listing(QStringLiteral("tcp")));
}

std::vector<LsofUdpRecord> udp()
{
    return lsof_udp_records(listing(QStringLiteral("udp")));
}

} // namespace LsofListing
