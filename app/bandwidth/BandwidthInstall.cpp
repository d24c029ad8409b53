// The bandwidth monitor's registrations with the shell.
#include "BandwidthInstall.h"

#include "BandwidthSettings.h"
#include "Shell.h"
#include "StatusBarController.h"

void installBandwidth()
{
    Shell &shell = Shell::shared();
    // Toolbar place: after the Map pane. It loads here and listens on the bus for its twin
    // views' saves.
    shell.registerPane({40, [] { return static_cast<PreferencesPane *>(BandwidthSettings::pane()); },
                        [](PreferencesPane *pane) {
                            auto *settings = static_cast<BandwidthSettings *>(pane);
                            settings->loadDefaults();
                            AddListener(BANDWIDTHSETTINGS_KEY, settings);
                        },
                        [](PreferencesPane *pane) {
                            static_cast<BandwidthSettings *>(pane)->saveDefaults();
                        }});
    shell.menubarItem = {&StatusBarController::showItem, &StatusBarController::hideItem,
                         [] { return StatusBarController::item() != nullptr; },
                         &StatusBarController::destroyItem};
}
