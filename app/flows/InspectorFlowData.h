// A flow monitor's per-second statistics for the statistics inspector, on INSPECTOR_KEY
// (broadcast asynchronously, payload an InspectorFlowData by value). The sender fills both parts;
// a monitor without a packet capture (a NetFlow source) sends zero capture counters.
#pragma once

#include "FlowSet.h"        // FlowdbStats
#include "NetworkMonitor.h" // CaptureStats

#include <QString>

#include <cstdint>
#include <optional>

inline const QString INSPECTOR_KEY = QStringLiteral("inspector.flowdata");

struct FlowStats {
    FlowdbStats db_stats;
    int64_t displayed = 0; // rows in the monitor's table
};

class InspectorFlowData
{
public:
    int64_t monitor_id = 0;
    std::optional<FlowStats> flowstats;
    std::optional<CaptureStats> capture;
};
