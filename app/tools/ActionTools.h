// The tools of this build, registered with the tool window before the first window opens.
#pragma once

// Registers every tool this build has; the others show as not available. Call once, on the GUI
// thread, before the first tool window.
void registerActionTools();
