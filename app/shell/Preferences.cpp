// The settings window and its accessors.
#include "Preferences.h"

#include "BandwidthSettings.h"
#include "Bus.h"
#include "MapSettingsView.h"
#include "PreferencesDesktop.h"
#include "PreferencesGeneral.h"
#include "PreferencesTracePing.h"
#include "SettingsSnapshot.h"
#include "SparklePreferences.h"

#include "Bus.h"

#include <QCoreApplication>

namespace
{
Preferences *g_shared = nullptr;
}

Preferences &Preferences::shared()
{
    if (g_shared == nullptr) {
        g_shared = new Preferences;
        qAddPostRoutine(&Preferences::destroyShared);
    }
    return *g_shared;
}

bool Preferences::exists()
{
    return g_shared != nullptr;
}

void Preferences::destroyShared()
{
    delete g_shared;
    g_shared = nullptr;
}

Preferences::Preferences()
    : prefsGeneral(new PreferencesGeneral), prefsTracePing(new PreferencesTracePing),
      prefsDesktop(new PreferencesDesktop), prefsUpdate(new SparklePreferences),
      prefsMapSettings(new MapSettingsView), prefsBandwidth(new BandwidthSettings)
{
    setObjectName(QStringLiteral("Preferences"));
    // Toolbar order: General, Trace and Ping, (map settings, bandwidth: wired by their
    // windows), Desktop, Update.
    setPreferencesViewControllers(
        {prefsGeneral, prefsTracePing, prefsMapSettings, prefsBandwidth, prefsDesktop,
         prefsUpdate});
    titleAppearsTransparent = true;
    showToolbarSeparator = true;
    showToolbarItemsAsSegmentedControl = false;
    allowsVibrancy = false;
    centerToolbarItems = false;
}

Preferences::~Preferences() = default; // the panes' views are children of the stack

void Preferences::loadPreferences()
{
    prefsDesktop->load();
    prefsGeneral->load();
    prefsTracePing->load();
    // The map pane loaded its settings when it was made; it follows the map window's saves.
    AddListener(MAPSETTINGS_KEY, prefsMapSettings);
    // Wiring point: the map and bandwidth settings panes load here and listen on the bus for
    // their twin views' saves.
    prefsBandwidth->loadDefaults();
    AddListener(BANDWIDTHSETTINGS_KEY, prefsBandwidth);
}

void Preferences::savePreferences()
{
    prefsDesktop->save();
    prefsGeneral->save();
    prefsTracePing->save();
    prefsMapSettings->saveDefaults();
    // Wiring point: the map and bandwidth settings panes save here.
    prefsBandwidth->saveDefaults();
}

void Preferences::stopMenubar()
{
    prefsGeneral->stopStatusBar();
}

int Preferences::dnsTimeout()
{
    return SettingsSnapshot::current()->dnsTimeout;
}

QString Preferences::geoServer()
{
    return SettingsSnapshot::current()->geoServer;
}

int Preferences::menubarDisplay()
{
    return SettingsSnapshot::current()->menubarDisplay;
}

void ShowSettings(const QString &pane)
{
    if (pane.isEmpty()) {
        Preferences::shared().showPreferences();
    } else {
        Preferences::shared().showPreferences(pane);
    }
}
