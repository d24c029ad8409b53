// The bandwidth monitor's part of the application: the settings window's Bandwidth pane and the
// menu-bar item the General pane shows. Called once by the shell before it starts.
#pragma once

void installBandwidth();
