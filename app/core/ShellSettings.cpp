// The shell's settings as features see them (see ShellSettings.h).
#include "ShellSettings.h"

const QString DESKTOP_PREFS_KEY = QStringLiteral("desktopPrefs");

namespace
{
ShellSettings *g_settings = nullptr;
}

ShellSettings *ShellSettings::shared()
{
    return g_settings;
}

ShellSettings::ShellSettings()
{
    g_settings = this;
}

ShellSettings::~ShellSettings()
{
    if (g_settings == this)
        g_settings = nullptr;
}

void ShowSettings(const QString &pane)
{
    if (ShellSettings *settings = ShellSettings::shared())
        settings->showPane(pane);
}
