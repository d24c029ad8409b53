// The world map's part of the application: the World Map window, the in-app map of the tools,
// the settings window's Map pane, and the protocol colours other layers draw with. Called once
// by the shell before it starts.
#pragma once

void installMap();
// The Map pane and the protocol colours alone (part of installMap).
void installMapSettingsPane();
