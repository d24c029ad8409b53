// What the open flow usage window publishes for the flow monitors' threads: whether it is open
// and whether it shows process details (the monitors then keep process attribution running).
// Set on the GUI thread as the window loads, as its detail opens or closes, and cleared as it
// closes; read from any thread.
#pragma once

#include <atomic>

extern std::atomic<bool> gFlowUsageWindowOpen;
extern std::atomic<bool> gFlowUsageWantsProcInfo;
