// What a flow monitor hands the response-time distribution window: each flow it is given, with
// the name of the source it came from. Sent synchronously on the monitor's capture (or NetFlow)
// thread, before the flows are merged: a FlowDistributionData by value for a single flow, or a
// FlowDistributionBatch for the flows of one burst of captured packets.
#pragma once

#include "Flow.h"

#include <QString>

#include <span>

inline const QString FLOWDISTRIBUTION_KEY = QStringLiteral("FlowDistribution.Key");

// The flow source name of a monitor fed by NetFlow.
inline const QString NETFLOW_SOURCE = QStringLiteral("_netflow_");

class FlowDistributionData
{
public:
    QString flow_source; // the monitor's interface name, or NETFLOW_SOURCE
    Flow flow;
};

// The flows of one burst, in packet order. They live in the sender's buffer: a listener reads
// them during its call and keeps copies only.
class FlowDistributionBatch
{
public:
    QString flow_source;
    std::span<const Flow> flows;
};
