// The settings that threads other than the GUI thread read (name-lookup time limit, location
// server, menu-bar display, location masks, tool run settings), as one immutable snapshot. The
// panes publish a new one on the GUI thread at every change of these controls; readers take the
// current one without waiting for the GUI thread.
#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

using SettingsGroup = QHash<QString, int>;

struct SettingsSnapshot {
    int dnsTimeout = 5000;
    QString geoServer;
    int menubarDisplay = 1;
    int ipv4Mask = 24;
    int ipv6Mask = 64;
    SettingsGroup trace;
    SettingsGroup tracenumbers;
    SettingsGroup ping;
    SettingsGroup pingnumbers;

    // Takes the current snapshot (any thread).
    static std::shared_ptr<const SettingsSnapshot> current();
    // Publishes a copy of the current snapshot changed by `edit` (GUI thread).
    static void update(const std::function<void(SettingsSnapshot &)> &edit);
};
