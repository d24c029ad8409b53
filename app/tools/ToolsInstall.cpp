// The network tools' registrations with the shell.
#include "ToolsInstall.h"

#include "ActionTools.h"
#include "ActionWindow.h"
#include "Shell.h"

void installTools()
{
    registerActionTools();
    Shell::shared().toolWindowFactory = [] { return new ActionWindow; };
}
