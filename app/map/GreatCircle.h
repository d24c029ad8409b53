// Great-circle paths for the world map: every straight segment of a path becomes points along
// the great circle between its ends, with longitudes kept continuous across the date line.
// Pure computation on values; safe on any thread.
#pragma once

#include "LatLong.h"
#include "MapTrajectories.h"

// The position reached from `from` after `kms` kilometres in the direction `angle_deg`
// (0 north, 90 west, 270 east).
LatLong pointAtDistance(const LatLong &from, double kms, double angle_deg);

// The path with each segment replaced by great-circle points, one per 4 drawing units of arc at
// a map `diameter` drawing units wide. Longitudes run on past +-180 instead of jumping. Points
// that are not finite, or that come out not finite (antipodal ends), are left out; the drawing
// width is capped, so no input makes the path grow without bound.
Trajectory greatCircle(const Trajectory &path, int diameter);

// The path without points that repeat their predecessor (within 0.00005 degrees in both
// coordinates); a path of fewer than two points comes back as it is.
Trajectory sanitisepath(const Trajectory &path);

namespace greatcircle_detail
{
// The widest drawing a path is interpolated for: a wider diameter counts as this one.
inline constexpr int kMaxDiameter = 32768;
} // namespace greatcircle_detail
