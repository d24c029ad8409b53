// The flow views' registrations with the shell.
#include "FlowViewsInstall.h"

#include "FlowDistribution.h"
#include "FlowUsageWindow.h"
#include "Shell.h"

#include <QObject>

void installFlowViews()
{
    Shell &shell = Shell::shared();
    shell.registerWindow(QStringLiteral("APP_FlowDistributionVisible"),
                         QObject::tr("Flow Distribution"),
                         [] { return FlowDistribution::showFlowDistribution(); });
    shell.registerWindow(QStringLiteral("APP_FlowUsageVisible"), QObject::tr("Flow Usage"),
                         [] { return FlowUsageWindow::openFlowUsage(); });
}
