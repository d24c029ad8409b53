// Live Wi-Fi scans: NL80211_CMD_TRIGGER_SCAN needs CAP_NET_ADMIN, so the helper starts them for
// the application, on interfaces that nl80211 itself lists, and answers at once.
#pragma once

#include <string>

namespace helper
{
// Starts a scan on ifname. Empty on success, otherwise the reason (nl80211 absent, the name is
// not a Wi-Fi interface, the kernel's refusal).
std::string triggerWifiScan(const std::string &ifname);
} // namespace helper
