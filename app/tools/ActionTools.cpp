// The one list of built tools: a new tool adds its registration here.
#include "ActionTools.h"

#include "Ping.h"
#include "PortScan.h"
#include "TraceRoute.h"

void registerActionTools()
{
    TraceRoute::registerTool();
    Ping::registerTool();
    PortScan::registerTool();
}
