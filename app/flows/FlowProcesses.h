// FlowProcesses: a monitor window's side of process attribution. Every window shares one
// ProcessAttribution (one reading of the socket tables for all); this object is the window's
// switch: while it is off (no process column shown and no usage window asking, or a NetFlow
// monitor, whose flows belong to other hosts) the window neither asks for tables nor gets
// answers.
//
// Readers: the flow table's row builder and the flow usage window ask getProcInfoForFlow (from
// any thread); the monitor engine feeds addPid and updateFlowMaps.
#pragma once

#include "AtomicBool.h"
#include "Flow.h"
#include "ProcessAttribution.h"

#include <QList>

#include <optional>

class FlowProcesses final
{
public:
    FlowProcesses() = default;
    FlowProcesses(const FlowProcesses &) = delete;
    FlowProcesses &operator=(const FlowProcesses &) = delete;

    void setEnabled(bool enabled);
    bool isEnabled() const;

    // The record of a pid; the empty record for pid <= 0 or while disabled.
    FlowProcInfo addPid(int32_t pid);
    // While enabled: the shared tables are read again when they are due.
    void updateFlowMaps();

    // The process owning the flow, or none. With `add` false a flow that carries a pid gets that
    // pid's record; otherwise the socket tables answer (TCP by the connection either way round,
    // UDP by the port of the local side, the side whose address is one of `netmasks`).
    std::optional<FlowProcInfo> getProcInfoForFlow(const Flow &flow, bool add,
                                                   const QList<netmask_t> &netmasks);

private:
    AtomicBool m_enabled{false};
};
