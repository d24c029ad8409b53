// The local network layer's registrations with the shell.
#include "LocalNetworkInstall.h"

#include "CurrentLocation.h"
#include "LocalNetworkWindow.h"
#include "Shell.h"
#include "WiFi.h"
#include "WiFiMonitor.h"

#include <QObject>

void installLocalNetwork()
{
    Shell &shell = Shell::shared();
    shell.registerWindow(QStringLiteral("LOCALNETWORK_WindowVisible"), QObject::tr("Local Network"),
                         [] { return LocalNetworkWindow::showLocalNetworkWindow(); });
    shell.registerWindow(QStringLiteral("WIFIMONITOR_WindowVisible"), QObject::tr("Wi-Fi Monitor"),
                         [] { return WiFiMonitor::showWiFiMonitor(); });
    CurrentLocation::setWifiActive([] { return WiFi::shared().isActive(); });
}
