// The world map's registrations with the shell.
#include "MapInstall.h"

#include "MapKitWindow.h"
#include "MapSettingsView.h"
#include "MapWindow.h"
#include "ProtocolColours.h"
#include "Shell.h"

#include <QObject>

void installMap()
{
    MapKitWindow::installInAppMap();
    Shell::shared().registerWindow(QStringLiteral("MAP_WindowVisible"), QObject::tr("World Map"),
                                   [] { return static_cast<QWidget *>(MapWindow::showMapWindow()); });
    installMapSettingsPane();
}

void installMapSettingsPane()
{
    Shell &shell = Shell::shared();
    // Toolbar place: after Trace and Ping. The pane loaded its settings when it was made; it
    // follows the map window's saves.
    shell.registerPane({30, [] { return static_cast<PreferencesPane *>(MapSettingsView::pane()); },
                        [](PreferencesPane *pane) {
                            AddListener(MAPSETTINGS_KEY, static_cast<MapSettingsView *>(pane));
                        },
                        [](PreferencesPane *pane) {
                            static_cast<MapSettingsView *>(pane)->saveDefaults();
                        }});
    // The Map pane's colours (its snapshot answers on any thread), the defaults without it.
    setProtocolColourSource([](int prot) {
        const MapSettingsView *pane = MapSettingsView::existingPane();
        return pane != nullptr ? pane->protocolColor(prot)
                               : MapSettingsView::defaultProtocolColor(prot);
    });
}
