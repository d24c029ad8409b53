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
std::vector<LsofTcpRecord> tcp()
{
    return lsof_tcp_records(PathlarkHelper::shared().send(commandLine(QStringLiteral("tcp"))));
}

std::vector<LsofUdpRecord> udp()
{
    return lsof_udp_records(PathlarkHelper::shared().send(commandLine(QStringLiteral("udp"))));
}

} // namespace LsofListing
