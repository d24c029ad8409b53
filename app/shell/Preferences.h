// Preferences.shared(): the settings window with its panes, and the one place through which the
// rest of the application reads settings that belong to a pane. The accessors may be called
// from any thread: they read the settings snapshot the panes publish on the GUI thread. The
// shell's own panes are General, Trace and Ping, Desktop and Update; the features' panes (map,
// bandwidth) are those registered with the shell, placed among them in their order.
#pragma once

#include "SettingsWindow.h"
#include "ShellSettings.h"

#include <QList>
#include <QString>

class PreferencesGeneral;
class PreferencesTracePing;
class PreferencesDesktop;
class SparklePreferences;

class Preferences : public SettingsWindow, public ShellSettings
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

    // What the features read (see ShellSettings).
    bool resumeMonitors() const override;
    bool lanDiscovery() const override;
    void setMenubarDisplay(int type) override;
    int desktopProvider() const override;
    int desktopFillStyle() const override;
    QColor desktopFillColour() const override;
    QList<Choice> desktopChoices() const override;
    void chooseDesktopProvider(int provider) override;
    void refreshExternalAddress() override;
    int maskLength(int family) const override;
    void showPane(const QString &identifier) override;

private:
    Preferences();
    ~Preferences() override;

    // The features' panes, with how they load and save.
    struct FeaturePane {
        PreferencesPane *pane;
        std::function<void(PreferencesPane *)> load;
        std::function<void(PreferencesPane *)> save;
    };
    QList<FeaturePane> m_feature_panes;
};
