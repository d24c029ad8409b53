// The flow monitor windows' registrations with the shell.
#include "FlowWindowsInstall.h"

#include "FlowMonitor.h"
#include "Inspector.h"

void installFlowWindows()
{
    FlowMonitor::installAppActions();
    Inspector::registerWithApplication();
}
