#include "FlowUsageState.h"

std::atomic<bool> gFlowUsageWindowOpen{false};
std::atomic<bool> gFlowUsageWantsProcInfo{false};
