// The settings of the shell's own panes (General, Desktop, Trace and Ping) that windows of the
// features read, and the way to the settings window. The settings window provides them once it
// exists; before that (and in a layer tested without the shell) there is none, and callers use
// the panes' unloaded values. GUI thread only; other threads read SettingsSnapshot.
#pragma once

#include <QColor>
#include <QList>
#include <QString>

// "desktopPrefs": the desktop settings changed, or the screens did.
extern const QString DESKTOP_PREFS_KEY;

// The bus payload of DESKTOP_PREFS_KEY; listeners read the settings themselves.
struct PreferencesDesktopUpdate {
    bool updated = true;
};

class ShellSettings
{
public:
    // Desktop picture providers (the Desktop pane's choice).
    static constexpr int kProviderDefault = 1024;
    static constexpr int kProviderMap = 1025;
    static constexpr int kProviderLocalNetwork = 1026;
    static constexpr int kProviderTreemap = 1027;

    // The settings window, once made; null before.
    static ShellSettings *shared();

    // General: monitors start when their window opens; local hosts are discovered.
    virtual bool resumeMonitors() const = 0;
    virtual bool lanDiscovery() const = 0;
    // The menu-bar item's display type (0 icon, 1 bandwidth, 2 graph), chosen from the item.
    virtual void setMenubarDisplay(int type) = 0;

    // Desktop: the provider of the desktop picture and how the picture fills the screen.
    virtual int desktopProvider() const = 0;
    virtual int desktopFillStyle() const = 0;
    virtual QColor desktopFillColour() const = 0;
    // The choices, in provider order from kProviderDefault: their text and whether they can
    // be chosen now.
    struct Choice {
        QString text;
        bool enabled = false;
    };
    virtual QList<Choice> desktopChoices() const = 0;
    // Chooses a provider (from the menu-bar item) and saves the choice.
    virtual void chooseDesktopProvider(int provider) = 0;

    // Asks the public-address service again, even for the same service address.
    virtual void refreshExternalAddress() = 0;

    // Trace and Ping: the prefix length of location masks for that address family.
    virtual int maskLength(int family) const = 0;

    // Shows the settings window, at the pane with that identifier when one is given.
    virtual void showPane(const QString &identifier) = 0;

protected:
    ShellSettings();
    virtual ~ShellSettings();
};

// Shows the settings window (for panels that offer a way to the settings), at the pane with
// that identifier when one is given; nothing without a settings window.
void ShowSettings(const QString &pane = QString());
