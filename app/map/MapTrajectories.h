// The route the traceroute hands to the world map on MAPSETTRAJECTORY_KEY: chained two-point
// paths between located hops and the distinct located networks. A value record: the sender
// builds it whole before broadcasting and never touches it afterwards.
#pragma once

#include "LatLong.h"
#include "nadr.h"

#include <QColor>
#include <QList>
#include <QString>

#include <cstring>
#include <functional>

// "MapWindow.set.trajectory"
inline const QString MAPSETTRAJECTORY_KEY = QStringLiteral("MapWindow.set.trajectory");

// One located network: its masked prefix, position and accuracy radius (km).
struct LocationRec {
    netmask_t netmask{};
    LatLong latlong;
    double accuracy = 0;

    bool operator==(const LocationRec &other) const
    {
        return netmask.prefixlen == other.netmask.prefixlen &&
               std::memcmp(&netmask.addr, &other.netmask.addr, sizeof(netmask.addr)) == 0 &&
               latlong == other.latlong && accuracy == other.accuracy;
    }
};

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
