// The world map's bus keys and the two records that reach it from other windows: the route the
// traceroute hands over on MAPSETTRAJECTORY_KEY (chained two-point paths between located hops and
// the distinct located networks) and a flow monitor's current flows on MAPFLOWS_KEY. Senders
// build a record whole before broadcasting and never touch it afterwards; every listener gets the
// same object and only reads it.
#pragma once

#include "Flow.h"
#include "GeoLocation.h" // LocationRec
#include "LatLong.h"
#include "nadr.h"

#include <QColor>
#include <QList>
#include <QString>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

// Every key is broadcast asynchronously. Payloads: MapTrajectories; none; MapFlowData as
// std::shared_ptr<const MapFlowData>; the port number (int); true when the mouse left the map;
// the LatLong under the mouse. A payload of another type is ignored.
inline const QString MAPSETTRAJECTORY_KEY = QStringLiteral("MapWindow.set.trajectory");
inline const QString MAPCLEAR_KEY = QStringLiteral("MapWindow.clear");
inline const QString MAPFLOWS_KEY = QStringLiteral("MapWindow.flow.data");
inline const QString MAPEDITPORTCOLOR_KEY = QStringLiteral("MapWindow.edit.port.color");
inline const QString MAPHIDEFLAG_KEY = QStringLiteral("MapWindow.hide.flag");
inline const QString MAPSHOWNEAREST_KEY = QStringLiteral("MapWindow.show.nearest");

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

// A flow monitor's flows for the map, the flow usage window and the local network map. Sent
// at each display update and once, with no flows and no title, when the monitor's window closes.
struct MapFlowData {
    QString title;          // the monitor's map title
    int64_t monitor_id = 0; // listeners compare it with the monitor they follow
    bool use_netflow = false;
    QList<Flow> flows; // at most 100, in the monitor's table order
    int64_t max_idle = 0;
    // The monitor's interface addresses with their prefix lengths (the local networks); absent
    // when it has none, which listeners take as an empty list.
    std::optional<QList<netmask_t>> addresses;
};
using MapFlowDataPtr = std::shared_ptr<const MapFlowData>;
