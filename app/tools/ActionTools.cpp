// The one list of built tools: a new tool adds its registration here.
#include "ActionTools.h"

#include "NetScan.h"
#include "Ping.h"
#include "TraceRoute.h"

void registerActionTools()
{
    TraceRoute::registerTool();
    Ping::registerTool();
    NetScan::registerTool();
}
