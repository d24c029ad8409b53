// The lsof listing read through the privileged helper: the TCP and UDP passes of
// "/usr/bin/lsof -Pan -i tcp|udp", run by the helper with an argument vector (no shell), and
// their records read with the lsof parser.
#pragma once

#include "lsof_parser.h"

#include <QString>

#include <vector>

namespace LsofListing
{

// The helper's command line of one pass ("tcp" or "udp").
QString commandLine(const QString &protocol);
// The connected TCP sockets; none when the helper is not connected or lsof found nothing.
std::vector<LsofTcpRecord> tcp();
// The UDP sockets with a known port.
std::vector<LsofUdpRecord> udp();

} // namespace LsofListing
