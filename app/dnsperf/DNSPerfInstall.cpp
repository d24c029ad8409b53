// The DNS server benchmark's registrations with the shell.
#include "DNSPerfInstall.h"

#include "DNSServerPerf.h"
#include "Shell.h"

#include <QObject>

void installDNSPerf()
{
    Shell::shared().registerWindow(QStringLiteral("DNSSERVERPERF_WindowVisible"),
                                   QObject::tr("DNS Server Benchmark"), [] {
                                       DNSServerPerf::showDNSServerPerf();
                                       return static_cast<QWidget *>(DNSServerPerf::shared());
                                   });
}
