// The world map's link to its detail window (the tile map): what the map window's detail button
// and the automatic push of the drag selection call. The tile map window fills these hooks when
// it exists; while makeAndShowWindow is empty the map window hides its detail button and pushes
// nothing. GUI thread only.
#pragma once

#include "GeoLocation.h" // LocationRec
#include "LatLong.h"
#include "MapTrajectories.h"

#include <QList>

#include <functional>

class MapDetail
{
public:
    virtual ~MapDetail() = default;
    // The window's "auto update" box: the world map pushes each new selection by itself.
    virtual bool autoUpdates() const = 0;
    // Shows the region and the located networks inside it.
    virtual void showDetail(const LLRect &region, const QList<LocationRec> &found) = 0;
    // Draws these trajectories over the tile map.
    virtual void overlayTrajectories(const QList<Trajectory> &trajectories) = 0;
};

struct MapDetailHooks {
    // Makes the detail window, or brings it forward, and returns it.
    std::function<MapDetail *()> makeAndShowWindow;
    // The open detail window without raising it; null while none is open.
    std::function<MapDetail *()> shared;
};

MapDetailHooks &mapDetailHooks();
