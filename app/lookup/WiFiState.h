// Whether this machine has an active Wi-Fi link, read from sysfs: an interface with a
// "wireless" directory or a "phy80211" link under /sys/class/net that is up with carrier.
#pragma once

#include <QString>

namespace WiFi
{
// Any wireless interface up and running with carrier.
bool isActive();
// The same over another sysfs tree (tests).
bool isActive(const QString &classNetDir);
} // namespace WiFi
