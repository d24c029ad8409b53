// The one list of built tools: a new tool adds its registration here.
#include "ActionTools.h"

#include "ASNLookup.h"
#include "DNSLookup.h"
#include "Interfaces.h"
#include "Location.h"
#include "Neighbours.h"
#include "NetScan.h"
#include "Netstat.h"
#include "Ping.h"
#include "PortScan.h"
#include "Tcpdump.h"
#include "TraceRoute.h"
#include "Whois.h"

void registerActionTools()
{
    TraceRoute::registerTool();
    Ping::registerTool();
    DNSLookup::registerTool();
    Whois::registerTool();
    ASNLookup::registerTool();
    Location::registerTool();
    PortScan::registerTool();
    NetScan::registerTool();
    Neighbours::registerTool();
    Interfaces::registerTool();
    Netstat::registerTool();
    Tcpdump::registerTool();
}
