// The shared text constants.
#include "Constants.h"

#include "HelperWire.h"
#include "Logger.h"

#include <QCoreApplication>
#include <QFileInfo>

const QString &BUNDLE()
{
    static const QString path = QCoreApplication::instance() != nullptr
                                    ? QCoreApplication::applicationDirPath()
                                    : QString();
    return path;
}

const QString HELPERID = QString::fromLatin1(helperwire::kHelperId);

const QString ARP = QStringLiteral("/usr/sbin/arp");
const QString DIG = QStringLiteral("/usr/bin/dig");
const QString HOST = QStringLiteral("/usr/bin/host");
const QString IFCONFIG = QStringLiteral("/usr/sbin/ifconfig");
const QString LSOF = QStringLiteral("/usr/bin/lsof");
const QString NDP = QStringLiteral("/usr/sbin/ip");
const QString NETSTAT = QStringLiteral("/usr/bin/netstat");
const QString TCPDUMP = QStringLiteral("/usr/bin/tcpdump");
const QString WHOIS = QStringLiteral("/usr/bin/whois");
const QString KILLALL = QStringLiteral("/usr/bin/killall");
const QString PGREP = QStringLiteral("/usr/bin/pgrep");
const QString MAN = QStringLiteral("/usr/bin/man");
const QString NFACCTD = QStringLiteral("/usr/sbin/nfacctd");

QStringList toolPaths()
{
    return {ARP,     DIG,   HOST,    IFCONFIG, LSOF, NDP,    NETSTAT,
            TCPDUMP, WHOIS, KILLALL, PGREP,    MAN,  NFACCTD};
}

QStringList checkToolPaths()
{
    QStringList missing;
    for (const QString &path : toolPaths())
        if (!QFileInfo(path).isExecutable()) {
            missing << path;
            log(QStringLiteral("tool missing or not executable: ") + path);
        }
    return missing;
}
