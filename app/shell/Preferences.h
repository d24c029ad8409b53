// Preferences.shared(): the settings window with its panes, and the one place through which the
// rest of the application reads settings that belong to a pane. The accessors may be called
// from any thread: they read the settings snapshot the panes publish on the GUI thread.
#pragma once

#include "SettingsWindow.h"

#include <QString>

class PreferencesGeneral;
class PreferencesTracePing;
class PreferencesDesktop;
class SparklePreferences;
class MapSettingsView;
class BandwidthSettings;

class Preferences : public SettingsWindow
{
    Q_OBJECT
public:
    // Made on first use, on the GUI thread; lives until the application object goes.
    static Preferences &shared();
    // True once shared() has made the window.
    static bool exists();
    // Drops the window (tests, and the application object's end).
    static void destroyShared();

    PreferencesGeneral *prefsGeneral;
    PreferencesTracePing *prefsTracePing;
    PreferencesDesktop *prefsDesktop;
    SparklePreferences *prefsUpdate;
    MapSettingsView *prefsMapSettings;
    BandwidthSettings *prefsBandwidth;

    // Loads every pane's stored settings (once, at start-up).
    void loadPreferences();
    // Saves every pane (at quit).
    void savePreferences();
    // Removes the menu-bar item when one is shown.
    void stopMenubar();

    // Any thread.
    static int dnsTimeout();
    static QString geoServer();
    static int menubarDisplay();

private:
    Preferences();
    ~Preferences() override;
};

// Shows the settings window (for panels that offer a way to the settings), at the pane with
// that identifier when one is given.
void ShowSettings(const QString &pane = QString());
