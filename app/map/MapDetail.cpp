// The world map's detail-window hooks.
#include "MapDetail.h"

MapDetailHooks &mapDetailHooks()
{
    static MapDetailHooks hooks;
    return hooks;
}
