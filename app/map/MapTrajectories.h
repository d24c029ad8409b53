// The route the traceroute hands to the world map on MAPSETTRAJECTORY_KEY: chained two-point
// paths between located hops and the distinct located networks. A value record: the sender
// builds it whole before broadcasting and never touches it afterwards.
#pragma once

#include "GeoLocation.h" // LocationRec
#include "LatLong.h"
#include "nadr.h"

#include <QColor>
#include <QList>
#include <QString>

#include <cstring>
#include <functional>

// "MapWindow.set.trajectory"
inline const QString MAPSETTRAJECTORY_KEY = QStringLiteral("MapWindow.set.trajectory");

struct Trajectory {
    QList<LatLong> m_points;
    double m_src_accuracy = 0;
    double m_dst_accuracy = 0;
    QColor m_color = Qt::black;
    double m_idle = 0;
    double m_packetrate = 0;
    double m_bitrate = 0;
};

struct MapTrajectories {
    QString title;
    QList<Trajectory> trajectories;
    // Each location once (kept in first-seen order).
    QList<LocationRec> locations;
};
