// What a flow monitor hands the response-time distribution window: each flow it is given, with
// the name of the source it came from. Sent synchronously on the monitor's capture (or NetFlow)
// thread with a FlowDistributionData by value as the payload, once per delivered flow.
#pragma once

#include "Flow.h"

#include <QString>

inline const QString FLOWDISTRIBUTION_KEY = QStringLiteral("FlowDistribution.Key");

// The flow source name of a monitor fed by NetFlow.
inline const QString NETFLOW_SOURCE = QStringLiteral("_netflow_");

class FlowDistributionData
{
public:
    QString flow_source; // the monitor's interface name, or NETFLOW_SOURCE
    Flow flow;
};
