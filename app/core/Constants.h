// The text constants the whole application shares: the application's path, the helper's
// identifier and the absolute paths of the system tools it runs (Debian 12 locations).
#pragma once

#include <QString>
#include <QStringList>

// The application executable's directory (Linux has no bundles).
const QString &BUNDLE();
// The helper's identifier: its socket, unit and program name.
extern const QString HELPERID;

extern const QString ARP;
extern const QString DIG;
extern const QString HOST;
extern const QString IFCONFIG;
extern const QString LSOF;
// Neighbours and routes come from iproute2 on Linux (ndp and route do not exist).
extern const QString NDP;
extern const QString NETSTAT;
extern const QString TCPDUMP;
extern const QString WHOIS;
extern const QString KILLALL;
extern const QString PGREP;
extern const QString MAN;
extern const QString NFACCTD;

// Every tool path above.
QStringList toolPaths();
// The tool paths that are not executable here; each is logged.
QStringList checkToolPaths();
